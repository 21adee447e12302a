#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/org/orgring.h"
#include "core/org/orgs.h"
#include "core/org/test_org_fixture.h"
#include "core/org/v0guard.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::OrgFixture;

class ViewsTest : public OrgFixture {
 protected:
  void Import(std::string_view org, std::string_view state, bool writeback,
              std::string_view paused = "") {
    std::string p = paused.empty() ? "NULL" : fmt::format("'{}'", paused);
    Sql(fmt::format(
        "INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, policy, "
        "catalogs, state, writeback, writeback_paused) VALUES ('{}', 's', 'x', now(), 't', '{{}}', "
        "'{{}}', '{{}}', '{}', {}, {})",
        org, state, writeback ? "true" : "false", p));
  }
};

// The guard by import state, write-back and action name.
TEST_F(ViewsTest, V0GuardByStateAndAction) {
  struct Case {
    std::string state;  // empty: no import row
    bool writeback;
    std::string paused, action, want;  // want empty: allowed
  };
  const std::string kNoShape =
      "refused by policy: zone.add isn't possible while the v0 write-back is on (v0 has no shape "
      "for it): it waits for the new CA (O5)";
  const std::vector<Case> cases = {
      {"", false, "", "zone.add", ""},
      {"", false, "", "ca.rotate", ""},
      {"detached", false, "", "org.ring",
       "refused by policy: the org is detached from Korvel (reverse cutover): v0 is its authority "
       "again"},
      {"bridged", true, "feed 500", "org.ring",
       "refused by policy: admin writes are paused: the v0 write-back failed (feed 500); fix it "
       "and run `korvel bridge resume`"},
      {"bridged", true, "", "zone.add", kNoShape},
      {"shadow", true, "", "ca.rotate",
       "refused by policy: ca.rotate isn't possible while the v0 write-back is on (v0 has no "
       "shape for it): it waits for the new CA (O5)"},
      {"bridged", true, "", "org.ring", ""},
      {"imported", true, "", "zone.add", ""},
      {"bridged", false, "", "zone.add", ""},
  };
  for (const Case& tc : cases) {
    OrgID org = SeedOrg();
    if (!tc.state.empty()) Import(org, tc.state, tc.writeback, tc.paused);
    Status st = V0GuardOrg(core, ctx, org, tc.action);
    std::string label = tc.state + " " + tc.action;
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << label << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << label;
      EXPECT_EQ(st.error().text(), tc.want) << label;
      EXPECT_TRUE(Is(st.error(), kErrRefused));
    }
  }
}

TEST(WriteRing, Names) {
  for (std::string_view r : {"canary", "early", "main", "late"}) EXPECT_EQ(*WriteRing(r), r);
  EXPECT_EQ(*WriteRing("default"), "main");
  auto bad = WriteRing("beta");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "refused by policy: ring \"beta\": canary, early, main or late (default is accepted "
            "as main)");
}

// The ring moves, device rings are cleared and counted, the generation
// rises and the audit line tells ring and was, also when they are equal.
TEST_F(ViewsTest, SetOrgRing) {
  OrgID org = SeedOrg();
  std::string d1 = SeedDevice(org, "a");
  SeedDevice(org, "b");
  Sql(fmt::format("UPDATE devices SET ring = 'canary' WHERE id = '{}'", d1));
  auto bad = SetOrgRing(core, ctx, org, "beta", "user:a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(AuditLines(org), 0);

  int64_t gen = Gen(org);
  auto r = SetOrgRing(core, ctx, org, "late", "user:a");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (OrgRingResult{.ring = "late", .was = "main", .cleared = 1}));
  EXPECT_EQ(Value(fmt::format("SELECT ring FROM orgs WHERE id = '{}'", org)), "late");
  EXPECT_EQ(Count(fmt::format("FROM devices WHERE org_id = '{}' AND ring IS NOT NULL", org)), 0);
  EXPECT_GT(Gen(org), gen);
  EXPECT_EQ(LastAudit(org),
            "org.ring {\"was\": \"main\", \"ring\": \"late\", \"cleared_device_rings\": 1}");

  auto same = SetOrgRing(core, ctx, org, "late", "user:a");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (OrgRingResult{.ring = "late", .was = "late", .cleared = 0}));
  EXPECT_EQ(AuditLines(org), 2);
  auto dflt = SetOrgRing(core, ctx, org, "default", "user:a");
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->ring, "main");

  // A bridged import with the write-back on may still move rings, a
  // detached one may not.
  OrgID imp = SeedOrg();
  Import(imp, "detached", false);
  EXPECT_FALSE(SetOrgRing(core, ctx, imp, "late", "user:a"));
}

// The view: unknown orgs are not found; a range staged in a CA shows with
// its approval (expired once past its expiry) only while the org keeps none.
TEST_F(ViewsTest, ShowOrgAndTheStagedRange) {
  auto missing = ShowOrg(core, ctx, ParsedOrg("org_nobody"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound)) << missing.error().text();
  auto byHandle = OrgByHandle(core, ctx, "nobody-here");
  ASSERT_FALSE(byHandle);
  EXPECT_TRUE(Is(byHandle.error(), kErrNotFound));

  OrgID org = SeedOrg();
  EXPECT_EQ(*OrgByHandle(core, ctx, HandleOf(org)), org.Text());
  SeedCA(org, "active", "fd00::/48");
  std::string staged = SeedCA(org, "staged", "fd00::/48,100.124.8.0/24");
  auto plain = ShowOrg(core, ctx, org);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->cas.size(), 2u);
  ASSERT_TRUE(plain->v4_staged);
  EXPECT_EQ(plain->v4_staged->String(), "100.124.8.0/24");
  EXPECT_FALSE(plain->v4_approval) << "no approval filed yet";
  EXPECT_EQ(plain->trust_epoch, 0);

  Sql(fmt::format(
      "INSERT INTO approvals (id, org_id, kind, subject, requested_by, expires_at) VALUES "
      "('apr_1{0}', '{0}', 'anchor-use', '{{\"purpose\": \"trust:ca-rotate\"}}', 'user:o', now() - "
      "interval '1 minute')",
      org));
  auto expired = ShowOrg(core, ctx, org);
  ASSERT_TRUE(expired);
  ASSERT_TRUE(expired->v4_approval);
  EXPECT_EQ(*expired->v4_approval,
            (ApprovalRef{.id = "apr_1" + org.Text(), .state = ApprovalState::kExpired}));
  Sql(fmt::format("UPDATE approvals SET expires_at = now() + interval '1 hour' WHERE org_id = '{}'",
                  org));
  EXPECT_EQ(ShowOrg(core, ctx, org)->v4_approval->state, ApprovalState::kPending);

  Sql(fmt::format("UPDATE orgs SET v4_prefix = '100.124.8.0/24' WHERE id = '{}'", org));
  auto kept = ShowOrg(core, ctx, org);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->v4_staged);
  EXPECT_FALSE(kept->v4_approval);
  std::string js = json::Marshal(*kept);
  EXPECT_EQ(js.find("v4_staged"), std::string::npos) << js;
  EXPECT_NE(js.find("\"v4_prefix\":\"100.124.8.0/24\""), std::string::npos) << js;

  auto all = ListOrgs(core, ctx);
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::ranges::any_of(*all, [&](const OrgInfo& o) { return o.id == org.Text(); }));
  (void)staged;
}

// A verb that parses its org text with storeOrg before its first store
// call answers what that call answered when it got the text: for a text
// not of the org form the store's own refusal, for one of the form the
// id (an org the store doesn't hold is then the read's own answer).
TEST_F(ViewsTest, StoreOrgAnswersAsTheStoreDid) {
  const std::vector<std::string> malformed = {
      "", "org_", "org_a b", "ORG_x", "org-x", "org_" + std::string(65, 'a'), "x"};
  for (const std::string& text : malformed) {
    SCOPED_TRACE(text);
    Status scoped = core.DB->InOrg(ctx, text, [](store::Tx&) -> Status { return Ok(); });
    ASSERT_FALSE(scoped);
    Result<OrgID> parsed = storeOrg(text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(Is(parsed.error(), store::kErrNoOrg));
    EXPECT_EQ(parsed.error().text(), scoped.error().text());
  }
  const OrgID held = SeedOrg();
  for (const std::string& text : {std::string("org_absent"), held.Text()}) {
    SCOPED_TRACE(text);
    Result<OrgID> parsed = storeOrg(text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->Text(), text);
  }
}

}  // namespace
}  // namespace korvel::core
