#include "core/stepup/stepup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/random.h"
#include "core/core.h"
#include "core/errors.h"
#include "core/stepup/test_sso_fixture.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::PeopleFixture;
using testing::SSOFixture;
namespace db = store::db;

class StepUpRowsTest : public PeopleFixture {
 protected:
  void Ticket(const std::string& id, std::string_view verb, Time expires) {
    ASSERT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      return db::Do(ctx, tx, db::InsertStepUpTicket,
                    {.id = id,
                     .nonce = RandomBytes(32),
                     .session_id = std::string(64, 'a'),
                     .kid = "kid-1",
                     .org_id = "org_x",
                     .verb = std::string(verb),
                     .args_hash = "h",
                     .expires_at = expires});
    }));
  }
  // A batch's item, open and done rows, all running until `until`.
  void BatchRows(const std::string& ticket, Time until) {
    std::string u = TS(until);
    Sql(fmt::format(
        "INSERT INTO stepup_batch_items (ticket, idx, verb, args_hash, run_until) VALUES "
        "('{0}', 1, 'device rm', 'h1', '{1}'), ('{0}', 2, 'device rm', 'h2', '{1}');"
        "INSERT INTO stepup_batch_open (ticket, session_id, kid, org_id, run_until) VALUES "
        "('{0}', 'sid', 'kid-1', 'org_x', '{1}');"
        "INSERT INTO stepup_batch_done (ticket, idx, run_until) VALUES ('{0}', 1, '{1}')",
        ticket, u));
  }
  int64_t Rows(const std::string& ticket) {
    return Count(fmt::format("FROM stepup_tickets WHERE id = '{}'", ticket)) +
           Count(fmt::format("FROM stepup_batch_items WHERE ticket = '{}'", ticket)) +
           Count(fmt::format("FROM stepup_batch_open WHERE ticket = '{}'", ticket)) +
           Count(fmt::format("FROM stepup_batch_done WHERE ticket = '{}'", ticket));
  }
};

TEST_F(StepUpRowsTest, PurgeDropsWhatExpiredBeforeNow) {
  Ticket("stu_old", "device rm", now - 1us);
  Ticket("stu_now", "device rm", now);  // expires now: not before now, kept
  Ticket("stu_batch_old", "batch", now - 1s);
  BatchRows("stu_batch_old", now - 1us);
  BatchRows("stu_batch_now", now);
  ASSERT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) { return purgeStepUps(core, ctx, tx); }));
  EXPECT_EQ(Rows("stu_old"), 0);
  EXPECT_EQ(Rows("stu_now"), 1);
  EXPECT_EQ(Rows("stu_batch_old"), 0);
  EXPECT_EQ(Rows("stu_batch_now"), 4);  // two items, open, one done
}

TEST_F(StepUpRowsTest, VoidBatchTakesEveryRowOfThatBatchOnly) {
  Ticket("stu_b1", "batch", now + 60s);
  BatchRows("stu_b1", now + 300s);
  Ticket("stu_b2", "batch", now + 60s);
  BatchRows("stu_b2", now + 300s);
  Ticket("stu_single", "device rm", now + 60s);
  ASSERT_EQ(Rows("stu_b1"), 5);
  for (const char* id : {"stu_b1", "stu_single"})
    ASSERT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) { return voidBatch(ctx, tx, id); }));
  EXPECT_EQ(Rows("stu_b1"), 0);
  EXPECT_EQ(Rows("stu_b2"), 5);
  EXPECT_EQ(Rows("stu_single"), 1);  // not a batch's ticket
}

TEST_F(StepUpRowsTest, OwnerOfCountsADirectOwnerBindingOnly) {
  std::string org = SeedOrg();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> bindings;  // role, source
    bool want;
  } cases[] = {
      {"direct owner", {{"admin", "direct"}, {"owner", "direct"}}, true},
      {"owner by a rule", {{"owner", "oidc-rule:r1"}}, false},
      {"direct admin", {{"admin", "direct"}}, false},
      {"no binding", {}, false},
  };
  for (const Case& c : cases) {
    std::string user = SeedUser(org);
    for (auto [role, source] : c.bindings) Bind(org, user, role, source);
    Result<bool> got = ownerOf(core, ctx, org, user);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

class StepUpSSOTest : public SSOFixture {
 protected:
  void SetUp() override {
    SSOFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    TrustRule(org, "r1", "staff", "viewer");
    user = SeedUser(org);
  }
  Result<StepUpSSO> Check(std::string_view token, std::string_view sess_sub = "") {
    return stepUpSSO(core, ctx, org, org, user, "admin", token, sess_sub.empty() ? "" : idp.base(),
                     sess_sub);
  }
  std::string Text(const Result<StepUpSSO>& r) { return r ? "" : r.error().text(); }
  std::vector<std::string> RuleBindings() {
    std::string v = Value(fmt::format(
        "SELECT coalesce(string_agg(role || '/' || source, ',' ORDER BY role), '') FROM "
        "role_bindings WHERE org_id = '{}' AND user_id = '{}' AND source <> 'direct'",
        org, user));
    if (v.empty()) return {};
    return {v};
  }
  std::string org, user;
};

TEST_F(StepUpSSOTest, WithoutLinkedIdentitiesOnlyDirectRolesCount) {
  Bind(org, user, "admin");
  Bind(org, user, "viewer", "oidc-rule:r1");
  // The token isn't looked at: it would not verify.
  for (std::string_view token : {"", "not-a-token"}) {
    Result<StepUpSSO> r = Check(token);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Roles, std::vector<std::string>{"admin"});
    EXPECT_TRUE(r->Rules.empty());
  }
}

TEST_F(StepUpSSOTest, ADirectOwnerNeedsNoToken) {
  Link(user, "u1");
  Bind(org, user, "owner");
  Result<StepUpSSO> r = Check("");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Roles, std::vector<std::string>{"owner"});
}

TEST_F(StepUpSSOTest, Refusals) {
  Link(user, "u1");
  Link(user, "u2");
  Bind(org, user, "admin");
  EXPECT_EQ(Text(Check("")),
            "refused by policy: step-up: this person signs in with SSO, so each step-up carries a "
            "fresh access token from their organization (decision 202)");
  EXPECT_EQ(Text(Check(Token("someone-else"))),
            "refused by policy: step-up SSO: the token is for another identity than this person's");
  EXPECT_EQ(Text(Check(Token("u2"), "u1")),
            "refused by policy: step-up SSO: the token is for another of this person's identities "
            "than the one the session signed in with");
  Result<StepUpSSO> bad = Check("not-a-token");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrRefused));
  EXPECT_TRUE(bad.error().text().starts_with("refused by policy: step-up SSO: ")) << Text(bad);
  // An expired token is refused too.
  std::string token = Token("u1");
  now += 1h;
  EXPECT_TRUE(Text(Check(token, "u1")).starts_with("refused by policy: step-up SSO: "));
}

TEST_F(StepUpSSOTest, AFreshTokenResyncsTheRuleRoles) {
  Link(user, "u1");
  Bind(org, user, "admin");
  Result<StepUpSSO> r = Check(Token("u1"), "u1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Roles, (std::vector<std::string>{"admin", "viewer"}));
  ASSERT_EQ(r->Rules.size(), 1u);
  EXPECT_EQ(r->Rules[0].id, "r1");
  EXPECT_EQ(RuleBindings(), std::vector<std::string>{"viewer/oidc-rule:r1"});

  // A token the org's rules no longer give a role: the step-up passes and
  // the rule's role is gone.
  Result<StepUpSSO> dropped = Check(Token("u1", R"(["elsewhere"])"), "u1");
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_EQ(dropped->Roles, std::vector<std::string>{"admin"});
  EXPECT_TRUE(dropped->Rules.empty());
  EXPECT_TRUE(RuleBindings().empty());
}

}  // namespace
}  // namespace korvel::core
