/*
 * Drives sign-up end to end against the fixture's database: a test makes an invite and a joiner,
 * builds the request, registers its passkey, runs it, then reads back the answer, the rows, the
 * audit line and the notices. The order matters because the passkey covers the request's content,
 * so edits to the request come before Register. Table-driven tests share one org across their rows
 * and make a fresh invite and joiner for each, so a row that changes an org setting or the core
 * has to be undone by the next. Races are run on two threads released together.
 */
#include "core/entry/signup.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/test_ids.h"
#include "core/access/same_tpm.h"
#include "core/entry/test_same_tpm_fixture.h"
#include "core/entry/test_signup_fixture.h"
#include "core/people/session_length.h"
#include "core/service/errors.h"
#include "store/db/users.h"

namespace korvel::core {
namespace {

namespace db = store::db;
using namespace std::chrono_literals;
using testing::InviteRow;
using testing::Joiner;

// The helpers turn database state into plain strings, so a test compares a whole outcome with one
// EXPECT_EQ and a failure prints both sides.
class SignupTest : public testing::SignupFixture {
 protected:
  // Every table a sign-up writes, counted.
  std::string Footprint() {
    // Joins twelve row counts with commas, so two calls are equal only if no listed table gained
    // or lost rows on balance. user_invites isn't among them, because redeeming an invite marks
    // its row rather than adding one; callers check that with InviteOpen.
    return Value(
        "SELECT (SELECT count(*) FROM users) || ',' || (SELECT count(*) FROM passkeys) || ',' || "
        "(SELECT count(*) FROM role_bindings) || ',' || (SELECT count(*) FROM admin_devices) || "
        "',' || (SELECT count(*) FROM tech_devices) || ',' || (SELECT count(*) FROM "
        "identity_keys) || ',' || (SELECT count(*) FROM user_identities) || ',' || (SELECT "
        "count(*) FROM approvals) || ',' || (SELECT count(*) FROM computer_links) || ',' || "
        "(SELECT count(*) FROM audit) || ',' || (SELECT count(*) FROM sessions) || ',' || (SELECT "
        "count(*) FROM acceptances)");
  }
  // Two sign-ups started at the same moment.
  std::pair<Answered<SignupResp>, Answered<SignupResp>> RunTogether(Joiner& a, const SignupReq& ra,
                                                                    Joiner& b,
                                                                    const SignupReq& rb) {
    // Each thread writes its own answer and the two are read only after both joins, so they need
    // no lock. The requests must be registered beforehand, which leaves nothing but Run inside the
    // race.
    Answered<SignupResp> ga, gb;
    // A count of two holds the first thread until the second has started as well. Without it the
    // first sign-up could finish before the other thread exists, and the test would no longer
    // race.
    std::barrier go(2);
    std::thread ta([&] {
      go.arrive_and_wait();
      ga = Run(a, ra);
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      gb = Run(b, rb);
    });
    ta.join();
    tb.join();
    // The moves are needed because a braced return copies named locals.
    return {std::move(ga), std::move(gb)};
  }
  std::string Detail(const std::string& user, std::string_view key) {
    return Value(fmt::format(
        "SELECT coalesce(detail->>'{}', '<none>') FROM audit WHERE org_id = '{}' AND verb = "
        "'user.signup' AND subject = '{}'",
        key, org, user));
  }
};

// One code in any typed form redeems the same invite; the person, their
// passkey, role, key, admin-device request, audit line and session are
// written as one sign-up, and only the session's hash is stored.
TEST_F(SignupTest, AClassicSignupMakesThePersonAndOpensASession) {
  // typed turns the code as issued into what a person might type; the request carries its result,
  // while the later checks look the invite up by the issued form.
  struct Case {
    std::string name;
    std::function<std::string(std::string)> typed;
  };
  std::vector<Case> cases{
      {"canonical", [](std::string c) { return c; }},
      {"lower case with spaces",
       [](std::string c) {
         for (char& ch : c) ch = static_cast<char>(std::tolower(ch));
         // Position 4 holds the separator, which is replaced by a space: a code shown as
         // "01AB-CDEF" is typed as " 01ab cdef ", with spaces at both ends too.
         return " " + c.substr(0, 4) + " " + c.substr(5) + " ";
       }},
      {"O for 0 and l for 1",
       [](std::string c) {
         c[0] = 'O';
         c[1] = 'l';
         return c;
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string code = protocol::GenerateCode();
    // Fixes the first two characters to 0 and 1, so that the last case really swaps look-alikes:
    // "01..." is typed as "Ol..." and must still find the same invite. With random characters
    // there, the swap would spell a different code.
    code[0] = '0';
    code[1] = '1';
    InviteRow row;
    std::string shown_code = Invite(row, "", code);
    Joiner j = NewJoiner();
    SignupReq r = Req(j, tc.typed(shown_code));
    Register(j, r);
    auto got = Run(j, r);
    // A Status tests true when it is ok, so got.err is true for a sign-up that succeeded. error()
    // is read only when it is false, as in the failure message here.
    ASSERT_TRUE(got.err) << got.err.error().text();
    const SignupResp& a = got.answer;
    EXPECT_TRUE(a.user.starts_with("usr_"));
    EXPECT_EQ(a.name, "Ada Lovelace");
    EXPECT_EQ(a.role, "admin");
    EXPECT_EQ(a.admin_device, j.dev.kid);
    EXPECT_EQ(a.admin_device_state, AdminDeviceStatus::kPending);
    EXPECT_EQ(a.handle, HandleOf(ParsedOrg(org)));
    EXPECT_EQ(a.fallback, "");
    EXPECT_FALSE(a.owner);
    EXPECT_FALSE(a.pending);
    ASSERT_EQ(a.session.size(), 43u);
    // The comparison is exact because sign-up and test take the time from the same fixture clock,
    // now, rather than from the wall clock.
    EXPECT_EQ(a.expires_at, now + 16h);
    EXPECT_FALSE(InviteOpen(shown_code));
    // The query returns the id only if some invite row names this person as its user, so an empty
    // result fails the comparison. Together with InviteOpen being false it shows that the invite
    // was closed by this person.
    EXPECT_EQ(Value(fmt::format("SELECT used_by FROM user_invites WHERE used_by = '{}'", a.user)),
              a.user);
    EXPECT_EQ(Value(fmt::format("SELECT display_name || '|' || home_org || '|' || ident FROM "
                                "users WHERE id = '{}'",
                                a.user)),
              "Ada Lovelace|" + org + "|" + a.ident);
    EXPECT_EQ(Value(fmt::format("SELECT role || '|' || source FROM role_bindings WHERE user_id = "
                                "'{}'",
                                a.user)),
              "admin|direct");
    EXPECT_EQ(Value(fmt::format("SELECT name || '|' || encode(user_handle, 'hex') FROM passkeys "
                                "WHERE user_id = '{}'",
                                a.user)),
              "work laptop|" + HexEncode(r.user_handle));
    EXPECT_EQ(Value(fmt::format("SELECT kind FROM identity_keys WHERE kid = '{}'", j.dev.kid)),
              "tpm");
    EXPECT_EQ(Detail(a.user, "invited_by"), "user:" + admin);
    EXPECT_EQ(Detail(a.user, "via"), "invite");
    EXPECT_EQ(Detail(a.user, "sso"), "false");
    // A classic sign-up writes no version into its audit detail; a version 2 join writes "2",
    // which the join test below checks.
    EXPECT_EQ(Detail(a.user, "v"), "<none>");
    db::Session s;
    // The answer holds the token while the row is found by SessionID of it, so the lookup also
    // proves that the two belong together. KORVEL_TRY passes a failed read out as the lambda's
    // status, and the outer ASSERT stops the test before s is used.
    ASSERT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      s = KORVEL_TRY(db::GetSession(ctx, tx, SessionID(a.session)));
      return Ok();
    }));
    EXPECT_EQ(s.user_id, a.user);
    EXPECT_EQ(s.org_ids, std::vector<std::string>{org});
    EXPECT_EQ(s.kid, j.dev.kid);
    EXPECT_EQ(s.amr, (std::vector<std::string>{"hwk", "user-verified"}));
    EXPECT_EQ(s.passkey_at, Time{}) << "no write window at sign-up";
    EXPECT_FALSE(s.passkey_cred);
  }
  // The notices list is shared state guarded by mu, so it is read under the lock. back() is the
  // notice of the last case in the loop.
  std::lock_guard l(mu);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().kind, "join");
  // The key text in the middle differs from run to run, so only the fixed start and end of the
  // message are compared.
  EXPECT_TRUE(
      notices.back().msg.starts_with("Ada Lovelace joined as admin on work laptop \u00b7 key "))
      << notices.back().msg;
  EXPECT_TRUE(
      notices.back().msg.ends_with(" \u00b7 waiting for an Admin's approval \u00b7 Revoke"));
}

// Every refusal, before the transaction or inside it, leaves the invite
// open and every table as it was.
TEST_F(SignupTest, EveryRefusalLeavesTheInviteOpenAndWritesNothing) {
  // These rows serve the whole table: an SSO rule for the org, a person who holds an identifier
  // and a person who holds an SSO identity. They are made once, before any footprint is taken.
  sso.Rule(ParsedOrg(org), "r-sso", "staff", "viewer", false);
  std::string taken = SeedUser(ParsedHome(org), "taken.person").Text();
  std::string linked = SeedUser(ParsedHome(org)).Text();
  // The issuer has to be the test provider's own base address, since an identity is the pair of
  // issuer and subject. A token for "linked-sub" then points at this person and the sign-up
  // conflicts.
  Sql(fmt::format(
      "INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{}', '{}', 'linked-sub')",
      linked, sso.idp.base()));
  // Each row starts from a request that would pass and spoils one thing. want leaves out the
  // "refused by policy: " prefix, which the loop adds, except for conflicts, whose text has no
  // such prefix.
  struct Case {
    std::string name;
    InviteRow row;
    int64_t v = 0;
    bool tech = false;
    std::function<void(SignupReq&, const std::string& code)> edit;  // before registering
    std::string want;
    bool wrong_challenge = false;
  };
  // Gives an edit that adds an SSO token. The token is made inside the edit because it carries the
  // request's nonce, which exists only once Req has run. sub is captured by value since the
  // returned function outlives this call.
  auto signedIn = [this](std::string sub) {
    return [this, sub](SignupReq& r, const std::string&) {
      r.sso = SSOProof{sso.IDToken(sub, r.nonce)};
    };
  };
  std::vector<Case> cases{
      {.name = "new org",
       .edit = [](SignupReq& r, auto&) { r.new_org = protocol::NewOrgReq{.handle = "acme"}; },
       .want = "a new org is made by self-serve sign-up (SelfServeSignup), not with an invite"},
      {.name = "acceptances",
       .edit =
           [](SignupReq& r, auto&) {
             r.accepted = std::vector<protocol::Acceptance>{{.doc = "terms", .version = "1"}};
           },
       .want = "accepted is for a self-serve sign-up: an invite joins an org that has already "
               "accepted"},
      {.name = "v1 with a card",
       .v = 1,
       .edit = [](SignupReq& r, auto&) { r.shown = protocol::JoinShown{.role = "admin"}; },
       .want = "shown and tech belong to a v2 sign-up (v: 2)"},
      {.name = "unknown version",
       .v = 3,
       .want = "this control doesn't know sign-up version 3: update Korvel"},
      {.name = "passkey over another challenge",
       .want = "auth refused: passkey_",
       .wrong_challenge = true},
      {.name = "browser with a machine key",
       .v = 2,
       .tech = true,
       .edit = [](SignupReq& r, auto&) { r.key_kind = "browser"; },
       .want = "a browser can't join this computer: run korvel join on the computer instead"},
      {.name = "revoked",
       .edit =
           [this](SignupReq&, const std::string& code) {
             // The invite is found by the hash of its code, as the table is keyed here by hash and
             // not by the code itself. The revocation goes in directly, before the sign-up runs.
             Sql(
                 fmt::format("UPDATE user_invites SET revoked_at = now(), revoked_by = 'x' WHERE "
                             "hash = '\\x{}'",
                             HexEncode(*protocol::HashCode(code))));
           },
       .want = "this invite was revoked: ask for a new link"},
      {.name = "expired",
       .edit =
           [this](SignupReq&, const std::string& code) {
             // One second before the fixture's clock is enough to be expired. The text is the same
             // as for a used or unknown code; only revocation gets its own message.
             Sql(fmt::format("UPDATE user_invites SET expires_at = '{}' WHERE hash = '\\x{}'",
                             TS(now - 1s), HexEncode(*protocol::HashCode(code))));
           },
       .want = "the invite is invalid, used or expired"},
      {.name = "approving invite, classic sign-up",
       .row = {.approve = true},
       .want = "this invite approves the computer you join from: update Korvel to join with this "
               "link"},
      {.name = "card name off by one character",
       .v = 2,
       .edit =
           [](SignupReq& r, auto&) {
             // The role matches the default invite and just the last letter of the name differs,
             // so the refusal must come from comparing the name. This replaces the matching card
             // that the loop fills in first.
             r.shown = protocol::JoinShown{.role = "admin", .name = "Ada Lovelacf"};
           },
       .want = "this link isn't the invite's own (what it shows doesn't match the invite): paste "
               "the link exactly as it was given, or ask for a new one"},
      {.name = "work account lock without SSO",
       .row = {.upn = "ada@example.com"},
       .want = "this invite is for a work account: join with your organization's sign-in"},
      {.name = "Owner with SSO",
       .row = {.role = "owner"},
       .edit = signedIn("owner-sub"),
       .want = "an Owner never links SSO (decision 460): sign up with your passkey alone"},
      {.name = "no name",
       .row = {.name = ""},
       .want = "the invite names no one: the admin sets the name in the invite (or SSO provides "
               "it)"},
      {.name = "identifier taken",
       .row = {.handle = "TAKEN.person"},
       .want = "conflict: the identifier \"TAKEN.person\" is taken"},
      {.name = "SSO identity of another person",
       .edit = signedIn("linked-sub"),
       .want = "conflict: this SSO identity already belongs to another person"},
      {.name = "add-device invite in a v2 join",
       .row = {.user = linked},
       .v = 2,
       .want = "an add-device invite takes today's sign-up, not a v2 join"},
      {.name = "blocked computer",
       .v = 2,
       .tech = true,
       .want = "this org blocked this computer for tech connect"},
  };
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new invite and joiner per row keep the rows independent: a code, key or passkey touched by
    // one refusal can't cause the next.
    std::string code = Invite(tc.row);
    Joiner j = NewJoiner();
    SignupReq r = Req(j, code, tc.v, tc.tech);
    // A version 2 row gets a card that matches its invite unless it already has one, so it isn't
    // refused for the card. This runs before edit, which may then replace the card; version 3 and
    // classic rows get none.
    if (tc.v == 2 && !r.shown) r.shown = Shown(tc.row);
    if (tc.edit) tc.edit(r, code);
    // The block names the joiner's machine key, which edit never sees, as it gets just the request
    // and the code. The set-up is therefore chosen by the case's name: renaming the row without
    // changing this line would leave the computer unblocked and the sign-up would pass.
    if (tc.name == "blocked computer") {
      access.RecordKey(ParsedKey(j.machine.kid), "");
      Sql(fmt::format(
          "INSERT INTO tech_device_blocks (org_id, kid, blocked_by) VALUES ('{}', '{}', 'x')", org,
          j.machine.kid));
    }
    // Registering comes after all edits, because the passkey is bound to the request. An edit made
    // later could be refused for the passkey instead of the reason under test. The wrong_challenge
    // row signs 32 random bytes in place of the right challenge.
    if (tc.wrong_challenge)
      Register(j, r, RandomBytes(32));
    else
      Register(j, r);
    // Taken last before Run, so rows written by the case's own set-up are in both counts and only
    // what Run leaves behind can make them differ.
    std::string before = Footprint();
    auto got = Run(j, r);
    ASSERT_FALSE(got.err);
    std::string text = got.err.error().text();
    // Conflicts carry their own error kind and bare text. For example, "TAKEN.person" collides
    // with the seeded "taken.person", since identifiers are compared without case, and the message
    // quotes the invite's spelling. A passkey refusal goes on with a more specific reason, so only
    // its start is compared.
    if (tc.want.starts_with("conflict: ")) {
      EXPECT_TRUE(Is(got.err.error(), kErrConflict));
      EXPECT_EQ(text, tc.want);
    } else if (tc.want.starts_with("auth refused")) {
      EXPECT_TRUE(Is(got.err.error(), kErrRefused));
      EXPECT_TRUE(text.starts_with("refused by policy: " + tc.want)) << text;
    } else {
      EXPECT_EQ(text, "refused by policy: " + tc.want);
    }
    EXPECT_EQ(Footprint(), before);
    EXPECT_TRUE(InviteOpen(code));
    EXPECT_TRUE(got.answer.session.empty());
  }
  EXPECT_EQ(Kinds(), std::vector<std::string>{}) << "no notice for a refused sign-up";
}

// Of two sign-ups with one code at the same moment exactly one redeems it.
TEST_F(SignupTest, TwoSignupsWithOneCodeOneWins) {
  std::string code = Invite({});
  // The second joiner has another key type, and each has its own request and passkey, so the code
  // is the one thing they compete for.
  Joiner a = NewJoiner(), b = NewJoiner("EdDSA", "ed25519");
  SignupReq ra = Req(a, code), rb = Req(b, code);
  Register(a, ra);
  Register(b, rb);
  auto [ga, gb] = RunTogether(a, ra, b, rb);
  ASSERT_NE(bool(ga.err), bool(gb.err)) << "exactly one wins";
  // An ok status tests true, so if ga won, the loser is gb, and the other way round.
  const Status& lost = ga.err ? gb.err : ga.err;
  EXPECT_EQ(lost.error().text(), "refused by policy: the invite is invalid, used or expired");
  EXPECT_EQ(Count("FROM users WHERE home_org = '" + org + "'"), 2) << "the admin and the winner";
}

// Two invites naming one identifier, signed up at once: the database's
// unique index lets one person through and the other is a conflict.
TEST_F(SignupTest, TwoInvitesForOneIdentifierLetOnePersonThrough) {
  // Repeats the race, since thread timing differs between rounds. Serial gives a new identifier
  // each time; a fixed one would already be taken by the previous round's winner and both sign-ups
  // would fail.
  for (int round = 0; round < 3; ++round) {
    std::string ident = fmt::format("twin{}", Serial());
    std::string c1 = Invite({.handle = ident}), c2 = Invite({.handle = ident});
    Joiner a = NewJoiner(), b = NewJoiner();
    SignupReq ra = Req(a, c1), rb = Req(b, c2);
    Register(a, ra);
    Register(b, rb);
    auto [ga, gb] = RunTogether(a, ra, b, rb);
    ASSERT_NE(bool(ga.err), bool(gb.err))
        << (ga.err ? "" : ga.err.error().text()) << " / " << (gb.err ? "" : gb.err.error().text());
    const Status& lost = ga.err ? gb.err : ga.err;
    EXPECT_TRUE(Is(lost.error(), kErrConflict));
    EXPECT_EQ(lost.error().text(), fmt::format("conflict: the identifier \"{}\" is taken", ident));
    EXPECT_EQ(Count(fmt::format("FROM users WHERE lower(ident) = '{}'", ident)), 1);
    // The codes differ, so the loser's refusal must roll back its own redemption: if a won with
    // c1, then c2 has to be open still.
    EXPECT_TRUE(InviteOpen(ga.err ? c2 : c1)) << "the loser's invite stays open";
  }
}

// A second sign-up with a used code is told apart only from a revoked one.
TEST_F(SignupTest, AUsedCodeIsInvalidUsedOrExpired) {
  std::string code = Invite({});
  Joiner a = NewJoiner(), b = NewJoiner();
  SignupReq ra = Req(a, code);
  Register(a, ra);
  // This sign-up must succeed, as it is what uses up the code. The second joiner brings its own
  // keys and passkey, so the spent code is the only reason left to refuse it.
  ASSERT_TRUE(Run(a, ra).err);
  SignupReq rb = Req(b, code);
  Register(b, rb);
  auto again = Run(b, rb);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.err.error().text(), "refused by policy: the invite is invalid, used or expired");
}

// An add-device invite puts the new passkey and computer on its person:
// no new person, no role, no session.
TEST_F(SignupTest, AnAddDeviceInviteAddsToItsPerson) {
  std::string person = SeedUser(ParsedHome(org)).Text();
  Bind(ParsedOrg(org), ParsedPerson(person), "tech");
  std::string code = Invite({.user = person});
  // Counted after the person is seeded, so an unchanged total means that the sign-up made nobody
  // new.
  int64_t people = Count("FROM users");
  Joiner j = NewJoiner();
  SignupReq r = Req(j, code);
  Register(j, r);
  auto got = Run(j, r);
  ASSERT_TRUE(got.err) << got.err.error().text();
  EXPECT_EQ(got.answer.user, person);
  EXPECT_EQ(got.answer.admin_device, j.dev.kid);
  // The person already holds tech in this org, yet the answer names no role, because an add-device
  // sign-up grants none.
  EXPECT_EQ(got.answer.role, "");
  EXPECT_TRUE(got.answer.session.empty());
  EXPECT_EQ(Count("FROM users"), people);
  EXPECT_EQ(Count(fmt::format("FROM passkeys WHERE user_id = '{}'", person)), 1);
  EXPECT_FALSE(InviteOpen(code));
}

// A v2 join's computer: approved at once when the invite, the role, the
// machine key's proof, the TPM rule and the inviter all allow it;
// otherwise the first reason that applies is the answer's fallback.
TEST_F(SignupTest, AV2JoinApprovesTheComputerOrSaysWhyNot) {
  // Neither person is bound to a role in the org. The first is named as an invite's creator, which
  // stands for an inviter who no longer holds Admin; the second owns the console key in the
  // kid_taken row.
  std::string demoted = SeedUser(ParsedHome(org)).Text();
  std::string squatter = SeedUser(ParsedHome(org)).Text();
  struct Case {
    std::string name;
    InviteRow row;
    bool tech = true;
    std::optional<bool> tpm;  // the same-TPM check's fixed answer; none: the built-in check
    bool require_tpm = false;
    bool kid_taken = false;  // the console key is another person's approved admin device
    // An empty state means that no device of that kind is filed. A viewer, for example, gets a
    // pending tech device and no admin device, while a requester gets an admin device and no tech
    // device. An empty fallback means nothing was held back.
    std::string admin_state, tech_state, fallback;
  };
  std::vector<Case> cases{
      {.name = "approved",
       .row = {.approve = true},
       .tpm = true,
       .admin_state = "approved",
       .tech_state = "approved"},
      {.name = "invite doesn't approve",
       .row = {.approve = false},
       .tpm = true,
       .admin_state = "pending",
       .tech_state = "pending",
       .fallback = "The invite doesn't approve a computer, so an Admin approves it"},
      {.name = "role doesn't write",
       .row = {.role = "viewer", .approve = true},
       .tpm = true,
       .tech_state = "pending",
       .fallback = "Your role doesn't write in this org, so the invite doesn't approve the "
                   "computer: an Admin approves it"},
      {.name = "no machine key",
       .row = {.approve = true},
       .tech = false,
       .admin_state = "pending",
       .fallback = "This computer's Korvel service didn't prove its key in the join, so an Admin "
                   "approves it"},
      {.name = "inviter lost Admin",
       .row = {.approve = true, .created_by = "user:" + demoted},
       .tpm = true,
       .admin_state = "pending",
       .tech_state = "pending",
       .fallback = "The person who invited you no longer holds Admin or Owner here, so an Admin "
                   "approves this computer"},
      {.name = "TPM required, no claims",
       .row = {.approve = true},
       .require_tpm = true,
       .admin_state = "pending",
       .tech_state = "pending",
       .fallback = "This org requires a TPM proof to approve a computer at the join and this one "
                   "couldn't give it, so an Admin approves it"},
      {.name = "console key already someone else's",
       .row = {.approve = true},
       .tpm = true,
       .kid_taken = true,
       .admin_state = "pending",
       .tech_state = "pending",
       .fallback = "This computer couldn't be approved at the join, so an Admin approves it"},
      {.name = "requester registers no tech device",
       .row = {.role = "requester", .approve = true},
       .tpm = true,
       .admin_state = "approved"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears the settings left by the previous row; otherwise join_require_tpm would stay on for
    // the rows after the one that sets it.
    Sql(fmt::format("DELETE FROM org_settings WHERE org_id = '{}'", org));
    if (tc.require_tpm) access.Setting(ParsedOrg(org), "join_require_tpm", "true");
    // Puts the built-in check back for each row, as the core is shared and would keep an earlier
    // row's fixed answer. A row that sets tpm then replaces it; the "TPM required, no claims" row
    // relies on the built-in one.
    core.Access.SameTPM = std::make_shared<PinnedSameTPM>();
    if (tc.tpm)
      core.Access.SameTPM = std::make_shared<same_tpm_testing::FixedSameTPM>(
          SameTPMResult{.OK = *tc.tpm,
                        .Reason = *tc.tpm ? "" : "no",
                        .AIKThumbprint = "aik1",
                        .Manufacturer = "IFX"});
    std::string code = Invite(tc.row);
    Joiner j = NewJoiner();
    // The key is recorded first and then made an approved admin device of someone else. The join
    // still succeeds: the person is created, and both devices just wait for an Admin.
    if (tc.kid_taken) {
      access.RecordKey(ParsedKey(j.dev.kid), "tpm");
      AdminDevice(ParsedOrg(org), ParsedKey(j.dev.kid), ParsedPerson(squatter), "approved");
    }
    SignupReq r = Req(j, code, 2, tc.tech);
    // The card has to match the invite row, since a version 2 sign-up whose card differs is
    // refused before any device is considered.
    r.shown = Shown(tc.row);
    Register(j, r);
    auto got = Run(j, r);
    ASSERT_TRUE(got.err) << got.err.error().text();
    const SignupResp& a = got.answer;
    EXPECT_EQ(a.admin_device_state, testing::StateOrNone<AdminDeviceStatus>(tc.admin_state));
    EXPECT_EQ(a.tech_device_state, testing::StateOrNone<TechDeviceStatus>(tc.tech_state));
    EXPECT_EQ(a.fallback, tc.fallback);
    EXPECT_EQ(Detail(a.user, "v"), "2");
    EXPECT_TRUE(Detail(a.user, "join").starts_with("join_"));
    if (tc.name == "approved") {
      // The audit line marks that the inviter's approval was given in advance with "(at invite)",
      // while the device row checked below stores the inviter alone.
      EXPECT_EQ(Detail(a.user, "approved_by"), "user:" + admin + " (at invite)");
      EXPECT_EQ(Detail(a.user, "aik"), "aik1");
      EXPECT_EQ(Value(fmt::format("SELECT link || '|' || source FROM computer_links WHERE "
                                  "admin_kid = '{}'",
                                  j.dev.kid)),
                "tpm|join");
      EXPECT_EQ(Value(fmt::format("SELECT approved_by FROM tech_devices WHERE kid = '{}'",
                                  j.machine.kid)),
                "user:" + admin);
    }
    if (tc.name == "TPM required, no claims") {
      // The audit detail keeps the exact reason, while the person sees the plainer fallback. The
      // two keys are still linked as "same-machine", because the machine key was proven; only a
      // passed same-TPM check gives the "tpm" link.
      EXPECT_EQ(Detail(a.user, "same_tpm_reason"), "no same-TPM claims");
      EXPECT_EQ(Detail(a.user, "tpm_proven"), "false");
      EXPECT_EQ(Detail(a.user, "not_approved"),
                "this org requires a TPM proof for pre-approval (join_require_tpm) and the "
                "computer gave none");
      EXPECT_EQ(
          Value(fmt::format("SELECT link FROM computer_links WHERE admin_kid = '{}'", j.dev.kid)),
          "same-machine");
    }
    if (tc.name == "inviter lost Admin") {
      EXPECT_EQ(Detail(a.user, "not_approved"),
                "the inviter no longer holds Admin or Owner in this org");
    }
    // A tech device left pending must have exactly one approval waiting for it, ending 14 days
    // from the fixture's clock. This covers each row with that state, whatever the reason for the
    // fallback.
    if (tc.tech_state == "pending") {
      EXPECT_EQ(Count(fmt::format("FROM approvals WHERE kind = 'tech-device' AND subject->>'kid' "
                                  "= '{}' AND expires_at = '{}'",
                                  j.machine.kid, TS(now + 24h * 14))),
                1);
    }
  }
}

// Without an SSO token a person who writes nowhere else gets no admin
// device; the Admins are told they joined with no device key.
TEST_F(SignupTest, AViewerWhoWritesNowhereFilesNoDevice) {
  std::string code = Invite({.role = "viewer"});
  Joiner j = NewJoiner();
  SignupReq r = Req(j, code);
  Register(j, r);
  auto got = Run(j, r);
  ASSERT_TRUE(got.err) << got.err.error().text();
  // The sign-up itself succeeds without a device; the row count below confirms that the key wasn't
  // filed under some other state either.
  EXPECT_EQ(got.answer.admin_device, "");
  EXPECT_EQ(Count("FROM admin_devices WHERE kid = '" + j.dev.kid + "'"), 0);
  std::lock_guard l(mu);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().msg,
            "Ada Lovelace joined as viewer \u00b7 no device key (their role doesn't write)");
}

// An SSO sign-up links the identity, takes the name and identifier the
// invite leaves out from the token, and its session covers every org that
// trusts the issuer and opens for the person, sorted, once each.
TEST_F(SignupTest, AnSSOSignupLinksTheIdentityAndOpensEveryTrustingOrg) {
  OrgID other = SeedOrg();
  sso.Rule(ParsedOrg(org), "r-a", "staff", "viewer", false);
  sso.Rule(other, "r-b", "staff", "tech", false, ParsedHome(org));
  std::string code = Invite({.name = "Grace Hopper"});
  Sql(fmt::format("UPDATE user_invites SET handle = NULL WHERE hash = '\\x{}'",
                  HexEncode(*protocol::HashCode(code))));
  Joiner j = NewJoiner();
  SignupReq r = Req(j, code);
  r.sso = SSOProof{sso.IDToken("grace", r.nonce)};
  Register(j, r);
  auto got = Run(j, r);
  ASSERT_TRUE(got.err) << got.err.error().text();
  EXPECT_EQ(got.answer.ident, "grace@example.com");
  EXPECT_EQ(Value(fmt::format("SELECT subject FROM user_identities WHERE user_id = '{}'",
                              got.answer.user)),
            "grace");
  EXPECT_EQ(Detail(got.answer.user, "sso"), "true");
  ASSERT_FALSE(got.answer.session.empty());
  db::Session s;
  ASSERT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    s = KORVEL_TRY(db::GetSession(ctx, tx, SessionID(got.answer.session)));
    return Ok();
  }));
  // The ids are generated, so which one sorts first isn't known ahead. Sorting the expected pair
  // the same way checks the stored order and, as the lists must be equal, that neither org appears
  // twice.
  std::vector<std::string> want{org, other.Text()};
  std::ranges::sort(want);
  EXPECT_EQ(s.org_ids, want);
  EXPECT_EQ(s.sso_subject.value_or(""), "grace");
}

}  // namespace
}  // namespace korvel::core
