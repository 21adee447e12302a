// The road of one placement through the device API on loopback, with the
// real signer and protocol clients: an edge host enrols with an operator-org
// infra code and reports itself; a pass places the org's lighthouse; the
// host reads its placement document; the instance enrols with the code
// under the host's countersignature; the host reports it running and the
// next pass marks it live.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "core/ports/releases.h"
#include "core/ports/testing/edge_plane.h"
#include "core/ports/testing/releases.h"
#include "deviceapi/test_fixture.h"
#include "edge/placement/reconciler.h"
#include "edge/placement/test_placement_fixture.h"
#include "protocol/client/client.h"
#include "protocol/placement.h"
#include "protocol/records.h"

namespace korvel::edge::placement {
namespace {

using core::testing::Err;
using deviceapi::testing::Machine;

class RoadTest : public deviceapi::testing::DeviceAPIFixture {
 protected:
  protocol::client::ClientOutcome Checkin(Machine& m, const std::string& dev,
                                          const protocol::Health& health,
                                          std::vector<std::string> caps = {}) {
    protocol::CheckinReq r;
    static_cast<protocol::ReqCommon&>(r) = m.Common(protocol::kOpCheckin);
    r.dev = dev;
    r.caps = std::move(caps);
    r.health = health;
    return m.Do(ctx, protocol::kOpCheckin, r);
  }
  protocol::client::ClientResult Enrol(Machine& m, std::string_view code, std::string_view kind,
                                       std::optional<protocol::PlacementProof> proof = {},
                                       std::string host_pub = B64UrlEncode(RandomBytes(32))) {
    protocol::EnrollReq r;
    static_cast<protocol::ReqCommon&>(r) = m.Common(protocol::kOpEnroll);
    r.code = std::string(code);
    r.host_pub = std::move(host_pub);
    r.kind = std::string(kind);
    r.hostname = fmt::format("m-{}", Serial());
    r.placement = std::move(proof);
    auto out = m.Do(ctx, protocol::kOpEnroll, r);
    EXPECT_TRUE(out.result) << Err(out.status);
    if (out.result) {
      EXPECT_EQ(out.result->error, "") << out.result->reason;
    }
    return out.result ? *out.result : protocol::client::ClientResult{};
  }
  Report Pass() {
    Reconciler r{.Core = core, .Releases = releases};
    auto out = r.Reconcile(ctx);
    EXPECT_TRUE(out.err) << Err(out.err);
    return out.answer.value_or(Report{});
  }
  std::shared_ptr<testing::FakeReleases> releases = std::make_shared<testing::FakeReleases>();
};

TEST_F(RoadTest, APlacementFromHostReportToLive) {
  // A first edge host has no predecessors to decommission (that step is
  // another part's).
  core::ports::testing::FakeEdge(core).DecommissionPredecessors =
      [](const Context&, store::Tx&, Time,
         const store::db::Device&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  std::string op = NewSignedOrg();
  ASSERT_FALSE(op.empty());
  core.EdgeOrg = Value(fmt::format("SELECT handle FROM orgs WHERE id = '{}'", op));

  // The edge host enrols with an infra code of the operator org, and its
  // client understands the critical placement document.
  Machine host = NewMachine(op);
  host.client = std::make_unique<protocol::client::Client>(
      protocol::client::ClientConfig{.HTTP = transport,
                                     .BaseURL = base,
                                     .Key = host.key,
                                     .Counter = host.counter,
                                     .Org = op,
                                     .Aud = core.ControllerID,
                                     .DocCrit = {"placement"},
                                     .Trust = host.client->TrustSnapshot()});
  std::string infra = NewCode(op, "infra", [](core::MintCodeReq& r) {
    r.bound_kind = "edgehost";
    r.bound_name = "edge-1";
  });
  std::string host_dev = Enrol(host, infra, "edgehost").dev;
  ASSERT_FALSE(host_dev.empty());

  protocol::Health health{.service_running = true};
  health.edge_host = protocol::EdgeHostReport{.role = "lighthouse",
                                              .public_v4 = "198.51.100.40",
                                              .port_lo = 4200,
                                              .port_hi = 4299,
                                              .cap = 10};
  auto in = Checkin(host, host_dev, health);
  ASSERT_TRUE(in.result) << Err(in.status);
  ASSERT_EQ(in.result->error, "") << in.result->reason;
  EXPECT_EQ(Value(fmt::format("SELECT role || ' ' || host(public_v4) || ' ' || instances::text "
                              "FROM edge_hosts WHERE device_id = '{}'",
                              host_dev)),
            "lighthouse 198.51.100.40 []");

  Report placed = Pass();
  std::string plc = Value(fmt::format(
      "SELECT coalesce(max(id), '') FROM edge_placements WHERE org_id = '{}' AND host_id = '{}'",
      org, host_dev));
  ASSERT_FALSE(plc.empty()) << json::Marshal(placed);

  // The host's next check-in carries its placement document.
  in = Checkin(host, host_dev, health);
  ASSERT_TRUE(in.result) << Err(in.status);
  auto opened = host.client->OpenDocs(*in.result);
  ASSERT_TRUE(opened) << Err(opened);
  ASSERT_TRUE(opened->contents.contains("placement"));
  auto doc = protocol::ParsePlacementDoc(opened->contents.at("placement"));
  ASSERT_TRUE(doc) << Err(doc);
  EXPECT_EQ(doc->host, host_dev);
  const protocol::Placement* mine = nullptr;
  for (const protocol::Placement& p : doc->placements)
    if (p.id == plc) mine = &p;
  ASSERT_NE(mine, nullptr);
  std::string anchor = Value(fmt::format("SELECT anchor_kid FROM orgs WHERE id = '{}'", org));
  EXPECT_EQ(mine->anchor, anchor);
  EXPECT_FALSE(mine->code.empty());
  EXPECT_EQ(mine->kind, "lighthouse");
  EXPECT_EQ(mine->restart_seq, 0);

  // The instance enrols with the code under the host's countersignature.
  Machine inst = NewMachine(org);
  Bytes host_pub = RandomBytes(32);
  auto proved =
      protocol::CountersignPlacement(*host.key, org, mine->kind, mine->name, inst.Kid(), host_pub);
  ASSERT_TRUE(proved) << Err(proved);
  std::string inst_dev = Enrol(inst, mine->code, "lighthouse", *proved, B64UrlEncode(host_pub)).dev;
  ASSERT_FALSE(inst_dev.empty());
  EXPECT_EQ(Value(fmt::format("SELECT device_id FROM edge_placements WHERE id = '{}'", plc)),
            inst_dev);

  // Not live until its host reports it running; then the next pass latches it.
  EXPECT_TRUE(Pass().live.empty());
  health.edge_host->instances = {{.placement = plc, .state = "running", .image = mine->image}};
  in = Checkin(host, host_dev, health);
  ASSERT_TRUE(in.result) << Err(in.status);
  Report live = Pass();
  EXPECT_NE(std::find(live.live.begin(), live.live.end(), plc), live.live.end())
      << json::Marshal(live);
  EXPECT_EQ(
      Value(fmt::format("SELECT live_since IS NOT NULL FROM edge_placements WHERE id = '{}'", plc)),
      "true");
}

}  // namespace
}  // namespace korvel::edge::placement
