#include "core/edge/edge_hosts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/edge/placement.h"
#include "core/edge/test_edge_fixture.h"
#include "protocol/records.h"
#include "store/db/devices.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

class EdgeHostTest : public testing::EdgeFixture {
 protected:
  void SetUp() override {
    EdgeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    op = SeedOrg();
    core.EdgeOrg = HandleOf(ParsedOrg(op));
  }
  store::db::Device Load(const std::string& org, const std::string& id) {
    store::db::Device d;
    Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      d = KORVEL_TRY(
          store::db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(id)}));
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return d;
  }
  std::string Record(const std::string& org, const std::string& dev,
                     const protocol::EdgeHostReport* report) {
    store::db::Device d = Load(org, dev);
    Status st = AttemptInOrg(
        org, [&](store::Tx& tx) -> Status { return RecordEdgeHost(core, ctx, tx, report, d); });
    return Err(st);
  }
  std::string Render(const std::string& host, const std::vector<std::string>& caps) {
    store::db::Device d = Load(op, host);
    Result<Bytes> doc = Fail("not rendered");
    Status st = AttemptInOrg(op, [&](store::Tx& tx) -> Status {
      doc = renderPlacementDoc(core, ctx, tx, caps, d);
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return doc ? std::string(AsText(*doc)) : "error: " + doc.error().text();
  }
  protocol::EdgeHostReport Good() {
    return {.role = "lighthouse",
            .public_v6 = "2001:db8:7::1",
            .port_lo = 4200,
            .port_hi = 4300,
            .cap = 3,
            .mem_pct = 12};
  }
  std::string op;
};

TEST_F(EdgeHostTest, RefusalsInOrder) {
  std::string host = SeedDevice(ParsedOrg(op), "host-a", "edgehost");
  std::string endpoint = SeedDevice(ParsedOrg(op), "laptop");
  protocol::EdgeHostReport good = Good();
  protocol::EdgeHostReport bad = Good();
  bad.role = "gateway";
  EXPECT_EQ(Record(op, endpoint, nullptr), "ok") << "no report from another kind is fine";
  EXPECT_EQ(Record(op, endpoint, &good), "policy_denied: only an edge host reports edge_host");
  EXPECT_EQ(Record(op, host, &bad), "policy_denied: edge_host.role \"gateway\"");
  OrgID other = SeedOrg();
  std::string foreign = SeedDevice(other, "host-b", "edgehost");
  EXPECT_EQ(Record(other.Text(), foreign, &good),
            "policy_denied: edge hosts belong to the instance's edge operator org");
  core.EdgeOrg.clear();
  EXPECT_EQ(Record(op, host, &good),
            "policy_denied: edge hosts belong to the instance's edge operator org");
  EXPECT_EQ(Count("FROM edge_hosts WHERE device_id IN ('" + host + "', '" + foreign + "')"), 0);
}

TEST_F(EdgeHostTest, ARepeatReportKeepsOrgAndKid) {
  std::string host = SeedDevice(ParsedOrg(op), "host-a", "edgehost");
  protocol::EdgeHostReport r = Good();
  ASSERT_EQ(Record(op, host, &r), "ok");
  std::string row = fmt::format(
      "SELECT concat_ws(' ', org_id, kid, role, host(public_v6), public_v4 IS NULL, port_lo, "
      "port_hi, cap, mem_pct, instances::text) FROM edge_hosts WHERE device_id = '{}'",
      host);
  std::string kid = Value(fmt::format("SELECT kid FROM devices WHERE id = '{}'", host));
  EXPECT_EQ(Value(row), fmt::format("{} {} lighthouse 2001:db8:7::1 t 4200 4300 3 12 []", op, kid));
  std::string first =
      Value(fmt::format("SELECT last_report FROM edge_hosts WHERE device_id = '{}'", host));

  // The row's org and key id stay whatever the device row says now.
  std::string kid2 = NewKey();
  Sql(fmt::format("UPDATE devices SET kid = '{}' WHERE id = '{}'", kid2, host));
  r.role = "relay";
  r.public_v4 = "198.51.100.3";
  r.instances = {{.placement = "plc_x", .state = "running"}};
  ASSERT_EQ(Record(op, host, &r), "ok");
  EXPECT_EQ(Value(row),
            fmt::format("{} {} relay 2001:db8:7::1 f 4200 4300 3 12 [{{\"state\": \"running\", "
                        "\"placement\": \"plc_x\"}}]",
                        op, kid));
  EXPECT_NE(Value(fmt::format("SELECT last_report FROM edge_hosts WHERE device_id = '{}'", host)),
            first);
  EXPECT_EQ(Record(op, host, nullptr), "ok") << "no report leaves the row";
}

TEST_F(EdgeHostTest, PlacementDocument) {
  std::string host = SeedDevice(ParsedOrg(op), "host-a", "edgehost");
  protocol::EdgeHostReport r = Good();
  ASSERT_EQ(Record(op, host, &r), "ok");
  EXPECT_EQ(Render(host, {}), fmt::format(R"({{"host":"{}","placements":[]}})", host));

  OrgID org = SeedOrg();
  std::string p = SeedPlacement(org, host, "lighthouse", 4201,
                                ParsedDevice(SeedDevice(org, "lh", "lighthouse")));
  Sql(fmt::format(
      "UPDATE edge_placements SET restart_seq = 3, v4_addr = '10.1.0.2' WHERE id = '{}'", p));
  std::string doc = Render(host, {"watch.v1"});
  EXPECT_EQ(doc.find("restart_seq"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"v4_addr\":\"10.1.0.2\",\"port\":4201,\"image\":\"img\"}"),
            std::string::npos)
      << doc;
  EXPECT_EQ(doc.find("\"code\""), std::string::npos);
  doc = Render(host, {"edge.restart.v1"});
  EXPECT_NE(doc.find("\"restart_seq\":3"), std::string::npos) << doc;

  // An unredeemed code needs its org's anchor: an org without a trust
  // document fails the render.
  std::string q = SeedPlacement(org, host, "relay", 4202, std::nullopt, false);
  Sql(
      fmt::format("UPDATE edge_placements SET code = 'ABCD-EFGH-JKMN', code_hash = '\\x00', "
                  "code_expires = now() WHERE id = '{}'",
                  q));
  EXPECT_EQ(Render(host, {}),
            fmt::format("error: core: placement {}: org anchor: no rows in result set", q));
}

TEST_F(EdgeHostTest, PlacementNames) {
  EXPECT_EQ(PlacementName("lighthouse", "acme", "dev_01JZ8K3M4N5P6Q7R8S9T0V1W2X"),
            "lighthouse-acme-9t0v1w2x");
  EXPECT_EQ(PlacementName("relay", "a", "ABC"), "relay-a-abc");
}

}  // namespace
}  // namespace korvel::core
