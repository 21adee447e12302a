/*
 * Exercises replacing an Owner's passkey in two steps: RequestOwnerRotate files an approval with a
 * challenge, and FinishOwnerRotate completes it once the old passkey has approved and the new one
 * has asserted over that same challenge. The seeded tests write Owner rows by SQL and check
 * refusal texts and the state left behind. The last test goes through the signer and breaks the
 * org cleanup once, to show that a repeated finish picks up where the first one stopped. Outcomes
 * are read both from the returned values and from the tables, so a changed message or column shows
 * up here.
 */
#include "core/access/owner_rotate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/access/owner_approval.h"
#include "core/access/test_access_fixture.h"
#include "core/entry/test_owner_fixture.h"
#include "core/identity/actor_role.h"
#include "core/service/errors.h"
#include "signer/trust/owner_change_records.h"

namespace korvel::core {
namespace {

using auth::testing::SoftAuthenticator;

namespace owner_rotate_test {

// Owners seeded as rows (role bindings, Owner credentials, passkeys), no
// signer.
class OwnerRotateTest : public testing::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be tested here before any row is written.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    // SeedOwner reads org, so the org has to be seeded first.
    a = SeedOwner(ka);
    b = SeedOwner(kb);
    // knew is registered to a without an owner_credentials row: a valid target for a rotation, but
    // not yet an Owner credential.
    access.Passkey(ParsedPerson(a), knew);
  }
  // The role binding, the Owner credential and the passkey are separate rows, so a test can build
  // an Owner who lacks one of them or holds one too many.
  std::string SeedOwner(const SoftAuthenticator& k) {
    std::string u = SeedUser(ParsedHome(org)).Text();
    Bind(ParsedOrg(org), ParsedPerson(u), "owner");
    OwnerCred(u, k);
    access.Passkey(ParsedPerson(u), k);
    return u;
  }
  // Calling this again for the same person adds a second credential, the state the rotation must
  // refuse. The escaped prefix reaches Postgres as \x, its hex input form for bytea, which is why
  // ids and keys are hex-encoded.
  void OwnerCred(const std::string& u, const SoftAuthenticator& k) {
    Sql(fmt::format(
        "INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, bound_by) "
        "VALUES ('{}', '{}', '\\x{}', '\\x{}', 'first-owner')",
        org, u, HexEncode(k.credential_id()), HexEncode(k.CoseKey())));
  }
  // The role travels in the context and the actor as a plain string, so a case can make the two
  // disagree, for example role owner with another person's actor.
  Result<PendingBind> Ask(const std::string& role, const std::string& user,
                          const std::string& actor, const Bytes& cred) {
    return RequestOwnerRotate(core, WithActorRole(ctx, role), ParsedOrg(org), ParsedPerson(user),
                              actor, cred);
  }
  // Counts the org's approvals in every state, so a request that was filed and then closed would
  // still show.
  int64_t Approvals() { return Count(fmt::format("FROM approvals WHERE org_id = '{}'", org)); }

  std::string org, a, b;
  SoftAuthenticator ka, kb, knew;
};

// Each refusal of a rotation request, in the order the checks run; none
// files an approval.
TEST_F(OwnerRotateTest, ARotationIsAskedOnlyForOnesOwnOneCredential) {
  SoftAuthenticator k2, kc;
  std::string two = SeedOwner(kc);
  // k2 gets an Owner credential but no passkey row; the count of 2 comes from owner_credentials
  // alone.
  OwnerCred(two, k2);
  std::string none = SeedUser(ParsedHome(org)).Text();
  // The owner role without a credential: the binding by itself gives a rotation nothing to
  // replace.
  Bind(ParsedOrg(org), ParsedPerson(none), "owner");
  const std::string own = "user:" + a;
  const std::string r468 =
      "refused by policy: an Owner rotates only their own Owner passkey, from their own session "
      "(decision 468)";
  // The rows for two and none pass knew, which belongs to a. They still get the credential count
  // refusal, so that check runs before the one on who owns the passkey; in the other order both
  // would answer "belongs to another person".
  struct Case {
    std::string role, user, actor;
    Bytes cred;
    std::string want;
  } cases[] = {
      {"admin", a, own, knew.credential_id(), r468},
      {"owner", a, "user:" + b, knew.credential_id(), r468},
      {"operator", a, "operator:local", knew.credential_id(), r468},
      {"owner", two, "user:" + two, knew.credential_id(),
       fmt::format("refused by policy: {} holds 2 Owner credentials in {}; a rotation replaces "
                   "exactly one (decision 466)",
                   two, org)},
      {"owner", none, "user:" + none, knew.credential_id(),
       fmt::format("refused by policy: {} holds 0 Owner credentials in {}; a rotation replaces "
                   "exactly one (decision 466)",
                   none, org)},
      {"owner", a, own, ka.credential_id(),
       "refused by policy: that passkey is already your Owner passkey: register a new one first "
       "(korvel user add-device)"},
      {"owner", a, own, ToBytes("unknown"),
       "not found: no passkey with that credential id (register it first: korvel user "
       "add-device)"},
      {"owner", a, own, kb.credential_id(),
       "refused by policy: that passkey belongs to another person"},
  };
  for (const Case& c : cases) {
    auto got = Ask(c.role, c.user, c.actor, c.cred);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // SetUp files no approval, so the exact 0 covers all eight refused requests.
  EXPECT_EQ(Approvals(), 0);
}

// The filed rotation names the new passkey's key as read; a passkey that
// changes between that read and the filing files nothing.
TEST_F(OwnerRotateTest, TheRotationBodyNamesThePasskeyAsItStillIs) {
  auto p = Ask("owner", a, "user:" + a, knew.credential_id());
  ASSERT_TRUE(p) << p.error().text();
  const std::string& id = p->approval_id;
  EXPECT_EQ(p->next,
            (std::vector<std::string>{
                fmt::format("your current Owner passkey: korvel approval approve --org {} --id {} "
                            "--assertion <assertion over the challenge>",
                            org, id),
                fmt::format("your new passkey, over the same challenge: korvel owner rotate "
                            "--org {} --approval {} --new-assertion <assertion>",
                            org, id)}));
  // The WHERE clause checks too: the row must have this purpose and this user, and its subject
  // must have no top-level creds key.
  std::string body_b64 = Value(fmt::format(
      "SELECT subject->>'body' FROM approvals WHERE id = '{}' AND subject->>'purpose' = "
      "'owner-rotate' AND subject->>'user' = '{}' AND NOT subject ? 'creds'",
      id, a));
  auto body = StdB64Decode(body_b64);
  ASSERT_TRUE(body) << body_b64;
  // The expected body is rebuilt from the test's own keys, so swapped old and new ids or a key
  // other than the registered one would break the match.
  EXPECT_EQ(*body, signer::OwnerRotateBody({.org = org,
                                            .user = a,
                                            .old_credential_id = ka.credential_id(),
                                            .new_credential_id = knew.credential_id(),
                                            .new_public_key = knew.CoseKey()}));

  // The clock is read once, before the filing transaction: the passkey
  // is re-registered with another key just then.
  bool moved = false;
  // Replaces the core's clock with a hook that changes the row on its first call. The credential
  // id stays the same, so a lookup by id still finds the passkey and just the key differs from
  // what was read. The flag is set before the update, so later clock reads change nothing.
  core.Now = [&] {
    if (!moved) {
      moved = true;
      Sql(fmt::format("UPDATE passkeys SET public_key = '\\x0102' WHERE credential_id = '\\x{}'",
                      HexEncode(knew.credential_id())));
    }
    return now;
  };
  // The rotation filed above is still there, so the check compares with this count and not with 0.
  int64_t before = Approvals();
  auto changed = Ask("owner", a, "user:" + a, knew.credential_id());
  ASSERT_FALSE(changed);
  // Shows that the row really changed during the request, so the refusal below comes from the race
  // and not from the earlier state.
  EXPECT_TRUE(moved);
  EXPECT_EQ(changed.error().text(),
            "refused by policy: that passkey changed while the rotation was asked: ask again");
  EXPECT_EQ(Approvals(), before);
}

// A finish refused before the signer: another purpose, another Owner's
// session (even with the new passkey's valid assertion), a rotation not
// yet approved, and a new passkey removed meanwhile.
TEST_F(OwnerRotateTest, AFinishComesOnlyFromTheRotatingOwnerWithTheNewPasskeyStillTheirs) {
  auto p = Ask("owner", a, "user:" + a, knew.credential_id());
  ASSERT_TRUE(p) << p.error().text();
  const std::string id = p->approval_id;
  // A genuine approval of the same org and person that differs in purpose, so the first case below
  // can fail on the purpose alone.
  auto other = RequestOwnerApproval(core, ctx, ParsedOrg(org), "user:" + a, "trust:rename", "",
                                    {ToBytes("doc")});
  ASSERT_TRUE(other);
  std::string token = SeedSession(ParsedPerson(a), ParsedOrg(org));
  // The new passkey signs the rotation's own challenge before anything is approved. The assertion
  // stays valid through all the cases, so none of them is refused for a bad signature.
  std::string assertion = knew.Assert(*B64UrlDecode(p->challenge));
  // Every call shares the token and the assertion and gets a fresh device key; role, approval and
  // actor are what vary.
  auto finish = [&](const std::string& role, const std::string& approval,
                    const std::string& actor) {
    return FinishOwnerRotate(core, WithActorRole(ctx, role), ParsedOrg(org),
                             {.approval_id = approval, .new_assertion = assertion}, token,
                             ParsedKey(NewKey()), actor);
  };
  const std::string r_own =
      "refused by policy: an Owner finishes only their own rotation, from their own session";
  // The two r_own rows each break one half of the rule: the right role with b as actor, then the
  // right actor with the admin role. The last row gets both right and stops at the missing
  // approval.
  struct Case {
    std::string role, approval, actor, want;
  } before_approval[] = {
      {"owner", other->approval.id, "user:" + a,
       "refused by policy: approval " + other->approval.id + " isn't a pending Owner rotation"},
      {"owner", id, "user:" + b, r_own},
      {"admin", id, "user:" + a, r_own},
      {"owner", id, "user:" + a,
       "pending approval: approval " + id + " has no Owner assertion yet"},
  };
  for (const Case& c : before_approval) {
    auto got = finish(c.role, c.approval, c.actor);
    // The result holds a status and an answer side by side; err is false when the finish failed.
    ASSERT_FALSE(got.err) << c.want;
    EXPECT_EQ(got.err.error().text(), c.want);
  }
  // ka signs the same challenge that knew signed above: one challenge serves both passkeys, and
  // this approval moves the rotation past the "no Owner assertion yet" refusal.
  ASSERT_TRUE(ApproveOwner(core, ctx, ParsedOrg(org), id, "user:" + a,
                           ka.Assert(*B64UrlDecode(p->challenge))));
  // Deleted after the approval, so the finish must look the passkey up again and can't rely on the
  // check made when the rotation was asked.
  Sql(fmt::format("DELETE FROM passkeys WHERE credential_id = '\\x{}'",
                  HexEncode(knew.credential_id())));
  auto gone = finish("owner", id, "user:" + a);
  ASSERT_FALSE(gone.err);
  EXPECT_EQ(gone.err.error().text(),
            fmt::format("refused by policy: the new passkey of rotation {} is no longer "
                        "registered to {}: register one again (korvel user add-device) and ask a "
                        "new rotation",
                        id, a));
  // The refusal doesn't use up the approval.
  EXPECT_EQ(Value(fmt::format("SELECT state FROM approvals WHERE id = '{}'", id)), "approved");
}

using OwnerRotateRealTest = testing::OwnerFixture;

// An Owner rotates for real: the old passkey approves, the new one
// asserts over the same challenge, the signer swaps the credential. When
// the org cleanup fails, finishing again completes it (the signer answers
// "already"); the session and device the rotation came from stay live,
// the Owner's others end, and their other open approvals are denied.
TEST_F(OwnerRotateRealTest, TheOldPasskeyApprovesTheNewOneFinishesAndTheCleanupCompletes) {
  std::string of = owner.PendingOrg();
  testing::BoundOwner a = owner.FirstOwner(of);
  // The helpers return values, so a failure inside them doesn't stop this test by itself.
  ASSERT_FALSE(HasFailure());
  SoftAuthenticator knew;
  access.Passkey(ParsedPerson(a.user), knew);
  std::string token = SeedSession(ParsedPerson(a.user), ParsedOrg(of));
  // A second session that isn't the one finishing the rotation; it is the one expected to end.
  SeedSession(ParsedPerson(a.user), ParsedOrg(of));
  std::string other_kid = owner.KnownKid();
  // An approved device other than the one the finish is sent from, so the cleanup has something to
  // revoke.
  AdminDevice(ParsedOrg(of), ParsedKey(other_kid), ParsedPerson(a.user), "approved");
  auto open = RequestOwnerApproval(core, ctx, ParsedOrg(of), "user:" + a.user, "trust:rename", "",
                                   {ToBytes("x")});
  ASSERT_TRUE(open);
  const std::string me = "user:" + a.user;
  Context as_owner = WithActorRole(ctx, "owner");

  auto p = RequestOwnerRotate(core, as_owner, ParsedOrg(of), ParsedPerson(a.user), me,
                              knew.credential_id());
  ASSERT_TRUE(p) << p.error().text();
  const std::string id = p->approval_id;
  owner.Approve(of, a, *p);
  std::string assertion = knew.Assert(*B64UrlDecode(p->challenge));
  const std::string& kid = a.joiner.dev.kid;
  {
    // Fails the update that marks this approval used, which belongs to the org cleanup. The
    // condition names one id and one state, so denying the Owner's other approvals doesn't set it
    // off. The braces end the fault before the second finish.
    testing::SqlFault fault(this, "BEFORE UPDATE ON approvals",
                            fmt::format("NEW.id = '{}' AND NEW.state = 'used'", id));
    auto failed = FinishOwnerRotate(core, as_owner, ParsedOrg(of),
                                    {.approval_id = id, .new_assertion = assertion}, token,
                                    ParsedKey(kid), me);
    ASSERT_FALSE(failed.err);
    EXPECT_NE(failed.err.error().text().find("cleanup fault"), std::string::npos)
        << failed.err.error().text();
    // already is false because this call made the signer's swap. The person's passkey and session
    // rows were committed before the org cleanup, so they count although the call failed.
    EXPECT_FALSE(failed.answer.already);
    EXPECT_TRUE(failed.answer.old_passkey_deleted) << "the person's rows went first";
    EXPECT_EQ(failed.answer.sessions_revoked, 1);
    EXPECT_EQ(failed.answer.devices_revoked, 0) << "nothing of a rolled-back cleanup counts";
  }
  // The revocation was rolled back together with the failed update.
  EXPECT_EQ(Value(fmt::format("SELECT status FROM admin_devices WHERE kid = '{}'", other_kid)),
            "approved");

  auto done =
      FinishOwnerRotate(core, as_owner, ParsedOrg(of),
                        {.approval_id = id, .new_assertion = assertion}, token, ParsedKey(kid), me);
  ASSERT_TRUE(done.err) << done.err.error().text();
  // The numbers are per call, not totals. The failed call had already ended one session and
  // deleted the old passkey, so this one reports 0 and false for them, and 1 for the device and 1
  // for the approval it closes itself. Credential ids are base64 here but hex in the audit line.
  EXPECT_EQ(json::Marshal(done.answer),
            fmt::format(R"({{"user":"{}","old_credential_id":"{}","new_credential_id":"{}",)"
                        R"("already":true,"devices_revoked":1,"sessions_revoked":0,)"
                        R"("approvals_denied":1,"old_passkey_deleted":false}})",
                        a.user, StdB64Encode(a.joiner.authn->credential_id()),
                        StdB64Encode(knew.credential_id())));
  auto owners = listOwners(core, ctx, ParsedOrg(of));
  ASSERT_TRUE(owners);
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0].credential_id, knew.credential_id());
  // bound_by leads from the credential back to the approval that brought it in.
  EXPECT_EQ((*owners)[0].bound_by, "rotate:" + id);
  EXPECT_EQ(Count(fmt::format("FROM passkeys WHERE user_id = '{}'", a.user)), 1);
  // Live sessions have a null revoked_at and sort first, so the text is stable: one session kept,
  // one ended.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(CASE WHEN revoked_at IS NULL THEN 'live' ELSE "
                              "'revoked' END, ',' ORDER BY revoked_at NULLS FIRST) FROM sessions "
                              "WHERE user_id = '{}'",
                              a.user)),
            "live,revoked");
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(status || ' ' || kid, ',' ORDER BY status) FROM "
                              "admin_devices WHERE org_id = '{}' AND user_id = '{}'",
                              of, a.user)),
            fmt::format("approved {},revoked {}", kid, other_kid));
  EXPECT_EQ(Value(fmt::format("SELECT state FROM approvals WHERE id = '{}'", open->approval.id)),
            "denied");
  EXPECT_EQ(Value(fmt::format("SELECT state FROM approvals WHERE id = '{}'", id)), "used");
  // The detail is compared as text, so key order matters: jsonb puts shorter keys first and sorts
  // equal lengths bytewise, hence new, old, already, approval. The line records the second call,
  // the one whose cleanup committed.
  EXPECT_EQ(
      LastAudit(ParsedOrg(of), "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
      fmt::format("{} owner.rotate {} {{\"new\": \"{}\", \"old\": \"{}\", \"already\": true, "
                  "\"approval\": \"{}\", \"devices_revoked\": 1, \"approvals_denied\": 1, "
                  "\"sessions_revoked\": 0}}",
                  me, a.user, HexEncode(knew.credential_id()),
                  HexEncode(a.joiner.authn->credential_id()), id));

  // The new credential is now the one that approves.
  auto next =
      RequestOwnerApproval(core, ctx, ParsedOrg(of), me, "trust:rename", "", {ToBytes("z")});
  ASSERT_TRUE(next);
  EXPECT_TRUE(ApproveOwner(core, ctx, ParsedOrg(of), next->approval.id, me,
                           knew.Assert(*B64UrlDecode(next->challenge))));
}

}  // namespace owner_rotate_test
}  // namespace
}  // namespace korvel::core
