/*
 * Runs Owner sign-ups end to end through the sign-up fixture and checks both the returned answer
 * and the rows left behind. The first fixture class has no signer client, so it covers the failed
 * first binding and the binding that is merely filed; the second adds a signer and covers a
 * binding that completes. The fixture's org member decides which org a request is built for, so a
 * sign-up into another org swaps that member while the request is made and puts it back later.
 */
#include "core/access/owner_bind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/org/create.h"
#include "core/org/test_org_signer.h"
#include "core/people/test_signup_fixture.h"
#include "store/db/core_signin.h"

namespace korvel::core {
namespace {

using testing::InviteRow;
using testing::Joiner;

// Without a signer client a first binding fails at the signer, while a later one still succeeds,
// since filing an approval needs no signer call.
class OwnerBindTest : public testing::SignupFixture {
 protected:
  // An Owner's sign-up into of with an invite by the operator.
  Answered<SignupResp> OwnerSignup(const std::string& of, Joiner& j) {
    // The invite takes its org as an argument; the request takes it from the fixture's member,
    // hence the swap that follows.
    std::string code = Invite({.role = "owner", .created_by = "operator:local"}, of);
    std::string saved = org;
    org = of;  // the request names the invite's org
    SignupReq r = Req(j, code);
    // The request already carries its org, so the member can go back before the passkey is
    // registered and the sign-up runs.
    org = saved;
    Register(j, r);
    return Run(j, r);
  }
  // Stays false when the transaction fails, but the expectation then records that failure as well.
  bool PendingBindOf(const std::string& of, const std::string& user) {
    bool pending = false;
    EXPECT_TRUE(core.DB->InOrg(ctx, of, [&](store::Tx& tx) -> Status {
      pending = KORVEL_TRY(
          store::db::Do(ctx, tx, store::db::PendingOwnerBind, {.org_id = of, .user_id = user}));
      return Ok();
    }));
    return pending;
  }
};

// A first binding that can't reach the signer takes back the Owner role
// the sign-up bound, with its own audit line; the sign-up itself stays.
TEST_F(OwnerBindTest, AFailedFirstBindTakesTheOwnerBack) {
  Joiner j = NewJoiner();
  auto got = OwnerSignup(org, j);
  // err is true on success, so this asserts a failure; the answer beside it is still filled and is
  // read below.
  ASSERT_FALSE(got.err);
  // The refusal wraps its cause, while the audit row checked further down holds the cause alone.
  EXPECT_EQ(got.err.error().text(),
            "refused by policy: the org's first Owner wasn't bound: core: the signer client isn't "
            "in this build yet");
  const std::string& user = got.answer.user;
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(Count(fmt::format("FROM users WHERE id = '{}'", user)), 1) << "the sign-up stays";
  EXPECT_EQ(Count(fmt::format("FROM role_bindings WHERE user_id = '{}'", user)), 0);
  // Verb, subject and error are joined with '|' so that one comparison covers all three columns of
  // the newest audit row.
  EXPECT_EQ(LastAudit(org, "verb || '|' || subject || '|' || (detail->>'error')"),
            "owner.bind.refused|" + user + "|core: the signer client isn't in this build yet");
  EXPECT_TRUE(got.answer.session.empty()) << "an Owner gets no session";
}

// With an Owner already bound, a new Owner's binding is filed for another
// Owner's approval: no Owner role yet, and the answer carries "pending".
TEST_F(OwnerBindTest, ALaterOwnerWaitsForApproval) {
  std::string first = SeedUser(org);
  // One credential row written straight into the table is enough for the next binding to count as
  // a later Owner's.
  Sql(
      fmt::format("INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, "
                  "bound_by) VALUES ('{}', '{}', '\\x01', '\\x02', 'first-owner')",
                  org, first));
  Joiner j = NewJoiner();
  auto got = OwnerSignup(org, j);
  ASSERT_TRUE(got.err) << got.err.error().text();
  const SignupResp& a = got.answer;
  ASSERT_TRUE(a.pending);
  EXPECT_FALSE(a.owner);
  const PendingBind& p = *a.pending;
  EXPECT_TRUE(p.approval_id.starts_with("apr_"));
  EXPECT_EQ(p.by, "owner");
  ASSERT_TRUE(p.approval);
  EXPECT_EQ(p.approval->kind, "anchor-use");
  EXPECT_EQ(p.approval->hashes.size(), 1u);
  EXPECT_FALSE(p.challenge.empty());
  // The approval id is generated in the run, so the expected commands are built from the answer's
  // own id.
  EXPECT_EQ(p.next, (std::vector<std::string>{
                        "an existing Owner: korvel approval approve --org " + org + " --id " +
                            p.approval_id + " --assertion <passkey assertion over the challenge>",
                        "korvel owner bind --org " + org + " --approval " + p.approval_id}));
  EXPECT_EQ(Count(fmt::format("FROM role_bindings WHERE user_id = '{}'", a.user)), 0);
  EXPECT_TRUE(PendingBindOf(org, a.user)) << "the sign-in sees the waiting bind";
  EXPECT_TRUE(a.session.empty());
  EXPECT_NE(json::Marshal(a).find("\"pending\":{"), std::string::npos);
}

class OwnerBindSignerTest : public testing::WithSigner<testing::SignupFixture> {};

// A new org's first Owner is bound by the real signer at once: the org is
// activated, the sign-up device approved, and no session is opened; the
// next Owner of that org waits for the first one's approval.
TEST_F(OwnerBindSignerTest, TheFirstOwnerIsBoundAndTheNextWaits) {
  // The org starts as pending so that the later check for "active" proves the binding activated
  // it.
  auto made = CreateOrg(
      core, ctx,
      CreateOrgReq{
          .handle = fmt::format("own{}", Serial()), .Actor = "operator:local", .Pending = true});
  ASSERT_TRUE(made) << made.error().text();
  std::string of = made->id;
  ASSERT_EQ(made->status, "pending");

  Joiner j = NewJoiner();
  std::string code = Invite({.role = "owner", .created_by = "operator:local"}, of);
  std::string saved = org;
  org = of;
  SignupReq r = Req(j, code);
  Register(j, r);
  auto got = Run(j, r);
  ASSERT_TRUE(got.err) << got.err.error().text();
  const SignupResp& a = got.answer;
  ASSERT_TRUE(a.owner);
  // The whole record is compared, so a field not named here must hold its default value.
  EXPECT_EQ(*a.owner, (signer::BindOwnerResp{
                          .user = a.user, .admin_kid = j.dev.kid, .bound_by = "first-owner"}));
  EXPECT_EQ(a.admin_device, j.dev.kid);
  EXPECT_EQ(a.admin_device_state, "approved");
  EXPECT_FALSE(a.pending);
  EXPECT_TRUE(a.session.empty()) << "an Owner gets no session at sign-up";
  EXPECT_EQ(Count(fmt::format("FROM sessions WHERE user_id = '{}'", a.user)), 0);
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", of)), "active");
  // The approver recorded on the device is the same "first-owner" marker that the signer's answer
  // gives in bound_by.
  EXPECT_EQ(Value(fmt::format(
                "SELECT status || '|' || approved_by FROM admin_devices WHERE org_id = '{}' AND "
                "kid = '{}'",
                of, j.dev.kid)),
            "approved|first-owner");
  EXPECT_EQ(Value(fmt::format("SELECT role FROM role_bindings WHERE user_id = '{}'", a.user)),
            "owner");
  auto owners = listOwners(core, ctx, of);
  ASSERT_TRUE(owners) << owners.error().text();
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0].user_id, a.user);
  EXPECT_EQ((*owners)[0].credential_id, j.authn->credential_id());
  std::string verbs = Value(
      fmt::format("SELECT string_agg(verb, ',' ORDER BY id) FROM audit WHERE org_id = '{}'", of));
  // The verbs are joined in id order, so this needs the three to be adjacent and in this sequence;
  // other verbs may come before or after.
  EXPECT_NE(verbs.find("user.signup,org.activate,owner.bind"), std::string::npos) << verbs;

  Joiner k = NewJoiner("EdDSA", "ed25519");
  std::string code2 = Invite({.role = "owner", .created_by = "operator:local"}, of);
  SignupReq r2 = Req(k, code2);
  // r2 was built while the member still named the new org, so restoring it here doesn't change
  // where the second Owner signs up.
  org = saved;
  Register(k, r2);
  auto later = Run(k, r2);
  ASSERT_TRUE(later.err) << later.err.error().text();
  ASSERT_TRUE(later.answer.pending);
  EXPECT_FALSE(later.answer.owner);
  EXPECT_EQ(Count(fmt::format("FROM role_bindings WHERE user_id = '{}'", later.answer.user)), 0);
  auto still = listOwners(core, ctx, of);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->size(), 1u) << "bound only once another Owner approves";
}

}  // namespace
}  // namespace korvel::core
