// The retire request and the purge's key step: the paths the database alone
// decides, then against the real signer on the suite's database.
#include "core/org/orgretire.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/org/create.h"
#include "core/org/test_org_fixture.h"
#include "core/org/test_org_signer.h"
#include "protocol/envelope.h"
#include "signer/testing/harness.h"

namespace korvel::core {
namespace {

class OrgRetireTest : public testing::OrgFixture {
 protected:
  void SetRetire(const std::string& org, std::string_view state) {
    Sql(fmt::format(
        "INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, requested_at) "
        "VALUES ('{0}', 'odl_{0}', 'operator', 'proof-{0}', '{1}', now()) "
        "ON CONFLICT (org_id) DO UPDATE SET state = EXCLUDED.state",
        org, state));
  }
  // An approval row for org with the given purpose, op, deletion and state.
  std::string SeedApproval(const std::string& org, std::string_view purpose, std::string_view op,
                           std::string_view deletion, std::string_view state) {
    std::string id = fmt::format("apr_{}", Serial());
    Sql(fmt::format(
        "INSERT INTO approvals (id, org_id, kind, subject, requested_by, state, expires_at) "
        "VALUES ('{0}', '{1}', 'anchor-use', '{{\"purpose\":\"{2}\",\"approval\":{{\"id\":"
        "\"{0}\"}},\"detail\":{{\"deletion\":\"{3}\",\"op\":\"{4}\",\"body\":\"e30=\"}}}}', "
        "'user:u1', '{5}', now() + interval '1 hour')",
        id, org, purpose, deletion, op, state));
    return id;
  }
};

// The approval must be an unused Owner approval of this op for this
// deletion; one that fits but isn't approved yet is pending.
TEST_F(OrgRetireTest, ApprovalWithChecksPurposeOpDeletionAndUse) {
  std::string org = SeedOrg("", "deleted");
  struct Case {
    std::string_view purpose, op, deletion, state;
    bool pending;  // else refused as not this deletion's approval
  } cases[] = {
      {"org-retire", "retire", "odl_1", "pending", true},
      {"registry", "retire", "odl_1", "pending", false},
      {"org-retire", "cancel", "odl_1", "pending", false},
      {"org-retire", "retire", "odl_2", "pending", false},
      {"org-retire", "retire", "odl_1", "used", false},
  };
  for (const Case& tc : cases) {
    std::string id = SeedApproval(org, tc.purpose, tc.op, tc.deletion, tc.state);
    SCOPED_TRACE(id);
    auto got = retireApprovalWith(core, ctx, org, id, "retire", "odl_1");
    ASSERT_FALSE(got);
    if (tc.pending) {
      EXPECT_TRUE(Is(got.error(), kErrPendingApproval)) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(),
                fmt::format("refused by policy: approval {} isn't an Owner's approval to retire "
                            "this deletion",
                            id));
    }
  }
  auto none = retireApprovalWith(core, ctx, org, "apr_none", "retire", "odl_1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNotFound));
  EXPECT_EQ(none.error().text(), "not found: approval apr_none");
}

// The filed approval covers the retire body, names both next commands
// with the handle, and is the one the finish step later accepts (pending
// until an Owner approves); an envelope that isn't a statement files nothing.
TEST_F(OrgRetireTest, RequestApprovalFilesTheRetireBody) {
  std::string org = SeedOrg("", "deleted");
  OrgDeletion del{.id = "odl_a" + std::to_string(Serial()), .org = org, .handle = "acme"};
  for (std::string_view op : {"retire", "cancel"}) {
    SCOPED_TRACE(op);
    auto got = requestRetireApproval(core, ctx, del, op, "user:u1", {});
    ASSERT_TRUE(got) << got.error().text();
    const std::string& id = got->approval.approval.id;
    EXPECT_EQ(got->approval.approval.hashes,
              std::vector<std::string>{
                  protocol::BodyHash(signer::OrgRetireBodyOf(org, op, del.id, "owner"))});
    EXPECT_EQ(got->next[0], "an Owner: korvel approval approve --org acme --id " + id +
                                " --assertion <passkey assertion over the challenge>");
    EXPECT_EQ(got->next[1], op == "cancel"
                                ? "korvel org delete --org acme --cancel --approval " + id
                                : "korvel org delete --org acme --approval " + id);
    auto with = retireApprovalWith(core, ctx, org, id, op, del.id);
    ASSERT_FALSE(with);
    EXPECT_TRUE(Is(with.error(), kErrPendingApproval)) << with.error().text();
  }
  auto bad = requestRetireApproval(core, ctx, del, "retire", "user:u1", {ToBytes("nope")});
  EXPECT_FALSE(bad);
}

// Marking used works from any state, sets a missing decision time, and
// the used approval no longer finishes a step.
TEST_F(OrgRetireTest, MarkApprovalUsedFinishesItOnce) {
  std::string org = SeedOrg("", "deleted");
  std::string id = SeedApproval(org, "org-retire", "retire", "odl_1", "pending");
  Status used = markApprovalUsed(core, ctx, org, id);
  ASSERT_TRUE(used) << used.error().text();
  EXPECT_EQ(Value(fmt::format("SELECT state || ' ' || (decided_at IS NOT NULL) FROM approvals "
                              "WHERE id = '{}'",
                              id)),
            "used true");
  auto got = retireApprovalWith(core, ctx, org, id, "retire", "odl_1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrRefused));
}

// Without a signer the request is refused before anything is written.
TEST_F(OrgRetireTest, RequestWithoutSignerIsRefusedAndAuditsNothing) {
  std::string org = SeedOrg("", "deleted");
  std::string before = LastAudit(org);
  auto got = requestRetire(core, ctx, "operator:local", org,
                           signer::OrgRetireBodyOf(org, "retire", "odl_x", "operator"),
                           std::nullopt, "req-1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrRefused));
  EXPECT_EQ(got.error().text(), "refused by policy: no signer is configured here");
  EXPECT_EQ(LastAudit(org), before);
}

// Each retire state that needs no signer call answers its text, no error,
// and writes no audit line; a requested retire with no signer is refused.
TEST_F(OrgRetireTest, DestroyAnswersByRetireState) {
  struct Case {
    std::string_view state;  // "" seeds no retire row
    std::string_view want;
  } cases[] = {
      {"",
       "the signer holds no retire request: the keys are refused for signing (the org isn't "
       "active) but not destroyed"},
      {"cancelled",
       "the signer's retire request was cancelled: the keys are refused for signing but not "
       "destroyed"},
      {"destroyed", "destroyed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.state);
    std::string org = SeedOrg("", "deleted");
    if (!tc.state.empty()) SetRetire(org, tc.state);
    std::string before = LastAudit(org);
    auto got = destroyRetiredKeys(core, ctx, org);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, tc.want);
    EXPECT_EQ(LastAudit(org), before);
  }
  std::string org = SeedOrg("", "deleted");
  SetRetire(org, "requested");
  auto got = destroyRetiredKeys(core, ctx, org);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrRefused));
}

// The real signer, started as the creation tests start it.
class OrgRetireSignerTest : public testing::WithSigner<OrgRetireTest> {
 protected:
  // An org the signer made keys for.
  std::string Created() {
    auto made = CreateOrg(
        core, ctx,
        CreateOrgReq{.handle = fmt::format("ret-{}", Serial()), .Actor = "operator:local"});
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }
};

// A signer refusal is wrapped as a refusal and audits nothing.
TEST_F(OrgRetireSignerTest, RequestRefusedBySignerIsWrapped) {
  std::string org = Created();
  ASSERT_FALSE(org.empty());
  std::string before = LastAudit(org);
  auto got = requestRetire(core, ctx, "operator:local", org,
                           signer::OrgRetireBodyOf(org, "retire", "odl_r1", "operator"),
                           std::nullopt, "req-none");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrRefused));
  EXPECT_TRUE(
      got.error().text().starts_with("refused by policy: the signer refused the retire request: "))
      << got.error().text();
  EXPECT_EQ(LastAudit(org), before);
}

// Inside the signer's 14 days the key step waits without an error; after
// them the keys are destroyed, audited once, and a repeat answers
// "destroyed" with no second line.
TEST_F(OrgRetireSignerTest, DestroyWaitsForTheWindowThenDestroys) {
  std::string org = Created();
  ASSERT_FALSE(org.empty());
  SetRetire(org, "requested");
  auto waiting = destroyRetiredKeys(core, ctx, org);
  ASSERT_TRUE(waiting) << waiting.error().text();
  EXPECT_TRUE(waiting->starts_with("waiting for the signer's window: ")) << *waiting;
  EXPECT_NE(waiting->find("may be destroyed after"), std::string::npos) << *waiting;
  EXPECT_EQ(Value(fmt::format("SELECT state FROM signer_org_retire WHERE org_id = '{}'", org)),
            "requested");

  Sql(
      fmt::format("UPDATE signer_org_retire SET requested_at = now() - interval '15 days' "
                  "WHERE org_id = '{}'",
                  org));
  auto done = destroyRetiredKeys(core, ctx, org);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, "destroyed");
  std::string line = LastAudit(org, "verb || ' ' || actor || ' ' || (detail->>'deletion')");
  EXPECT_EQ(line, fmt::format("org.delete.keys.destroyed system:org-purge odl_{}", org));
  std::string keys = LastAudit(org, "jsonb_array_length(detail->'keys')::text");
  EXPECT_EQ(
      keys,
      Value(fmt::format(
          "SELECT cardinality(destroyed)::text FROM signer_org_retire WHERE org_id = '{}'", org)));
  EXPECT_NE(keys, "0");

  auto again = destroyRetiredKeys(core, ctx, org);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, "destroyed");
  EXPECT_EQ(LastAudit(org, "verb || ' ' || actor || ' ' || (detail->>'deletion')"), line);
}

}  // namespace
}  // namespace korvel::core
