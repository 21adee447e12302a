/*
 * Exercises removing an Owner in two steps: RequestOwnerUnbind files an approval, and after an
 * Owner's passkey has approved it FinishOwnerUnbind has the signer drop the Owner and then cleans
 * up that person's rows. The seeded tests cover refusals on both steps and the exact content of
 * the filed approval. The last test runs against the signer, first with an approval it rejects,
 * then with a cleanup that fails and is finished by a second call. It checks that the signer's act
 * outlives a rolled-back cleanup, while the alarm waits for the commit.
 */
#include "core/access/owner_unbind.h"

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
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "signer/trust/owner_change_records.h"

namespace korvel::core {
namespace {

using auth::testing::SoftAuthenticator;

namespace owner_unbind_test {

// Owners seeded as rows: role bindings and Owner credentials, no signer.
class OwnerUnbindTest : public testing::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // The base SetUp may skip or fail fatally, which doesn't stop this function, so seeding is
    // held back here.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    a = SeedOwner(org, ka);
    b = SeedOwner(org, kb);
  }
  // Takes the org as an argument because one test needs an Owner in a second org. No passkey row
  // is made for k, and ka still approves below: ApproveOwner gets by with the owner_credentials
  // row.
  std::string SeedOwner(std::string_view of, const SoftAuthenticator& k) {
    std::string u = SeedUser(ParsedHome(of)).Text();
    Bind(ParsedOrg(of), ParsedPerson(u), "owner");
    Sql(fmt::format(
        "INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, bound_by) "
        "VALUES ('{}', '{}', '\\x{}', '\\x{}', 'first-owner')",
        of, u, HexEncode(k.credential_id()), HexEncode(k.CoseKey())));
    return u;
  }
  std::string Why(const Status& st) { return st ? "ok" : st.error().text(); }

  std::string org, a, b;
  SoftAuthenticator ka, kb;
};

// Each refusal of a removal request, then a request that files the
// approval the client re-hashes: the body, the person and their Owner
// credential ids at the subject's top level.
TEST_F(OwnerUnbindTest, ARemovalIsAskedOnlyOfAnotherOwner) {
  std::string viewer = SeedUser(ParsedHome(org)).Text();
  // A member of the org whose role isn't owner, so the refusal is about the role and not about an
  // unknown person.
  Bind(ParsedOrg(org), ParsedPerson(viewer), "viewer");
  // A second org with a single Owner; the first org has two, so its cases can't run into the
  // last-Owner rule.
  OrgID solo_org = SeedOrg();
  SoftAuthenticator ks;
  std::string solo = SeedOwner(solo_org, ks);
  // The actor is a in every row; role, org and target vary. The operator row gets the last-Owner
  // refusal and not the one about roles, so that rule holds for an operator too.
  struct Case {
    std::string role, of, user, want;
  } cases[] = {
      {"admin", org, b, "refused by policy: only an Owner removes an Owner (decision 206)"},
      {"owner", org, viewer, fmt::format("not found: {} isn't an Owner of {}", viewer, org)},
      {"operator", solo_org.Text(), solo,
       "refused by policy: the org's last Owner can't be removed (decision 206)"},
  };
  for (const Case& c : cases) {
    auto got = RequestOwnerUnbind(core, WithActorRole(ctx, c.role), ParsedOrg(c.of),
                                  ParsedPerson(c.user), "user:" + a);
    ASSERT_FALSE(got) << c.user;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // Both orgs are counted, since the last case asks in the second one.
  EXPECT_EQ(Count(fmt::format("FROM approvals WHERE org_id IN ('{}', '{}')", org, solo_org)), 0);

  auto p = RequestOwnerUnbind(core, WithActorRole(ctx, "owner"), ParsedOrg(org), ParsedPerson(b),
                              "user:" + a);
  ASSERT_TRUE(p) << p.error().text();
  const std::string& id = p->approval_id;
  EXPECT_EQ(p->by, "owner");
  // The first step excludes b, the Owner being removed, and not the person who asked: a may both
  // request and approve.
  EXPECT_EQ(p->next,
            (std::vector<std::string>{
                fmt::format("another Owner (not {}): korvel approval approve --org {} --id {} "
                            "--assertion <passkey assertion over the challenge>",
                            b, org, id),
                fmt::format("korvel owner unbind --org {} --approval {}", org, id)}));
  // The body is compared as literal text first, because the hash and the base64 below are taken
  // over these exact bytes and a changed field order or space would alter both.
  Bytes body = signer::OwnerUnbindBody(ParsedOrg(org), b);
  EXPECT_EQ(AsText(body),
            fmt::format(R"({{"pv":1,"op":"owner-unbind","org":"{}","user":"{}"}})", org, b));
  ASSERT_TRUE(p->approval);
  EXPECT_EQ(p->approval->hashes, std::vector<std::string>{protocol::BodyHash(body)});
  // Reads user, body and creds from the top level of the subject. creds is an array even with one
  // credential, here just the id of kb, and the ids are base64 like the body.
  EXPECT_EQ(Value(fmt::format("SELECT (subject->>'purpose') || ' ' || (subject->>'user') || ' ' "
                              "|| (subject->>'body') || ' ' || (subject->'creds')::text || ' ' "
                              "|| requested_by FROM approvals WHERE id = '{}'",
                              id)),
            fmt::format("owner-unbind {} {} [\"{}\"] user:{}", b, StdB64Encode(body),
                        StdB64Encode(kb.credential_id()), a));
}

// A finish that can't reach the signer's act: another purpose, a removal
// not yet approved, one already used, and an approved one the signer
// doesn't take (here: no signer at all) leave every row as it was.
TEST_F(OwnerUnbindTest, AFinishHandsOnlyAnApprovedRemovalToTheSigner) {
  auto p = RequestOwnerUnbind(core, ctx, ParsedOrg(org), ParsedPerson(b), "user:" + a);
  ASSERT_TRUE(p) << p.error().text();
  // A second request for the same removal is accepted while the first is still open; each has its
  // own id and challenge.
  auto approved = RequestOwnerUnbind(core, ctx, ParsedOrg(org), ParsedPerson(b), "user:" + a);
  ASSERT_TRUE(approved) << approved.error().text();
  ASSERT_TRUE(ApproveOwner(core, ctx, ParsedOrg(org), approved->approval_id, "user:" + a,
                           ka.Assert(*B64UrlDecode(approved->challenge))));
  auto other = RequestOwnerApproval(core, ctx, ParsedOrg(org), "user:" + a, "trust:rename", "",
                                    {ToBytes("doc")});
  ASSERT_TRUE(other);
  std::string used = NewID("apr");
  // Copies the open removal under a new id with state used. Purpose and body are the same as in
  // the original, so the refusal can come only from the state.
  Sql(fmt::format(
      "INSERT INTO approvals (id, org_id, kind, subject, requested_by, state) SELECT '{}', "
      "org_id, kind, subject, requested_by, 'used' FROM approvals WHERE id = '{}'",
      used, p->approval_id));
  // The first three are refused before the signer is called. The last one passes those checks and
  // fails at the signer client, and that failure too comes back as a pending approval error.
  struct Case {
    std::string id, want;
  } cases[] = {
      {other->approval.id,
       "refused by policy: approval " + other->approval.id + " isn't a pending Owner removal"},
      {used, "refused by policy: approval " + used + " isn't a pending Owner removal"},
      {p->approval_id,
       "pending approval: approval " + p->approval_id + " has no Owner assertion yet"},
      {approved->approval_id,
       "pending approval: core: the signer client isn't built in this build"},
  };
  // Taken after the requests and the approval, so that any lines they wrote don't count against
  // the finishes.
  int64_t audits = AuditLines(ParsedOrg(org));
  for (const Case& c : cases) {
    auto got = FinishOwnerUnbind(core, ctx, ParsedOrg(org), c.id, "user:" + a);
    ASSERT_FALSE(got.err) << c.id;
    EXPECT_EQ(got.err.error().text(), c.want);
  }
  EXPECT_EQ(AuditLines(ParsedOrg(org)), audits);
  EXPECT_EQ(BindingsOf(ParsedOrg(org), ParsedPerson(b)), "owner/direct");
  // The approval isn't used up when the signer can't be reached, so the same id can be finished
  // later.
  EXPECT_EQ(
      Value(fmt::format("SELECT state FROM approvals WHERE id = '{}'", approved->approval_id)),
      "approved");
}

using OwnerUnbindRealTest = testing::OwnerFixture;

// Removing the later of two Owners for real. Their own approval is
// refused by the signer; another Owner's is taken, and when control's
// cleanup then fails the same approval finishes it (the signer answers
// "already"): their Owner passkey, every session, their admin devices,
// the approvals they asked for or approved, their role and emergency key
// go, with one alarm for the key after the commit. The org then keeps its
// last Owner.
TEST_F(OwnerUnbindRealTest, AnotherOwnersApprovalRemovesAnOwnerAndItsCleanupCompletes) {
  std::string of = owner.PendingOrg();
  testing::BoundOwner a = owner.FirstOwner(of);
  testing::BoundOwner b = owner.LaterOwner(of, a);
  // Catches failures recorded inside the helpers, which return their values all the same.
  ASSERT_FALSE(HasFailure());
  OrgID elsewhere = SeedOrg();
  SeedSession(ParsedPerson(b.user), ParsedOrg(of));
  // A session in another org: the removal ends the person's sessions everywhere, which makes the
  // expected count 2.
  SeedSession(ParsedPerson(b.user), elsewhere);
  // A device still pending must be revoked as well, not just approved ones.
  AdminDevice(ParsedOrg(of), ParsedKey(owner.KnownKid()), ParsedPerson(b.user), "pending");
  std::vector<std::string> alarms;
  // Collects every alarm with its org, kind and text, so the test can check both how many were
  // sent and when.
  ports::testing::FakeIntegrations(core).Alarm = [&](const Context&, const std::optional<OrgID>& o,
                                                     std::string_view kind, std::string_view msg) {
    alarms.push_back(fmt::format("{} {} {}", o, kind, msg));
  };
  // The key is 64 hex digits, so 32 bytes.
  Sql(fmt::format(
      "INSERT INTO owner_emergency_keys (org_id, user_id, set_id, public_key, made_by) VALUES "
      "('{}', '{}', 'set-b', '\\x{}', 'user:{}')",
      of, b.user, std::string(64, 'a'), b.user));
  auto asked_by_b = RequestOwnerApproval(core, ctx, ParsedOrg(of), "user:" + b.user, "trust:rename",
                                         "", {ToBytes("x")});
  ASSERT_TRUE(asked_by_b);
  auto approved_by_b = RequestOwnerApproval(core, ctx, ParsedOrg(of), "user:" + a.user,
                                            "trust:rename", "", {ToBytes("y")});
  ASSERT_TRUE(approved_by_b);
  // The approval was asked by a and is handed in with a as actor; the signature is what ties it to
  // b. It must still be denied later, so the cleanup has to go by whose passkey approved and not
  // by the names on the request.
  ASSERT_TRUE(ApproveOwner(core, ctx, ParsedOrg(of), approved_by_b->approval.id, "user:" + a.user,
                           owner.Sign(b, approved_by_b->challenge)));
  Context as_owner = WithActorRole(ctx, "owner");

  auto own =
      RequestOwnerUnbind(core, as_owner, ParsedOrg(of), ParsedPerson(b.user), "user:" + a.user);
  ASSERT_TRUE(own) << own.error().text();
  // b approves their own removal. Control accepts this approval, and the refusal comes from the
  // signer at the finish.
  owner.Approve(of, b, *own);
  auto refused = FinishOwnerUnbind(core, ctx, ParsedOrg(of), own->approval_id, "user:" + a.user);
  ASSERT_FALSE(refused.err);
  // The signer's reason is wrapped in a pending approval error, so the text is searched and not
  // compared whole.
  EXPECT_TRUE(Is(refused.err.error(), kErrPendingApproval));
  EXPECT_NE(refused.err.error().text().find(
                "another Owner approves an Owner's removal, not the Owner themselves (decision "
                "206)"),
            std::string::npos)
      << refused.err.error().text();
  EXPECT_EQ(BindingsOf(ParsedOrg(of), ParsedPerson(b.user)), "owner/direct");
  auto owners = listOwners(core, ctx, ParsedOrg(of));
  ASSERT_TRUE(owners);
  EXPECT_EQ(owners->size(), 2u);

  // The refused approval isn't reused: a new request is filed and a signs that one.
  auto p =
      RequestOwnerUnbind(core, as_owner, ParsedOrg(of), ParsedPerson(b.user), "user:" + a.user);
  ASSERT_TRUE(p) << p.error().text();
  owner.Approve(of, a, *p);
  {
    // Fails the cleanup where it deletes b's role binding, after the signer has already removed
    // the Owner.
    testing::SqlFault fault(this, "BEFORE DELETE ON role_bindings",
                            fmt::format("OLD.user_id = '{}'", b.user));
    auto failed = FinishOwnerUnbind(core, ctx, ParsedOrg(of), p->approval_id, "user:" + a.user);
    ASSERT_FALSE(failed.err);
    EXPECT_NE(failed.err.error().text().find("cleanup fault"), std::string::npos)
        << failed.err.error().text();
    // The signer's result is reported even though the call failed: a's credential removed one
    // Owner. The cleanup counts stay at 0.
    EXPECT_EQ(failed.answer.removed_by, "owner:" + a.user);
    EXPECT_EQ(failed.answer.removed, 1);
    EXPECT_EQ(failed.answer.passkeys_deleted, 0) << "nothing of a rolled-back cleanup counts";
  }
  EXPECT_EQ(BindingsOf(ParsedOrg(of), ParsedPerson(b.user)), "owner/direct");
  // No alarm may go out for a key whose retirement was rolled back.
  EXPECT_TRUE(alarms.empty());

  auto done = FinishOwnerUnbind(core, ctx, ParsedOrg(of), p->approval_id, "user:" + a.user);
  ASSERT_TRUE(done.err) << done.err.error().text();
  // The signer has nothing left to remove, hence "already" and 0. The rest is this call's own
  // work: sessions in two orgs, the pending device plus one b already had, and three approvals,
  // namely b's own approval of the removal, the one b asked for and the one b signed.
  EXPECT_EQ(json::Marshal(done.answer),
            fmt::format(R"({{"user":"{}","removed_by":"already","removed":0,)"
                        R"("passkeys_deleted":1,"sessions_revoked":2,"devices_revoked":2,)"
                        R"("approvals_denied":3}})",
                        b.user));
  EXPECT_EQ(Count(fmt::format("FROM passkeys WHERE user_id = '{}'", b.user)), 0);
  EXPECT_EQ(Count(fmt::format("FROM sessions WHERE user_id = '{}' AND revoked_at IS NULL", b.user)),
            0);
  EXPECT_EQ(
      Count(fmt::format("FROM admin_devices WHERE user_id = '{}' AND status <> 'revoked'", b.user)),
      0);
  EXPECT_EQ(BindingsOf(ParsedOrg(of), ParsedPerson(b.user)), "");
  // All three are denied in the name of a, who finished the removal, even the two that a had asked
  // for.
  for (const std::string& id :
       {own->approval_id, asked_by_b->approval.id, approved_by_b->approval.id})
    EXPECT_EQ(
        Value(fmt::format("SELECT state || ' ' || decided_by FROM approvals WHERE id = '{}'", id)),
        "denied user:" + a.user)
        << id;
  // The approval that carries the removal also concerns b, but it ends as used and isn't swept up
  // with the denied ones.
  EXPECT_EQ(Value(fmt::format("SELECT state FROM approvals WHERE id = '{}'", p->approval_id)),
            "used");
  // The key row stays and names the approval that retired it.
  EXPECT_EQ(Value(fmt::format("SELECT retired_by FROM owner_emergency_keys WHERE set_id = 'set-b' "
                              "AND org_id = '{}'",
                              of)),
            "owner-unbind:" + p->approval_id);
  // Exactly one alarm after three finishes: the refused one and the rolled-back one sent none.
  EXPECT_EQ(alarms, std::vector<std::string>{fmt::format(
                        "{} owner-emergency-key user:{} removed Owner {}, which cancelled their "
                        "emergency key (set set-b)",
                        of, a.user, b.user)});
  // The id bound leaves out the owner lines written up to the org's latest anchor.approve. What
  // remains shows the order: the emergency key is retired before the unbind line is written.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(verb, ',' ORDER BY id) FROM audit WHERE org_id = "
                              "'{}' AND subject = '{}' AND verb LIKE 'owner.%' AND id > (SELECT "
                              "max(id) FROM audit WHERE verb = 'anchor.approve' AND org_id = '{}')",
                              of, b.user, of)),
            "owner.emergency-key.retire,owner.unbind");
  owners = listOwners(core, ctx, ParsedOrg(of));
  ASSERT_TRUE(owners);
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0].user_id, a.user);

  // With b gone the rule now protects a: the org that had two Owners refuses to lose its remaining
  // one, and the request is turned down before any approval is filed.
  auto last =
      RequestOwnerUnbind(core, as_owner, ParsedOrg(of), ParsedPerson(a.user), "user:" + a.user);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(),
            "refused by policy: the org's last Owner can't be removed (decision 206)");
}

}  // namespace owner_unbind_test
}  // namespace
}  // namespace korvel::core
