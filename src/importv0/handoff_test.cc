// The cohort hand-off over imported devices seeded as rows: selection by
// cohort, the agent and transport refusals, and marks, bump and audit
// committing together.
#include "importv0/handoff.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/org/test_org_fixture.h"
#include "core/service/errors.h"

namespace korvel::importv0 {
namespace handoff_test {

class HandoffTest : public core::testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg("10.8.0.0/16");
  }
  // An imported device at 10.8.0.<n>.
  std::string Dev(int n, std::string_view agent, std::string_view status = "active",
                  std::string_view transport = "bridge", std::string_view extra = "") {
    std::string id =
        SeedDevice(ParsedOrg(org), fmt::format("d{}", n), "endpoint", fmt::format("10.8.0.{}", n));
    Sql(fmt::format(
        "UPDATE devices SET agent = '{{\"version\":\"{}\"}}', status = '{}', transport = '{}' "
        "{} WHERE id = '{}';"
        "INSERT INTO v0_devices (org_id, v4_addr, device_id, disposition, row) VALUES "
        "('{}', '10.8.0.{}', '{}', 'device', '{{}}')",
        agent, status, transport, extra, id, org, n, id));
    return id;
  }
  void Trust(std::string_view controller) {
    Sql(
        fmt::format("DELETE FROM trust_docs WHERE org_id = '{0}';"
                    "INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
                    "('{0}', 1, '\\x7b7d', '{1}', 'current')",
                    org, controller));
  }
  std::string Ready() {
    return Value(
        fmt::format("SELECT string_agg(name || '=' || handoff_ready, ',' ORDER BY v4_addr) "
                    "FROM devices WHERE org_id = '{}'",
                    org));
  }
  std::string org;
};

TEST_F(HandoffTest, MarksCohortsAndCancels) {
  std::string a = Dev(5, "v2.3.1"), b = Dev(6, "1.8.0"), v1 = Dev(7, "2.0", "active", "v1");
  Dev(8, "2.0", "dormant");
  Dev(9, "2.1", "active", "bridge", ", ring = 'canary', groups = ARRAY['eng']");

  HandoffReport r;
  Trust("ctl_other");
  Status st = Handoff(ctx, core, org, "host:x", false, false, "operator:local", &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refused by policy: no epoch-1 trust doc naming this controller: run trust "
            "prepare-legacy, the root ceremony, then trust import-signed")
      << "the controller check comes before the cohort";
  Trust(core.ControllerID);

  st = Handoff(ctx, core, org, "host:x", false, false, "operator:local", &r);
  EXPECT_EQ(core::testing::Err(st),
            "refused by policy: cohort \"host:x\": use all, ids:<dev,...>, ring:<ring>, "
            "group:<group> or v4:<addr,...>");
  // A kind that names a list needs its colon; kinds are lower case.
  for (std::string_view cohort : {"ids", "v4", "All", "all2"}) {
    st = Handoff(ctx, core, org, cohort, false, false, "operator:local", &r);
    EXPECT_EQ(core::testing::Err(st),
              fmt::format("refused by policy: cohort \"{}\": use all, ids:<dev,...>, ring:<ring>, "
                          "group:<group> or v4:<addr,...>",
                          cohort));
  }
  st = Handoff(ctx, core, org, "ids:", false, false, "operator:local", &r);
  EXPECT_EQ(core::testing::Err(st),
            "refused by policy: the cohort \"ids:\" selects no active imported device");
  st = Handoff(ctx, core, org, "v4:10.8.0.5/32", false, false, "operator:local", &r);
  EXPECT_FALSE(st);

  const int64_t gen = Gen(ParsedOrg(org));
  st = Handoff(ctx, core, org, "all", false, false, "operator:local", &r);
  ASSERT_TRUE(st) << core::testing::Err(st);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.epoch, 1);
  EXPECT_EQ(r.marked, 2);
  ASSERT_EQ(r.devices.size(), 4u) << "the dormant device is passed over";
  EXPECT_EQ(r.devices[1].refused,
            "agent 1.8.0 isn't agent v2 (use --allow-pending to include it: it ignores the doc "
            "and keeps working)");
  EXPECT_EQ(r.devices[2].refused, "already on v1");
  EXPECT_EQ(Ready(), "d5=true,d6=false,d7=false,d8=false,d9=true");
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject || ' ' || detail::text"),
            "device.handoff all {\"epoch\": 1, \"cancel\": false, \"marked\": 2}");

  // Pending agents with --allow-pending; marking again counts again.
  st = Handoff(ctx, core, org, "v4:10.8.0.5,10.8.0.6", true, false, "operator:local", &r);
  ASSERT_TRUE(st) << core::testing::Err(st);
  EXPECT_EQ(r.marked, 2);
  // Ring and group cohorts; cancel writes whatever the agent, and v1 stays refused.
  st = Handoff(ctx, core, org, "ring:canary", false, true, "operator:local", &r);
  ASSERT_TRUE(st);
  EXPECT_EQ(r.marked, 1);
  EXPECT_EQ(Ready(), "d5=true,d6=true,d7=false,d8=false,d9=false");
  st = Handoff(ctx, core, org, "ring:default", false, true, "operator:local", &r);
  ASSERT_TRUE(st) << core::testing::Err(st);
  EXPECT_EQ(r.marked, 2);
  st = Handoff(ctx, core, org, fmt::format("ids:{}", v1), false, true, "operator:local", &r);
  EXPECT_EQ(core::testing::Err(st),
            fmt::format(
                "refused by policy: no device in the cohort can be marked: {}: already on v1", v1));
  ASSERT_EQ(r.devices.size(), 1u);
  EXPECT_EQ(json::Marshal(r.devices[0]).find("refused") != std::string::npos, true);
  EXPECT_EQ(Handoff(ctx, core, org, "group:eng", false, false, "operator:local", &r).has_value(),
            true);
  EXPECT_EQ(r.devices.size(), 1u);
  (void)a;
  (void)b;
}

TEST(AgentMajor, Table) {
  for (auto [v, want] : std::vector<std::pair<std::string, int64_t>>{
           {"v2.3.1", 2}, {"2", 2}, {"1.9", 1}, {"", 0}, {"x.1", 0}, {"-1.0", -1}, {"+3", 3}})
    EXPECT_EQ(AgentMajor(v), want) << v;
}

}  // namespace handoff_test
}  // namespace korvel::importv0
