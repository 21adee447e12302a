/*
 * Tests session add against a real store, with a software authenticator signing the challenges.
 * SessionAddFixture seeds a person, a device and a session row, and wraps issuing and adding so
 * that a test names only the argument it wants wrong. Its passkey-only form covers tickets,
 * refusals and the write window; its SSO form adds a provider and a partner org that trusts it.
 * The fixture's clock, now, is set by hand, so expiry is tested without waiting. Refusals are
 * compared by their text, which also shows at which check a call stopped.
 */
#include "core/entry/session_add.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/passkey.h"
#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/identity/test_people_fixture.h"
#include "core/identity/test_sso_fixture.h"
#include "core/people/session_length.h"
#include "core/service/errors.h"
#include "store/db/models_people.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::SSOFixture;
namespace db = store::db;

// The digest written out by hand: each field's 4-byte big-endian length
// and its bytes, label first.
Digest HandChallenge(const std::vector<std::string>& fields) {
  // Built without the LengthPrefixed helper, so a change to the signed format fails the test and
  // isn't repeated in the expected value.
  std::string buf;
  for (const std::string& f : fields) {
    // The 20-byte label, for example, is preceded by the bytes 00 00 00 14.
    uint32_t n = static_cast<uint32_t>(f.size());
    buf.push_back(static_cast<char>(n >> 24));
    buf.push_back(static_cast<char>(n >> 16));
    buf.push_back(static_cast<char>(n >> 8));
    buf.push_back(static_cast<char>(n));
    buf += f;
  }
  return Sha256(buf);
}

// Pins the digest to the hand-written layout, then changes one input at a time to show that each
// of them reaches the hash.
TEST(SessionAddChallenge, SevenLengthPrefixedFields) {
  Bytes nonce = RandomBytes(32);
  std::string sid = SessionID("tok");
  Time exp = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string label = "korvel/1/session-add";
  ASSERT_EQ(label.size(), 20u);
  const std::string kid = "kaaaaaaaaaaaaaaaaaaaaaaaaab";
  const KeyID key = ParsedKey(kid), other_key = ParsedKey("kaaaaaaaaaaaaaaaaaaaaaaaaac");
  const OrgID org = ParsedOrg("org_a"), other_org = ParsedOrg("org_b");
  Digest got = SessionAddChallenge("stu_1", nonce, sid, key, org, exp);
  EXPECT_EQ(got, HandChallenge({label, "stu_1", std::string(AsText(nonce)), sid, kid, "org_a",
                                FormatRFC3339(exp)}));
  EXPECT_TRUE(FormatRFC3339(exp).ends_with("Z"));
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(B64UrlEncode(got).size(), 43u);

  Bytes other_nonce = nonce;
  // One flipped bit is enough to make it another nonce.
  other_nonce[0] ^= 1;
  // Six inputs vary here; the seventh field is the fixed label, which the hand-written digest
  // checks.
  struct Case {
    const char* name;
    Digest d;
  } cases[] = {
      {"ticket", SessionAddChallenge("stu_2", nonce, sid, key, org, exp)},
      {"nonce", SessionAddChallenge("stu_1", other_nonce, sid, key, org, exp)},
      {"session", SessionAddChallenge("stu_1", nonce, SessionID("tok2"), key, org, exp)},
      {"kid", SessionAddChallenge("stu_1", nonce, sid, other_key, org, exp)},
      {"org", SessionAddChallenge("stu_1", nonce, sid, key, other_org, exp)},
      {"expiry", SessionAddChallenge("stu_1", nonce, sid, key, org, exp + 1s)},
  };
  for (const Case& c : cases) EXPECT_NE(c.d, got) << c.name;
}

// kWithSSO: with a person of a home org whose provider trusts them, and a
// partner org that trusts the home's provider.
template <bool kWithSSO>
class SessionAddFixture : public SSOFixture {
 protected:
  // The base fixture must come up first. If it skipped or failed, seeding would run without what
  // it needs, so SetUp stops there.
  void SetUp() override {
    SSOFixture::SetUp();
    if constexpr (kWithSSO) {
      if (IsSkipped() || HasFatalFailure()) return;
      s = Seed(false, "u1");
      Passkeys(s.user);
      // The same group gives admin at home and viewer at the partner, so a test can tell from the
      // role which org's rule applied.
      sso.TrustRule(ParsedOrg(s.home), "rh", "staff", "admin");
      partner = SeedOrg();
      // The last argument ties the partner's rule to people whose home is s.home, the case
      // tokenRoles checks against the person's home.
      sso.TrustRule(ParsedOrg(partner), "rp", "staff", "viewer", ParsedHome(s.home));
    }
  }
  struct Sess {
    std::string token, kid, home, user;
  };
  // A person with an approved admin device and a passkey-only session in
  // the org s.home: their home org, or (homeless) an org they own, for
  // which this build answers every org's admin-device status from its
  // own rows.
  Sess Seed(bool homeless = false, std::string_view sso_sub = "") {
    Sess s;
    s.home = SeedOrg();
    s.user = SeedUser(ParsedHome(homeless ? "" : s.home));
    s.kid = NewKey();
    s.token = B64UrlEncode(RandomBytes(32));
    // A homeless person is outside their home org everywhere, where any role but a direct owner's
    // needs SSO, so they are bound as owner.
    Bind(ParsedOrg(s.home), ParsedPerson(s.user), homeless ? "owner" : "admin");
    AdminDevice(ParsedOrg(s.home), ParsedKey(s.kid), ParsedPerson(s.user), "approved");
    // The row is written straight to the store, as if a sign-in had just happened: it covers only
    // s.home, and passkey_at equals now. A test that wants to see a new stamp has to move the
    // clock first.
    db::InsertSessionParams p{.id = SessionID(s.token),
                              .user_id = s.user,
                              .org_ids = {s.home},
                              .kid = s.kid,
                              .amr = {"passkey"},
                              .expires_at = now + std::chrono::duration_cast<Time::duration>(16h),
                              .last_seen = now,
                              .passkey_at = now};
    // These fields turn the row into an SSO session, and Link ties the same subject to the person,
    // so that a token for it names both.
    if (!sso_sub.empty()) {
      p.sso_issuer = sso.idp.base();
      p.sso_subject = std::string(sso_sub);
      p.sso_at = now;
      sso.Link(ParsedPerson(s.user), sso_sub);
    }
    EXPECT_TRUE(core.DB->Unscoped(
        ctx, [&](store::Tx& tx) -> Status { return db::InsertSession(ctx, tx, p); }));
    return s;
  }
  // Issues with the session's own key and org. The hash "h1" is also the default of Add, so the
  // two match unless a test changes one.
  Result<StepUpTicket> Issue(const Sess& s, std::string_view to, std::string_view hash = "h1",
                             std::string_view sso_token = "") {
    return IssueSessionAdd(core, ctx, ParsedKey(s.kid), ParsedOrg(s.home),
                           {.Token = s.token,
                            .To = std::string(to),
                            .SSOToken = std::string(sso_token),
                            .ArgsHash = std::string(hash)});
  }
  // Left at their defaults, the assertion and the org are empty, which is enough for tests that
  // stop at the ticket checks. An empty kid means the session's own key.
  Result<OrgSession> Add(const Sess& s, const std::string& ticket, std::string_view hash = "h1",
                         std::string_view kid = "", std::string assertion = "",
                         std::string_view to = "", std::string proof_sso = "",
                         std::string_view sso_token = "") {
    StepUpProof p{.ticket = ticket, .assertion = {std::move(assertion)}, .sso_token = proof_sso};
    return AddSessionOrg(core, ctx, ParsedKey(kid.empty() ? s.kid : kid), ParsedOrg(s.home),
                         {.Token = s.token,
                          .To = std::string(to),
                          .SSOToken = std::string(sso_token),
                          .ArgsHash = std::string(hash)},
                         &p);
  }
  db::Session Row(const Sess& s) {
    db::Session row;
    EXPECT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      row = KORVEL_TRY(db::GetSession(ctx, tx, SessionID(s.token)));
      return Ok();
    }));
    return row;
  }
  // The array keeps its order, so the home org comes first and an added org after it.
  std::string OrgsOf(const Sess& s) {
    return Value(fmt::format("SELECT array_to_string(org_ids, ',') FROM sessions WHERE id = '{}'",
                             SessionID(s.token)));
  }
  // Gives "" for success, so comparing it with a refusal also fails when the call wrongly goes
  // through.
  template <class R>
  std::string Text(const R& st) {
    return st ? "" : st.error().text();
  }
  // A passkey store that knows one software authenticator's credential as
  // the person's.
  void Passkeys(const std::string& user) {
    // Stands in for the real passkey store: the relying party id and origin are those the software
    // authenticator signs for, and Lookup answers for its one credential.
    auto store = std::make_shared<auth::PasskeyStore>();
    store->RP = {.id = std::string(auth::testing::kTestRpId),
                 .origins = {std::string(auth::testing::kTestOrigin)}};
    store->Lookup = [this, user](
                        const Context&,
                        std::span<const uint8_t> id) -> Result<std::optional<auth::Credential>> {
      if (Bytes(id.begin(), id.end()) != authn.credential_id()) return std::nullopt;
      // Lookup runs in the middle of AddSessionOrg, after the session was resolved and before the
      // org is appended. The hook lets a test change the store at that point.
      if (during_check) during_check();
      return auth::Credential{
          .ID = authn.credential_id(), .PublicKey = authn.CoseKey(), .UserID = user};
    };
    core.Access.Passkeys = store;
  }
  // The challenge travels as base64url text, but the authenticator signs over the decoded digest.
  std::string Sign(const StepUpTicket& t) { return authn.Assert(*B64UrlDecode(t.Challenge)); }

  auth::testing::SoftAuthenticator authn;
  std::function<void()> during_check;  // runs while the assertion is checked
  int Tickets() { return Count("FROM stepup_tickets"); }

  static constexpr std::string_view kUnknown =
      "refused by policy: session add: unknown or already used ticket";
  static constexpr std::string_view kOther =
      "refused by policy: session add: the ticket is another session's, device's or request's";

  // With the sign-in provider.
  Sess s;
  std::string partner;
};

using SessionAddTest = SessionAddFixture<false>;

// Shows that the returned ticket and the stored row agree, since AddSessionOrg has only the row to
// rebuild the challenge from.
TEST_F(SessionAddTest, IssueStoresTheTicketItSigns) {
  Sess s = Seed();
  OrgID other = SeedOrg();
  Bind(other, ParsedPerson(s.user), "owner");
  auto t = Issue(s, HandleOf(other));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_TRUE(t->Ticket.starts_with("stu"));
  EXPECT_EQ(t->Org, other.Text());
  EXPECT_EQ(t->Verb, "session add");
  EXPECT_EQ(t->ArgsHash, "h1");
  // The seeded session is passkey-only, so no SSO token is asked for.
  EXPECT_FALSE(t->SSO);
  EXPECT_EQ(t->Summary, "open " + HandleOf(other) + " in this session");
  EXPECT_EQ(t->ExpiresAt, std::chrono::floor<std::chrono::seconds>(now + 120s));

  db::StepupTicket row;
  ASSERT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    // Burning returns the row as it was stored, so it serves as the read here.
    row = KORVEL_TRY(db::BurnStepUpTicket(ctx, tx, t->Ticket));
    return Ok();
  }));
  EXPECT_EQ(row.session_id, SessionID(s.token));
  EXPECT_EQ(row.kid, s.kid);
  EXPECT_EQ(row.nonce.size(), 32u);
  // Rebuilt from the row alone, the way the add does it: a nonce, key, org or expiry altered by
  // storage would show up here.
  EXPECT_EQ(t->Challenge,
            B64UrlEncode(SessionAddChallenge(row.id, row.nonce, row.session_id, ParsedKey(row.kid),
                                             ParsedOrg(row.org_id), row.expires_at)));
}

TEST_F(SessionAddTest, TargetRefusals) {
  Sess s = Seed();
  OrgID stranger = SeedOrg();
  // Covers no org, an org already covered, an unknown handle and an existing org without a
  // binding. The last two share one wording.
  struct Case {
    std::string to, want;
  } cases[] = {
      {"", "refused by policy: --to is required: the org to add to this session"},
      {s.home, "refused by policy: this session already covers \"" + s.home + "\""},
      {"nobody-holds-this",
       "refused by policy: you hold no role in \"nobody-holds-this\" that this session can add"},
      {stranger.Text(), "refused by policy: you hold no role in \"" + stranger.Text() +
                            "\" that this session can add"},
  };
  for (const Case& c : cases) {
    auto t = Issue(s, c.to);
    ASSERT_FALSE(t) << c.to;
    EXPECT_EQ(t.error().text(), c.want);
  }
  // The target is settled before the insert, so a refused issue leaves no ticket behind.
  EXPECT_EQ(Tickets(), 0);
}

// Two adds present one ticket at the same moment; exactly one may get past the burn.
TEST_F(SessionAddTest, TicketBurnsOnceUnderRace) {
  Sess s = Seed();
  OrgID other = SeedOrg();
  Bind(other, ParsedPerson(s.user), "owner");
  // Repeated because one round may happen to run the threads one after the other.
  for (int round = 0; round < 5; round++) {
    auto t = Issue(s, other);
    ASSERT_TRUE(t) << t.error().text();
    std::atomic<int> unknown{0}, past{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++)
      threads.emplace_back([&] {
        // Sent without an org or an assertion, so the thread that wins the burn is refused at a
        // later check. That counts as past, and since no org is added the next round can issue for
        // the same one.
        auto st = Add(s, t->Ticket);
        (Text(st) == kUnknown ? unknown : past)++;
      });
    for (auto& th : threads) th.join();
    // One of each: two unknown would mean that neither got the ticket, two past that both did.
    EXPECT_EQ(unknown.load(), 1);
    EXPECT_EQ(past.load(), 1);
  }
  EXPECT_EQ(Tickets(), 0);
}

// A ticket presented too late, or with another request's hash or from
// another device, is refused, and spent by the failed try.
TEST_F(SessionAddTest, TicketRefusedAtTheAdd) {
  // Each case issues its own ticket, since the first try spends it whatever the outcome.
  Sess s = Seed();
  OrgID other = SeedOrg();
  Bind(other, ParsedPerson(s.user), "owner");
  const Time issued = now;
  struct Case {
    const char* name;
    std::string issued_hash;
    std::function<Time(const StepUpTicket&)> at;  // the clock at the add; none: at issue
    std::string hash, kid, want;
  } cases[] = {
      // The ticket passes the clock check (and then fails the hash check,
      // which comes after it).
      {"just before the expiry", "h1", [](const StepUpTicket& t) { return t.ExpiresAt - 1us; },
       "wrong", "", std::string(kOther)},
      {"expired", "h1", [&](const StepUpTicket&) { return issued + 120s; }, "h1", "",
       "refused by policy: session add: the ticket expired"},
      {"another request", "hash-of-to-and-sso", nullptr, "hash-of-other-args", "",
       std::string(kOther)},
      {"another device", "h1", nullptr, "h1", "kanotherkeyaaaaaaaaaaaaaaaa", std::string(kOther)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases move the clock, so each starts again from the time of issue.
    now = issued;
    auto t = Issue(s, other, c.issued_hash);
    ASSERT_TRUE(t) << t.error().text();
    // The cases sit on both sides of the limit: a microsecond before the expiry still passes the
    // clock check, while 120 seconds after issue is already too late.
    if (c.at) now = c.at(*t);
    EXPECT_EQ(Text(Add(s, t->Ticket, c.hash, c.kid)), c.want);
    EXPECT_EQ(Tickets(), 0);
    // The same call gets another answer the second time, which proves that the refused first try
    // burnt the ticket.
    EXPECT_EQ(Text(Add(s, t->Ticket, c.hash, c.kid)), kUnknown);
  }
}

// Covers proofs that are turned away before or at the burn: none at all, one for a batch item and
// one with a ticket that was never issued.
TEST_F(SessionAddTest, ProofAndTicketKind) {
  Sess s = Seed();
  const SessionAddReq req{.Token = s.token, .To = "x", .ArgsHash = "h1"};
  auto st = AddSessionOrg(core, ctx, ParsedKey(s.kid), ParsedOrg(s.home), req, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrStepUpRequired));
  EXPECT_EQ(st.error().text(),
            "step-up required: session add needs your passkey: ask for a ticket "
            "(/v1/admin/auth/stepup) and send the assertion with the request");
  // No such ticket is stored; the index alone gets it refused, before the store is asked.
  StepUpProof batch{.ticket = "stu_x", .idx = 2};
  EXPECT_EQ(Text(AddSessionOrg(core, ctx, ParsedKey(s.kid), ParsedOrg(s.home), req, &batch)),
            "refused by policy: session add: a batch ticket never opens an org");
  EXPECT_EQ(Text(Add(s, "stu_never")), kUnknown);
}

// The full path for a direct owner without a home org, who needs no SSO: issue, sign, add, then
// the write window, the answer, the session row and the audit row.
TEST_F(SessionAddTest, AddsWithAFreshPasskey) {
  Sess s = Seed(true);
  Passkeys(s.user);
  OrgID owned = SeedOrg();
  Bind(owned, ParsedPerson(s.user), "owner");
  auto t = Issue(s, HandleOf(owned));
  ASSERT_TRUE(t) << t.error().text();
  // Well within the ticket's two minutes, yet enough to tell the new passkey_at from the one Seed
  // wrote.
  now += 1min;
  auto got = Add(s, t->Ticket, "h1", "", Sign(*t), HandleOf(owned));
  ASSERT_TRUE(got) << got.error().text();
  // The fresh passkey opened the session's write window.
  EXPECT_EQ(Row(s).passkey_at, now);
  EXPECT_EQ(Row(s).passkey_cred, authn.credential_id());
  EXPECT_EQ(got->org, owned.Text());
  EXPECT_EQ(got->handle, HandleOf(owned));
  EXPECT_EQ(got->roles, std::vector<Role>{Role::kOwner});
  // The device was approved for the seeded org, not for this one. Having no approval doesn't stop
  // the add; a revoked device would.
  EXPECT_EQ(got->admin_device, "none");
  EXPECT_EQ(OrgsOf(s), s.home + "," + owned.Text());
  // The keys come back shortest first, as jsonb keeps them, and not in the order of SigninDetail.
  EXPECT_EQ(Value(fmt::format("SELECT verb || ' ' || detail::text FROM audit WHERE org_id = '{}' "
                              "ORDER BY id DESC LIMIT 1",
                              owned)),
            R"(user.signin {"sso": false, "roles": ["owner"], "session_add": true})");
}

// These requests get a ticket and fail only at the add, each at a different check.
TEST_F(SessionAddTest, AddRefusals) {
  Sess s = Seed(true);
  Passkeys(s.user);
  // One org per outcome: an admin role outside the home org needs SSO, a role from a rule doesn't
  // count for a passkey-only session, and the owned org would succeed if nothing else were wrong.
  OrgID admin_org = SeedOrg(), rule_org = SeedOrg(), owned = SeedOrg();
  Bind(admin_org, ParsedPerson(s.user), "admin");
  Bind(rule_org, ParsedPerson(s.user), "viewer", "rule:r1");
  Bind(owned, ParsedPerson(s.user), "owner");
  // The word "sign" asks for a proper assertion over the ticket just issued; any other text is
  // sent as the assertion itself.
  auto refuse = [&](const std::string& org, const std::string& assertion_of_ticket) {
    auto t = Issue(s, org);
    EXPECT_TRUE(t) << org;
    if (!t) return std::string();
    std::string a = assertion_of_ticket == "sign" ? Sign(*t) : assertion_of_ticket;
    return Text(Add(s, t->Ticket, "h1", "", a, org));
  };
  EXPECT_EQ(refuse(admin_org.Text(), "sign"),
            "refused by policy: " + HandleOf(admin_org) +
                " needs your organization's SSO (a role outside the person's home org needs "
                "their home org's SSO): sign in again with SSO");
  EXPECT_EQ(refuse(rule_org.Text(), "sign"), "refused by policy: you hold no role in \"" +
                                                 rule_org.Text() + "\" that this session can add");
  // An assertion over another challenge.
  std::string stale = authn.Assert(RandomBytes(32));
  // Only the prefix is compared, because what follows is the passkey store's own wording.
  EXPECT_TRUE(refuse(owned.Text(), stale).starts_with("refused by policy: session add: "));
  // A ticket for one org presented for another.
  auto t = Issue(s, owned);
  ASSERT_TRUE(t);
  // The person holds a role in both orgs, so the target itself is accepted and the mismatch with
  // the ticket is what refuses it.
  EXPECT_EQ(Text(Add(s, t->Ticket, "h1", "", Sign(*t), admin_org)),
            "refused by policy: session add: the ticket is for another org");
  // Revoked while the addition runs (after its session checks passed): the
  // conditional append refuses.
  t = Issue(s, owned);
  ASSERT_TRUE(t);
  // Revoking the row earlier would have the session refused when it is resolved. Done here, only
  // the condition in the append is left to notice it.
  during_check = [&] {
    Sql(fmt::format("UPDATE sessions SET revoked_at = now() WHERE id = '{}'", SessionID(s.token)));
  };
  EXPECT_TRUE(Text(Add(s, t->Ticket, "h1", "", Sign(*t), owned))
                  .ends_with("the session was ended or revoked"));
  // Five refusals later the session still covers just the org it started with.
  EXPECT_EQ(OrgsOf(s), s.home);
}

// An assertion made at the console's dezu origin adds the org but must not stamp the session's
// write window.
TEST_F(SessionAddTest, AWarpAssertionOpensNoWindow) {
  Sess s = Seed(true);
  Passkeys(s.user);
  constexpr std::string_view kWarp = "https://warp.example.com";
  // The origin has to be accepted by the passkey store first, or the assertion would be refused
  // and the window never put to the test.
  std::static_pointer_cast<auth::PasskeyStore>(core.Access.Passkeys)
      ->RP.origins.push_back(std::string(kWarp));
  core.Access.Console = {.origins = {std::string(kWarp)}, .dezu = std::string(kWarp)};
  // Seed stamps passkey_at with now, so it is set back to the epoch; an untouched stamp then reads
  // as Time{}.
  Sql(fmt::format("UPDATE sessions SET passkey_at = 'epoch' WHERE id = '{}'", SessionID(s.token)));
  OrgID owned = SeedOrg();
  Bind(owned, ParsedPerson(s.user), "owner");
  auto t = Issue(s, owned);
  ASSERT_TRUE(t);
  auto got = Add(s, t->Ticket, "h1", "",
                 authn.Assert(*B64UrlDecode(t->Challenge), {.origin = std::string(kWarp)}), owned);
  ASSERT_TRUE(got) << got.error().text();
  // The org was added, so the unchanged stamp below isn't the result of a refused request.
  EXPECT_EQ(OrgsOf(s), s.home + "," + owned.Text());
  EXPECT_EQ(Row(s).passkey_at, Time{});
}

// A stored ticket of another action is refused; a batch's is voided with
// its items when it is this session's, and only burnt when it is another's,
// whose items stay for their owner.
TEST_F(SessionAddTest, ATicketOfAnotherVerb) {
  // Two people with a session each, so that a batch can belong to the caller or to someone else.
  Sess s = Seed(), stranger = Seed();
  // Counts the ticket row and its batch items together: a fresh batch counts 1 + 2 = 3, a voided
  // one 0, and one that was only burnt 2.
  auto rows = [&](const std::string& id) {
    return Count(fmt::format("FROM stepup_tickets WHERE id = '{}'", id)) +
           Count(fmt::format("FROM stepup_batch_items WHERE ticket = '{}'", id));
  };
  constexpr std::string_view kBatch = "refused by policy: session add: the ticket is a batch's";
  struct Case {
    const char* id;
    const Sess& of;
    std::string verb, args_hash;
    std::string_view want;
    int rows_left;
  } cases[] = {
      {"stu_other", s, "device rm", "h1",
       "refused by policy: session add: the ticket is for another action (device rm)", 0},
      {"stu_mine", s, "batch", "bh", kBatch, 0},
      {"stu_theirs", stranger, "batch", "bh", kBatch, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Inserted directly, because IssueSessionAdd writes no verb but its own.
    ASSERT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      return db::InsertStepUpTicket(ctx, tx,
                                    {.id = c.id,
                                     .nonce = RandomBytes(32),
                                     .session_id = SessionID(c.of.token),
                                     .kid = c.of.kid,
                                     .org_id = ParsedOrg(c.of.home),
                                     .verb = c.verb,
                                     .args_hash = c.args_hash,
                                     .expires_at = now + 60s});
    }));
    if (c.verb == "batch")
      Sql(fmt::format(
          "INSERT INTO stepup_batch_items (ticket, idx, verb, args_hash, run_until) VALUES "
          "('{0}', 1, 'device rm', 'h1', '{1}'), ('{0}', 2, 'device rm', 'h2', '{1}')",
          c.id, TS(now + 300s)));
    EXPECT_EQ(Text(Add(s, c.id)), c.want);
    // For the stranger's batch the two items remain, though the reply is the same as for the
    // caller's own batch.
    EXPECT_EQ(rows(c.id), c.rows_left);
  }
}

// A session that signed in with SSO reaches an org that trusts its issuer
// through the session's own fresh token, and proves that token again when
// the org is added.
using SessionAddSSOTest = SessionAddFixture<true>;

// The person holds no binding at the partner, so the token is their only way in. Each faulty token
// ends in the refusal for having no role, without saying what was wrong with it.
TEST_F(SessionAddSSOTest, TheTargetNeedsTheSessionsOwnToken) {
  const std::string none =
      "refused by policy: you hold no role in \"" + partner + "\" that this session can add";
  // The second token is valid but names another subject; the third names the right person, but
  // their group matches no rule.
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"no token", ""},
      {"another identity", sso.Token("u2")},
      {"not in the rule's group", sso.Token("u1", R"(["guests"])")},
      {"not a token", "abc.def.ghi"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(Issue(s, partner, "h1", c.token)), none) << c.name;
  EXPECT_EQ(Tickets(), 0);

  auto t = Issue(s, partner, "h1", sso.Token("u1"));
  ASSERT_TRUE(t) << t.error().text();
  // The session signed in with SSO and the person doesn't own the partner, so the ticket asks for
  // a fresh token.
  EXPECT_TRUE(t->SSO);
}

// The token plays two parts: in the request it makes the partner a possible target, and in the
// proof it renews the SSO sign-in. The first try leaves out the second part.
TEST_F(SessionAddSSOTest, AddsWithAFreshTokenAndPasskey) {
  std::string token = sso.Token("u1");
  auto t = Issue(s, partner, "h1", token);
  ASSERT_TRUE(t) << t.error().text();
  // The proof's fresh token is required on top of the passkey.
  EXPECT_EQ(Text(Add(s, t->Ticket, "h1", "", Sign(*t), partner, "", token)),
            "refused by policy: step-up: this person signs in with SSO, so each step-up carries a "
            "fresh access token from their organization (decision 202)");
  EXPECT_EQ(OrgsOf(s), s.home);

  // The refused try spent the first ticket, so a new one is needed.
  t = Issue(s, partner, "h1", token);
  ASSERT_TRUE(t);
  auto got = Add(s, t->Ticket, "h1", "", Sign(*t), partner, token, token);
  ASSERT_TRUE(got) << got.error().text();
  // Viewer is the role of the partner's rule; at home the same group gives admin.
  EXPECT_EQ(got->roles, std::vector<Role>{Role::kViewer});
  EXPECT_EQ(OrgsOf(s), s.home + "," + partner);
  EXPECT_EQ(LastAudit(ParsedOrg(partner), "verb || ' ' || detail::text"),
            R"(user.signin {"sso": true, "roles": ["viewer"], "session_add": true})");
}

}  // namespace
}  // namespace korvel::core
