#include "core/access/owner_bind.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "auth/passkey.h"
#include "base/org_status.h"
#include "base/test_ids.h"
#include "core/access/owner_approval.h"
#include "core/entry/test_owner_fixture.h"
#include "core/entry/test_signup_fixture.h"
#include "core/org/create.h"
#include "core/org/test_org_signer.h"
#include "core/service/errors.h"
#include "store/db/signin.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::InviteRow;
using testing::Joiner;

class OwnerBindTest : public testing::SignupFixture {
 protected:
  // An Owner's sign-up into of with an invite by the operator.
  Answered<SignupResp> OwnerSignup(const std::string& of, Joiner& j) {
    std::string code = Invite({.role = "owner", .created_by = "operator:local"}, of);
    std::string saved = org;
    org = of;  // the request names the invite's org
    SignupReq r = Req(j, code);
    org = saved;
    Register(j, r);
    return Run(j, r);
  }
  bool PendingBindOf(const std::string& of, const std::string& user) {
    return testing::PendingOwnerBindIn(core, ctx, ParsedOrg(of), ParsedPerson(user));
  }
  // A first Owner's credential for a person seeded in the fixture's org.
  std::string SeedFirstOwner() {
    std::string first = SeedUser(ParsedHome(org)).Text();
    Sql(
        fmt::format("INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, "
                    "bound_by) VALUES ('{}', '{}', '\\x01', '\\x02', 'first-owner')",
                    org, first));
    return first;
  }
};

// A first binding that can't reach the signer takes back the Owner role
// the sign-up bound, with its own audit line; the sign-up itself stays.
TEST_F(OwnerBindTest, AFailedFirstBindTakesTheOwnerBack) {
  Joiner j = NewJoiner();
  auto got = OwnerSignup(org, j);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.err.error().text(),
            "refused by policy: the org's first Owner wasn't bound: core: the signer client isn't "
            "built in this build");
  const std::string& user = got.answer.user;
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(Count(fmt::format("FROM users WHERE id = '{}'", user)), 1) << "the sign-up stays";
  EXPECT_EQ(Count(fmt::format("FROM role_bindings WHERE user_id = '{}'", user)), 0);
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || '|' || subject || '|' || (detail->>'error')"),
            "owner.bind.refused|" + user + "|core: the signer client isn't built in this build");
  EXPECT_TRUE(got.answer.session.empty()) << "an Owner gets no session";
}

// With an Owner already bound, a new Owner's binding is filed for another
// Owner's approval: no Owner role yet, and the answer carries "pending".
TEST_F(OwnerBindTest, ALaterOwnerWaitsForApproval) {
  std::string first = SeedFirstOwner();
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
  EXPECT_EQ(p.next, (std::vector<std::string>{
                        "an existing Owner: korvel approval approve --org " + org + " --id " +
                            p.approval_id + " --assertion <passkey assertion over the challenge>",
                        "korvel owner bind --org " + org + " --approval " + p.approval_id}));
  EXPECT_EQ(Count(fmt::format("FROM role_bindings WHERE user_id = '{}'", a.user)), 0);
  EXPECT_TRUE(PendingBindOf(org, a.user)) << "the sign-in sees the waiting bind";
  EXPECT_TRUE(a.session.empty());
  EXPECT_NE(json::Marshal(a).find("\"pending\":{"), std::string::npos);
}

class OwnerBindSignerTest : public testing::SignupFixture {
 protected:
  void SetUp() override {
    SignupFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
  }
  void TearDown() override {
    live_signer.TearDown();
    SignupFixture::TearDown();
  }

  testing::SignerPart live_signer{*this, core};
};

// A new org's first Owner is bound by the real signer at once: the org is
// activated, the sign-up device approved, and no session is opened; the
// next Owner of that org waits for the first one's approval.
TEST_F(OwnerBindSignerTest, TheFirstOwnerIsBoundAndTheNextWaits) {
  auto made = CreateOrg(
      core, ctx,
      CreateOrgReq{
          .handle = fmt::format("own{}", Serial()), .Actor = "operator:local", .Pending = true});
  ASSERT_TRUE(made) << made.error().text();
  std::string of = made->id;
  ASSERT_EQ(made->status, OrgStatus::kPending);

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
  EXPECT_EQ(*a.owner, (signer::BindOwnerResp{
                          .user = a.user, .admin_kid = j.dev.kid, .bound_by = "first-owner"}));
  EXPECT_EQ(a.admin_device, j.dev.kid);
  EXPECT_EQ(a.admin_device_state, AdminDeviceStatus::kApproved);
  EXPECT_FALSE(a.pending);
  EXPECT_TRUE(a.session.empty()) << "an Owner gets no session at sign-up";
  EXPECT_EQ(Count(fmt::format("FROM sessions WHERE user_id = '{}'", a.user)), 0);
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", of)), "active");
  EXPECT_EQ(Value(fmt::format(
                "SELECT status || '|' || approved_by FROM admin_devices WHERE org_id = '{}' AND "
                "kid = '{}'",
                of, j.dev.kid)),
            "approved|first-owner");
  EXPECT_EQ(Value(fmt::format("SELECT role FROM role_bindings WHERE user_id = '{}'", a.user)),
            "owner");
  auto owners = listOwners(core, ctx, ParsedOrg(of));
  ASSERT_TRUE(owners) << owners.error().text();
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0].user_id, a.user);
  EXPECT_EQ((*owners)[0].credential_id, j.authn->credential_id());
  std::string verbs = Value(
      fmt::format("SELECT string_agg(verb, ',' ORDER BY id) FROM audit WHERE org_id = '{}'", of));
  EXPECT_NE(verbs.find("user.signup,org.activate,owner.bind"), std::string::npos) << verbs;

  Joiner k = NewJoiner("EdDSA", "ed25519");
  std::string code2 = Invite({.role = "owner", .created_by = "operator:local"}, of);
  SignupReq r2 = Req(k, code2);
  org = saved;
  Register(k, r2);
  auto later = Run(k, r2);
  ASSERT_TRUE(later.err) << later.err.error().text();
  ASSERT_TRUE(later.answer.pending);
  EXPECT_FALSE(later.answer.owner);
  EXPECT_EQ(Count(fmt::format("FROM role_bindings WHERE user_id = '{}'", later.answer.user)), 0);
  auto still = listOwners(core, ctx, ParsedOrg(of));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->size(), 1u) << "bound only once another Owner approves";
}

// The sign-up bound the Owner role while the org had no Owner, and another
// person's first binding landed before this one's: the role goes before the
// binding is filed, so nobody holds Owner rank without an Owner credential.
TEST_F(OwnerBindTest, ARoleBoundBeforeAnotherOwnerLandedIsDropped) {
  std::string first = SeedFirstOwner();
  std::string late = SeedUser(ParsedHome(org)).Text();
  Bind(ParsedOrg(org), ParsedPerson(late), "owner");
  auth::testing::SoftAuthenticator key;
  auth::Credential cred{.ID = key.credential_id(), .PublicKey = key.CoseKey()};
  auto got = requestOwnerBind(core, ctx, ParsedOrg(org), ParsedPerson(late), cred,
                              ParsedKey(NewKey()), "user:" + late);
  ASSERT_TRUE(got.err) << got.err.error().text();
  ASSERT_TRUE(got.answer.pending);
  EXPECT_FALSE(got.answer.owner);
  EXPECT_EQ(BindingsOf(ParsedOrg(org), ParsedPerson(late)), "");
  EXPECT_TRUE(PendingBindOf(org, late));
}

// A finish before anything can be handed to the signer: each refusal
// names the approval, and none reaches the (absent) signer.
TEST_F(OwnerBindTest, AFinishRefusesWhatIsNoApprovedOwnerBinding) {
  std::string first = SeedFirstOwner();
  Joiner j = NewJoiner();
  auto later = OwnerSignup(org, j);
  ASSERT_TRUE(later.answer.pending);
  std::string waiting = later.answer.pending->approval_id;
  auto other = RequestOwnerApproval(core, ctx, ParsedOrg(org), "user:" + first, "trust:rename", "",
                                    {ToBytes("doc")});
  ASSERT_TRUE(other) << other.error().text();
  std::string used = NewID("apr");
  Sql(fmt::format(
      "INSERT INTO approvals (id, org_id, kind, subject, requested_by, state) SELECT '{}', "
      "org_id, kind, subject, requested_by, 'used' FROM approvals WHERE id = '{}'",
      used, waiting));
  struct Case {
    std::string id, want;
  } cases[] = {
      {waiting, "pending approval: approval " + waiting + " has no Owner assertion yet"},
      {other->approval.id,
       "refused by policy: approval " + other->approval.id + " isn't a pending Owner binding"},
      {used, "refused by policy: approval " + used + " isn't a pending Owner binding"},
  };
  for (const Case& c : cases) {
    auto got = FinishOwnerBind(core, ctx, ParsedOrg(org), c.id, "user:" + first);
    ASSERT_FALSE(got.err) << c.id;
    EXPECT_EQ(got.err.error().text(), c.want);
  }
  auto missing = FinishOwnerBind(core, ctx, ParsedOrg(org), "apr_missing", "user:" + first);
  ASSERT_FALSE(missing.err);
  EXPECT_TRUE(Is(missing.err.error(), store::kErrNoRows)) << missing.err.error().text();
  EXPECT_EQ(Count(fmt::format("FROM role_bindings WHERE user_id = '{}'", later.answer.user)), 0);
}

using OwnerBindRealTest = testing::OwnerFixture;

// The signer binds the first Owner, but its answer never arrives: the
// re-read Owner credentials show the binding went through, and the sign-up
// completes as the first Owner's.
TEST_F(OwnerBindRealTest, ALostAnswerStillBindsTheFirstOwner) {
  std::string of = owner.PendingOrg();
  testing::LossyProxy proxy(owner.live_signer.h->config.socket,
                            owner.live_signer.h->dir + "/lossy.sock");
  ASSERT_TRUE(proxy.ok());
  proxy.drop = true;
  core.Signer = std::make_shared<const signer::Client>(proxy.Client());
  Joiner j = NewJoiner();
  auto got = owner.OwnerSignup(of, j);
  ASSERT_TRUE(got.err) << got.err.error().text();
  EXPECT_EQ(proxy.connections.load(), 1) << "one call, no repeat";
  EXPECT_EQ(proxy.dropped.load(), 1);
  ASSERT_TRUE(got.answer.owner);
  EXPECT_EQ(*got.answer.owner,
            (signer::BindOwnerResp{
                .user = got.answer.user, .admin_kid = j.dev.kid, .bound_by = "first-owner"}));
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", of)), "active");
  EXPECT_EQ(Value(fmt::format("SELECT status || '|' || approved_by FROM admin_devices WHERE "
                              "org_id = '{}' AND kid = '{}'",
                              of, j.dev.kid)),
            "approved|first-owner");
  EXPECT_EQ(BindingsOf(ParsedOrg(of), ParsedPerson(got.answer.user)), "owner/direct");
  EXPECT_EQ(
      Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'owner.bind.refused'", of)), 0);
}

// Two people invited as Owner sign up at once into a new org: whichever
// way the race goes (the loser's sign-up sees the winner's credential, or
// the signer refuses the loser's unapproved binding), one is the first
// Owner and the other holds no Owner role and a binding waiting for them.
TEST_F(OwnerBindRealTest, TwoFirstOwnersRacingEndWithOneOwnerAndOneWaiting) {
  for (int round = 0; round < 3; ++round) {
    std::string of = owner.PendingOrg();
    Joiner a = NewJoiner(), b = NewJoiner("EdDSA", "ed25519");
    // The fixture's SQL connection serves one thread: the invites are
    // made first, only the sign-ups race.
    SignupReq qa = owner.OwnerRequest(of, a), qb = owner.OwnerRequest(of, b);
    std::barrier go(2);
    Answered<SignupResp> ra, rb;
    std::thread ta([&] {
      go.arrive_and_wait();
      ra = Run(a, qa);
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      rb = Run(b, qb);
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra.err) << round << ": " << ra.err.error().text();
    ASSERT_TRUE(rb.err) << round << ": " << rb.err.error().text();
    const SignupResp& won = ra.answer.owner ? ra.answer : rb.answer;
    const SignupResp& lost = ra.answer.owner ? rb.answer : ra.answer;
    ASSERT_TRUE(won.owner) << round;
    EXPECT_EQ(won.owner->bound_by, "first-owner");
    EXPECT_FALSE(lost.owner) << round;
    ASSERT_TRUE(lost.pending) << round;
    auto owners = listOwners(core, ctx, ParsedOrg(of));
    ASSERT_TRUE(owners) << owners.error().text();
    ASSERT_EQ(owners->size(), 1u) << round;
    EXPECT_EQ((*owners)[0].user_id, won.user);
    EXPECT_EQ(BindingsOf(ParsedOrg(of), ParsedPerson(won.user)), "owner/direct");
    EXPECT_EQ(BindingsOf(ParsedOrg(of), ParsedPerson(lost.user)), "") << round;
    EXPECT_TRUE(testing::PendingOwnerBindIn(core, ctx, ParsedOrg(of), ParsedPerson(lost.user)))
        << round;
    EXPECT_EQ(
        Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'owner.bind.refused'", of)),
        0);
  }
}

// A later Owner's binding, approved by the first Owner and finished: the
// signer names the approver, the person gets the role and an approved
// sign-up device, loses their SSO links, and the approval is spent.
TEST_F(OwnerBindRealTest, AnApprovedLaterBindingFinishesOnce) {
  std::string of = owner.PendingOrg();
  testing::BoundOwner first = owner.FirstOwner(of);
  Joiner j = NewJoiner();
  auto got = owner.OwnerSignup(of, j);
  ASSERT_TRUE(got.err) << got.err.error().text();
  ASSERT_TRUE(got.answer.pending);
  const std::string user = got.answer.user;
  const std::string id = got.answer.pending->approval_id;
  Sql(
      fmt::format("INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{0}', "
                  "'https://idp.one', 's1'), ('{0}', 'https://idp.two', 's2')",
                  user));

  auto early = FinishOwnerBind(core, ctx, ParsedOrg(of), id, "user:" + first.user);
  ASSERT_FALSE(early.err);
  EXPECT_TRUE(Is(early.err.error(), kErrPendingApproval)) << early.err.error().text();

  Status ok = ApproveOwner(core, ctx, ParsedOrg(of), id, "user:" + first.user,
                           owner.Sign(first, got.answer.pending->challenge));
  ASSERT_TRUE(ok) << ok.error().text();
  auto done = FinishOwnerBind(core, ctx, ParsedOrg(of), id, "user:" + first.user);
  ASSERT_TRUE(done.err) << done.err.error().text();
  EXPECT_EQ(done.answer,
            (signer::BindOwnerResp{
                .user = user, .admin_kid = j.dev.kid, .bound_by = "owner:" + first.user}));
  EXPECT_EQ(BindingsOf(ParsedOrg(of), ParsedPerson(user)), "owner/direct");
  EXPECT_EQ(Value(fmt::format("SELECT status || '|' || approved_by FROM admin_devices WHERE "
                              "org_id = '{}' AND kid = '{}'",
                              of, j.dev.kid)),
            "approved|owner-bind:" + id);
  EXPECT_EQ(Value(fmt::format("SELECT state FROM approvals WHERE id = '{}'", id)), "used");
  EXPECT_EQ(Count(fmt::format("FROM user_identities WHERE user_id = '{}'", user)), 0);
  EXPECT_EQ(
      LastAudit(ParsedOrg(of), "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
      fmt::format("user:{} owner.bind {} {{\"by\": \"owner:{}\", \"approval\": \"{}\", "
                  "\"admin_device\": \"{}\", \"sso_links_cleared\": 2}}",
                  first.user, user, first.user, id, j.dev.kid));
  auto owners = listOwners(core, ctx, ParsedOrg(of));
  ASSERT_TRUE(owners);
  EXPECT_EQ(owners->size(), 2u);

  auto again = FinishOwnerBind(core, ctx, ParsedOrg(of), id, "user:" + first.user);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.err.error().text(),
            "refused by policy: approval " + id + " isn't a pending Owner binding");
}

// The signer refuses a first binding made too late after the org's anchor
// key: the sign-up's Owner role is taken back with an audit line carrying
// the signer's text, and the org stays pending.
TEST_F(OwnerBindRealTest, AFirstBindingTheSignerRefusesTakesTheRoleBack) {
  std::string of = owner.PendingOrg();
  Sql(
      fmt::format("UPDATE signer_keys SET created_at = now() - interval '16 minutes' WHERE "
                  "org_id = '{}' AND class = 'anchor'",
                  of));
  Joiner j = NewJoiner();
  auto got = owner.OwnerSignup(of, j);
  ASSERT_FALSE(got.err);
  const std::string& text = got.err.error().text();
  const std::string refusal = "refused by policy: the org's first Owner wasn't bound: ";
  EXPECT_TRUE(text.starts_with(refusal + "signer BindOwner: ")) << text;
  EXPECT_NE(text.find("(decision 210)"), std::string::npos) << text;
  EXPECT_FALSE(got.answer.owner);
  EXPECT_FALSE(got.answer.pending);
  EXPECT_EQ(BindingsOf(ParsedOrg(of), ParsedPerson(got.answer.user)), "");
  EXPECT_EQ(LastAudit(ParsedOrg(of), "verb || '|' || subject || '|' || (detail->>'error')"),
            "owner.bind.refused|" + got.answer.user + "|" + text.substr(refusal.size()));
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", of)), "pending");
}

}  // namespace
}  // namespace korvel::core
