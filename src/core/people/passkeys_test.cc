/*
 * Runs the passkey list, the removal and their permission check against a database set up by
 * PeopleFixture. The fixture's helpers insert passkeys, Owner credentials and approvals straight
 * through SQL, so a test can build states such as an unreadable approval without going through the
 * real flows. The tests then call the functions and compare exact error texts, returned fields and
 * the rows left behind. They cover who may manage whom, the return of the transaction's scope, the
 * Owner and last-passkey rules, the ending of sessions, and two removals racing each other.
 */
#include "core/people/passkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/identity/actor_role.h"
#include "core/identity/people.h"
#include "core/identity/test_people_fixture.h"
#include "core/people/session_length.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "store/db/core.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::PeopleFixture;

// Adds the rows these tests need on top of the people, orgs, bindings and sessions that
// PeopleFixture seeds.
class PasskeysTest : public PeopleFixture {
 protected:
  // A passkey of the person from a software authenticator; its credential id.
  Bytes Passkey(const std::string& user, std::string_view name = "laptop",
                std::optional<Bytes> aaguid = std::nullopt) {
    auto a = std::make_unique<auth::testing::SoftAuthenticator>();
    Bytes id = a->credential_id();
    // A test that cares about the AAGUID passes its own bytes, of any length; otherwise the
    // authenticator's value is used.
    Bytes guid = aaguid.value_or(a->aaguid());
    // The insert sets backup_eligible to true and names neither backup_state nor attested. The
    // list and audit tests rely on this: they expect no backup state and attested false.
    Sql(fmt::format(
        "INSERT INTO passkeys (user_id, credential_id, public_key, name, aaguid, "
        "backup_eligible, att_fmt) VALUES ('{}', '\\x{}', '\\x{}', '{}', '\\x{}', true, 'none')",
        user, HexEncode(id), HexEncode(a->CoseKey()), name, HexEncode(guid)));
    keys.push_back(std::move(a));
    return id;
  }
  // Counts by revoked_at alone, which is what a removal changes.
  int64_t Live(const std::string& user) {
    return Count(fmt::format("FROM sessions WHERE user_id = '{}' AND revoked_at IS NULL", user));
  }
  int64_t Passkeys(const std::string& user) {
    return Count(fmt::format("FROM passkeys WHERE user_id = '{}'", user));
  }
  // The public key is a one-byte filler: ownerUse compares only the user and the credential id
  // within the org.
  void OwnerCred(std::string_view org, const std::string& user, const Bytes& cred) {
    Sql(fmt::format(
        "INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, bound_by) "
        "VALUES ('{}', '{}', '\\x{}', '\\x01', 'first-owner')",
        org, user, HexEncode(cred)));
  }
  // An owner-rotate approval whose body names the new credential.
  void Rotation(std::string_view org, const std::string& user, const Bytes& cred,
                std::string_view state, std::string body = "") {
    // With no body given, a well-formed one is built; a test passes its own text to get a body
    // that doesn't parse. The doubled braces are format escapes for single ones.
    if (body.empty())
      body = fmt::format(R"({{"pv":1,"op":"owner-rotate","org":"{}","user":"{}",)"
                         R"("new_credential_id":"{}"}})",
                         org, user, StdB64Encode(cred));
    // The body goes in as base64, the JSON form of a bytes field, and so does the credential id
    // inside it. This matches the two parsing steps in ownerUse.
    std::string subject = fmt::format(R"({{"purpose":"owner-rotate","body":"{}","user":"{}"}})",
                                      StdB64Encode(AsBytes(body)), user);
    Sql(
        fmt::format("INSERT INTO approvals (id, org_id, kind, subject, requested_by, state) VALUES "
                    "('{}', '{}', 'anchor-use', '{}', 'user:{}', '{}')",
                    NewID("apr"), org, subject, user, state));
  }
  // The fixture's context with the given role as the caller's; passkeyTarget takes the rank from
  // it.
  Context As(std::string role) { return WithActorRole(ctx, std::move(role)); }

  std::vector<std::unique_ptr<auth::testing::SoftAuthenticator>> keys;
};

// Who may manage a person's passkeys: the caller's rank against every role
// the person holds in every one of their orgs.
TEST_F(PasskeysTest, TheCallerMustStandAboveEveryRoleEverywhere) {
  // One row sets the caller's role against the person's role in the home org and, if not empty, in
  // a second org. The refused role is the one the message must name.
  struct tc {
    std::string name;
    std::string caller;  // role carried in the context
    std::string home_role, other_role;
    std::string refused_role;  // empty: allowed
    bool refused_in_other = false;
  };
  // The rows cover a caller above all roles, one level with a role, and one outranked in the
  // second org only. The owner row shows that even an owner can't manage another Owner's passkeys.
  for (const tc& t : std::vector<tc>{
           {"admin over tech and viewer", "admin", "tech", "viewer", ""},
           {"admin over requester", "admin", "requester", "", ""},
           {"admin under an admin elsewhere", "admin", "viewer", "admin", "admin", true},
           {"owner elsewhere is always refused", "owner", "viewer", "owner", "owner", true},
           {"tech over requester and viewer", "tech", "requester", "viewer", ""},
           {"tech over tech", "tech", "tech", "", "tech"},
           {"the operator ranks nothing", "operator", "viewer", "", "viewer"},
       }) {
    SCOPED_TRACE(t.name);
    // Each row gets fresh orgs and a fresh person, so bindings from an earlier row can't affect
    // it.
    OrgID home = SeedOrg(), other = SeedOrg();
    std::string who = SeedUser(home).Text();
    Bind(home, ParsedPerson(who), t.home_role);
    if (!t.other_role.empty()) Bind(other, ParsedPerson(who), t.other_role);
    Passkey(who);
    // The actor is a different user from the person, so the role check can't be skipped as it is
    // for one's own passkeys.
    Result<std::vector<PersonPasskey>> got =
        ListPersonPasskeys(core, As(t.caller), home, ParsedPerson(who), "user:caller");
    if (t.refused_role.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), 1u);
    } else {
      ASSERT_FALSE(got);
      // The message names the binding that stopped the check. For an admin facing a viewer at home
      // and an admin elsewhere, that is the admin role in the other org.
      EXPECT_EQ(got.error().text(),
                fmt::format("refused by policy: only the person themselves, or someone above "
                            "every role they hold (they are {} in {}), manages their passkeys; "
                            "an Owner's are only their own (decision 206)",
                            t.refused_role, t.refused_in_other ? other : home));
    }
    // The person always manages their own.
    Result<std::vector<PersonPasskey>> own =
        ListPersonPasskeys(core, As(t.home_role), home, ParsedPerson(who), "user:" + who);
    // Holds for each row, also those refused above, since the person's own request returns before
    // any rank is compared.
    EXPECT_TRUE(own) << own.error().text();
  }
}

// Calls passkeyTarget directly inside a transaction, to look at the scope it leaves behind on both
// an allowed and a refused check.
TEST_F(PasskeysTest, TheScopeIsBackOnTheRequestsOrgAfterTheCheck) {
  OrgID home = SeedOrg(), other = SeedOrg();
  std::string allowed = SeedUser(home).Text(), refused = SeedUser(home).Text();
  // Neither person has a role in the home org, so the check must move to the other org to find
  // their bindings.
  Bind(other, ParsedPerson(allowed), "viewer");
  Bind(other, ParsedPerson(refused), "admin");
  // A single row in the home org that serves as a marker: reading it back later shows which org
  // the transaction is scoped to.
  AdminDevice(home, ParsedKey(NewKey()), ParsedPerson(allowed), "approved");
  // One person takes the successful return and the other the refusal, and the scope has to be
  // restored on both.
  for (const std::string& who : {allowed, refused}) {
    SCOPED_TRACE(who);
    Status st = core.DB->InOrg(As("admin"), home, [&](store::Tx& tx) -> Status {
      Result<std::vector<std::string>> orgs =
          passkeyTarget(As("admin"), tx, home, ParsedPerson(who), "user:caller");
      EXPECT_EQ(orgs.has_value(), who == allowed);
      if (orgs) {
        // The other org comes first because it holds a binding; the home org is appended after it,
        // having none.
        EXPECT_EQ(*orgs, (std::vector<std::string>{other.Text(), home.Text()}));
      }
      // Rows of the request's org are visible again.
      Result<std::vector<store::db::AdminDevice>> rows = store::db::ListAdminDevices(ctx, tx, home);
      EXPECT_TRUE(rows) << rows.error().text();
      if (rows) {
        EXPECT_EQ(rows->size(), 1u);
      }
      // Succeeds even when the check refused, so the assertion after the transaction reports only
      // failures of the transaction itself.
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().text();
  }
}

// Each person asks about their own passkeys, so a refusal here comes from the state of the account
// and never from a lack of rank.
TEST_F(PasskeysTest, WhosePasskeysAreManagedHere) {
  OrgID home = SeedOrg(), other = SeedOrg();
  // The second person is an ordinary local user whose home is the other org, unlike the visitor
  // below.
  std::string removed = SeedUser(home).Text(), away = SeedUser(other).Text();
  Sql(fmt::format("UPDATE users SET removed_at = now() WHERE id = '{}'", removed));
  // A visiting account: its home org lives on another controller.
  std::string visitor = NewID("usr"), nobody = NewID("usr");
  // Setting home_sub is what makes the account a visiting one. Its home org differs from the
  // request's org too, so this case also shows which of the two refusals comes first.
  Sql(
      fmt::format("INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES "
                  "('{}', 'Visitor', 'v@example.com', 'org_remote{}', 'sub-1')",
                  visitor, Serial()));
  struct tc {
    std::string who, want;
  };
  // The last two rows differ in form: one id is well formed but has no user, the other is a fixed
  // text. Both must give the same kind of message.
  for (const tc& t : std::vector<tc>{
           {removed, "refused by policy: " + removed + " was removed"},
           {visitor,
            "refused by policy: this person's home org is on another controller: a new computer, "
            "and its passkey for this org, come from the first visit run on that computer"},
           {away, "refused by policy: a person's passkeys are managed in their home org"},
           {nobody, "not found: person " + nobody},
           {"usr_nobody", "not found: person usr_nobody"},
       }) {
    // As the verb asks: the person's text parsed first.
    Result<PersonID> person = ParseNamedPerson(t.who);
    // A text that fails to parse becomes the result itself, so both ways of not being found are
    // compared alike.
    Result<std::vector<PersonPasskey>> got =
        person ? ListPersonPasskeys(core, ctx, home, *person, "user:" + t.who)
               : std::unexpected(person.error());
    ASSERT_FALSE(got) << t.who;
    EXPECT_EQ(got.error().text(), t.want);
  }
}

TEST_F(PasskeysTest, TheListShowsFactsAndOwnerOrgs) {
  OrgID home = SeedOrg(), owned = SeedOrg();
  std::string who = SeedUser(home).Text();
  Bind(home, ParsedPerson(who), "viewer");
  Bind(owned, ParsedPerson(who), "owner");
  // Sixteen equal bytes make the expected text easy to read: it is the pair ab repeated in groups
  // of 8, 4, 4, 4 and 12 digits.
  Bytes guid(16, 0xab);
  Bytes owner = Passkey(who, "phone", guid);
  Bytes plain = Passkey(who, "laptop", Bytes(15, 1));
  // The passkey is an Owner credential in the second org, not in the home org where the list is
  // asked for, so the list has to look across orgs.
  OwnerCred(owned, who, owner);
  Result<std::vector<PersonPasskey>> got =
      ListPersonPasskeys(core, ctx, home, ParsedPerson(who), "user:" + who);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  // The entries are told apart by credential id, so the test doesn't depend on their order.
  for (const PersonPasskey& p : *got) {
    if (p.credential_id == B64UrlEncode(owner)) {
      EXPECT_EQ(p.aaguid, "abababab-abab-abab-abab-abababababab");
      EXPECT_EQ(p.owner_in, std::vector<std::string>{owned.Text()});
      EXPECT_EQ(p.backup_eligible, true);
      // The insert left this column unset, and the list must keep that apart from false.
      EXPECT_FALSE(p.backup_state.has_value());
    } else {
      EXPECT_EQ(p.credential_id, B64UrlEncode(plain));
      EXPECT_EQ(p.aaguid, "");  // 15 bytes: left out
      EXPECT_TRUE(p.owner_in.empty());
    }
  }
}

TEST_F(PasskeysTest, OwnerCredentialsAndRotationsInFlightAreRefused) {
  OrgID home = SeedOrg(), owned = SeedOrg();
  std::string who = SeedUser(home).Text();
  Bind(home, ParsedPerson(who), "viewer");
  Bind(owned, ParsedPerson(who), "owner");
  // Four passkeys keep the last-passkey rule out of the way: one is removed below and three
  // remain.
  Bytes owner = Passkey(who), rotating = Passkey(who), denied = Passkey(who), spare = Passkey(who);
  OwnerCred(owned, who, owner);
  // Approved but not yet carried out, so it still counts as a rotation in flight.
  Rotation(owned, who, rotating, "approved");
  Rotation(home, who, denied, "denied");

  Result<RemovedPasskey> r =
      RemovePersonPasskey(core, ctx, home, ParsedPerson(who), "", owner, "user:" + who);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "refused by policy: that passkey is an Owner passkey (in [" + owned.Text() +
                "]): replace it with korvel owner rotate (decision 468), never remove it");
  r = RemovePersonPasskey(core, ctx, home, ParsedPerson(who), "", rotating, "user:" + who);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "refused by policy: an owner rotate in [" + owned.Text() +
                "] is making that passkey the Owner passkey: finish it, or deny its approval "
                "(korvel approval deny), first");
  // Neither refused removal deleted anything.
  EXPECT_EQ(Passkeys(who), 4);
  // A denied rotation no longer counts.
  r = RemovePersonPasskey(core, ctx, home, ParsedPerson(who), "", denied, "user:" + who);
  ASSERT_TRUE(r) << r.error().text();

  // The subject itself still parses; only the body inside it isn't JSON, so the second parsing
  // step is the one that fails.
  Rotation(home, who, spare, "pending", "not json");
  r = RemovePersonPasskey(core, ctx, home, ParsedPerson(who), "", spare, "user:" + who);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "an owner-rotate approval in " + home.Text() + " doesn't parse");
  // A broken record is reported as a plain failure and must not look like a policy decision.
  EXPECT_FALSE(Is(r.error(), kErrRefused));
}

TEST_F(PasskeysTest, RemovalEndsSessionsButTheCallersOwn) {
  OrgID home = SeedOrg();
  std::string who = SeedUser(home).Text();
  Bind(home, ParsedPerson(who), "viewer");
  // Three passkeys allow two removals, one by the person and one by someone else, and leave one
  // for the last-passkey check.
  Bytes a = Passkey(who, "first"), b = Passkey(who, "second"), c3 = Passkey(who, "third");
  std::string mine = SeedSession(ParsedPerson(who), home);
  // A second session beside the caller's own, there to be ended by the first removal.
  SeedSession(ParsedPerson(who), home);
  // Marks both sessions as stepped up with the first passkey, so removing it has something to
  // reset on the session that survives.
  Sql(
      fmt::format("UPDATE sessions SET passkey_at = now(), passkey_cred = '\\x{}' WHERE user_id "
                  "= '{}'",
                  HexEncode(a), who));
  std::vector<std::string> notices;
  // Collects the notices in a list, so the test can tell no notice from one and check its text.
  ports::testing::FakeIntegrations(core).Notify = [&](const Context&, std::string_view,
                                                      std::string_view kind, std::string_view msg) {
    notices.push_back(std::string(kind) + " " + std::string(msg));
  };

  Result<RemovedPasskey> self =
      RemovePersonPasskey(core, ctx, home, ParsedPerson(who), mine, a, "user:" + who);
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_EQ(self->name, "first");
  // Two sessions were live and the caller's own is spared, which leaves one to end.
  EXPECT_EQ(self->sessions_revoked, 1);
  EXPECT_EQ(self->passkeys_left, 2);
  EXPECT_EQ(self->credential_id, B64UrlEncode(a));
  EXPECT_EQ(Live(who), 1);
  // The kept session's write window opened with that passkey is closed.
  EXPECT_EQ(Value(fmt::format("SELECT passkey_at = 'epoch' FROM sessions WHERE id = '{}'",
                              SessionID(mine))),
            "true");
  // The audit detail gives the credential id in hex, while the result above gives it in base64url.
  EXPECT_EQ(LastAudit(home, "verb || ' ' || detail::text"),
            fmt::format(R"(user.passkey.remove {{"name": "first", "self": true, "passkey": )"
                        R"({{"att_fmt": "none", "attested": false, "backup_state": null, )"
                        R"("backup_eligible": true}}, "credential": "{}", "sessions_revoked": 1}})",
                        HexEncode(a)));
  // The person removed their own passkey, so no notice goes out.
  EXPECT_TRUE(notices.empty());

  // Someone else removing ends every session, the caller's token or not.
  Result<RemovedPasskey> other =
      RemovePersonPasskey(core, As("admin"), home, ParsedPerson(who), mine, b, "user:boss");
  ASSERT_TRUE(other) << other.error().text();
  // Two of the three passkeys are gone now.
  EXPECT_EQ(other->passkeys_left, 1);
  EXPECT_EQ(Live(who), 0);
  ASSERT_EQ(notices.size(), 1u);
  // The message counts one session, the one the first removal had spared.
  EXPECT_EQ(notices[0], fmt::format("passkey-remove user:boss removed the passkey \"second\" from "
                                    "{}'s account (1 sessions ended)",
                                    personLabel(core, ctx, NamedPerson(who))));

  // Only the third passkey is left, so even the person themselves can't remove it.
  Result<RemovedPasskey> last =
      RemovePersonPasskey(core, ctx, home, ParsedPerson(who), "", c3, "user:" + who);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(),
            "refused by policy: that is " + who +
                "'s last passkey: register another first (korvel user add-device), then remove "
                "this one");
  // Asked while a single passkey is left: an unknown id must still be reported as not found and
  // not as the last passkey.
  Result<RemovedPasskey> unknown =
      RemovePersonPasskey(core, ctx, home, ParsedPerson(who), "", Bytes{1, 2, 3}, "user:" + who);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), kErrNotFound));
  EXPECT_EQ(unknown.error().text(), "not found: " + who +
                                        " has no passkey with that credential id (korvel user "
                                        "passkey list)");
}

// A person with two passkeys has both removed at once from two threads. Without the row lock, each
// could count two and both could go through.
TEST_F(PasskeysTest, TwoConcurrentRemovalsNeverTakeTheLastTwo) {
  // A race may not show in one try, so it is repeated with a new org and person each time.
  for (int round = 0; round < 5; ++round) {
    OrgID home = SeedOrg();
    std::string who = SeedUser(home).Text();
    Bind(home, ParsedPerson(who), "viewer");
    Bytes a = Passkey(who), b = Passkey(who);
    std::atomic<int> ready{0}, ok{0};
    auto remove = [&](Bytes cred) {
      // Each thread reports in and then waits for the other, so that both removals start as close
      // together as possible.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      if (RemovePersonPasskey(core, ctx, home, ParsedPerson(who), "", cred, "user:" + who))
        ok.fetch_add(1);
    };
    std::thread t1(remove, a), t2(remove, b);
    t1.join();
    t2.join();
    // Whichever removal gets the lock second finds one passkey held and is refused, so one
    // succeeds and one row stays.
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(Passkeys(who), 1);
  }
}

}  // namespace
}  // namespace korvel::core
