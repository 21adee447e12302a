/*
 * Placement listing, underlay addresses and the installed edge plane are tested together on seeded
 * orgs, hosts and devices. Most tests seed rows, read them back through placedInstances inside an
 * org transaction, and compare the resulting map with what was seeded. The last one goes through
 * the Core's own plane instead, to show that a site relay's declared address and a hosted relay's
 * endpoint reach the same egress list.
 */
#include "core/edge/placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/placement_kind.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/device/underlay.h"
#include "core/edge/init_edge.h"
#include "core/edge/site_relays.h"
#include "core/edge/test_edge_fixture.h"
#include "core/ports/edge_plane.h"
#include "core/ports/testing/edge_plane.h"
#include "core/service/errors.h"
#include "store/db/devices.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

class PlacementTest : public testing::EdgeFixture {
 protected:
  // On a failed read the test is marked failed and the map comes back empty.
  std::map<std::string, PlacedInstance> Placed(std::string_view org) {
    std::map<std::string, PlacedInstance> out;
    Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      out = KORVEL_TRY(placedInstances(ctx, tx, ParsedOrg(org)));
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return out;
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
};

TEST_F(PlacementTest, EnrolledPlacementsWithTheirHosts) {
  OrgID org = SeedOrg();
  // The address arguments are SQL text, so an address carries its own quotes and a missing one is
  // a bare NULL.
  std::string both = SeedHost("'198.51.100.20'", "'2001:db8:e::20'",
                              R"([{"placement":"plc_a","state":"running"},{"placement":"b"}])");
  // The instance list is valid JSON but an object where an array is expected, to exercise the
  // decode failure.
  std::string v6only = SeedHost("NULL", "'2001:db8:e::21'", "{\"not\":\"a list\"}");
  std::string relay = SeedDevice(org, "relay-1", "relay");
  std::string lh = SeedDevice(org, "lh-1", "lighthouse");
  // The two trailing flags are matched by LiveSince and ProbeOKSince further down: set here, unset
  // for the lighthouse.
  std::string relay_plc = SeedPlacement(org, both, "relay", 2001, ParsedDevice(relay), true, true);
  SeedPlacement(org, v6only, "lighthouse", 4242, ParsedDevice(lh), false, false);
  SeedPlacement(org, v6only, "fedlighthouse", 2002,
                std::nullopt);  // its code isn't redeemed yet
  // Another org's placement on the same host stays out.
  OrgID other = SeedOrg();
  SeedPlacement(other, both, "relay", 2003, ParsedDevice(SeedDevice(other, "x", "relay")));

  auto placed = Placed(org.Text());
  // The org has three placements, but the one without a device has no key in the map and is left
  // out.
  ASSERT_EQ(placed.size(), 2u);
  const PlacedInstance& r = placed.at(relay);
  EXPECT_EQ(r.PlacementID, relay_plc);
  EXPECT_EQ(r.Kind, PlacementKind::kRelay);
  EXPECT_EQ(r.Port, 2001);
  EXPECT_TRUE(r.LiveSince);
  EXPECT_TRUE(r.ProbeOKSince);
  EXPECT_EQ(r.Host.Device, both);
  EXPECT_EQ(r.Host.Role, DeviceKind::kRelay);
  EXPECT_EQ(r.Host.PublicV4, "198.51.100.20");
  EXPECT_EQ(r.Host.PublicV6, "2001:db8:e::20");
  EXPECT_EQ(r.Host.PortLo, 2000);
  EXPECT_EQ(r.Host.PortHi, 3000);
  EXPECT_EQ(r.Host.Capacity, 4);
  EXPECT_EQ(r.Host.MemPct, 37);
  ASSERT_EQ(r.Host.Instances.size(), 2u);
  EXPECT_EQ(r.Host.Instances[0].state, "running");
  // Compares addresses, not contents: InstanceOf must point into the host's own Instances, so its
  // result is good only while that list lives unchanged.
  EXPECT_EQ(r.Host.InstanceOf("b"), &r.Host.Instances[1]);
  EXPECT_GT(r.Host.LastReport, Time{});
  // The host is enrolled in a different org from the one whose instance it runs.
  EXPECT_NE(r.Host.Org, org.Text());
  // IPv4 comes first, and the IPv6 address is put in brackets so its colons stay apart from the
  // port.
  EXPECT_EQ(r.Host.Underlay(2001),
            (std::vector<std::string>{"198.51.100.20:2001", "[2001:db8:e::20]:2001"}));

  const PlacedInstance& l = placed.at(lh);
  EXPECT_EQ(l.Kind, PlacementKind::kLighthouse);
  EXPECT_FALSE(l.LiveSince);
  EXPECT_FALSE(l.ProbeOKSince);
  EXPECT_FALSE(l.Host.PublicV4);
  EXPECT_TRUE(l.Host.Instances.empty()) << "a stored list that doesn't decode counts none";

  // An org with no placements gives an empty map, not an error.
  EXPECT_TRUE(Placed(SeedOrg()).empty());
}

TEST_F(PlacementTest, UnderlayIsTheHostsForAHostedOneElseTheReportedLANAddresses) {
  OrgID org = SeedOrg();
  std::string host = SeedHost("NULL", "'2001:db8:e::30'");
  std::string hosted = SeedDevice(org, "lh-hosted", "lighthouse");
  std::string own = SeedDevice(org, "lh-own", "lighthouse");
  std::string odd = SeedDevice(org, "lh-odd", "lighthouse");
  SeedPlacement(org, host, "lighthouse", 4242, ParsedDevice(hosted));
  // The doubled braces are fmt escapes for single ones. hosted reports the same LAN addresses as
  // own, so a result with the host's address proves the placement takes precedence; odd gets a
  // number where a list belongs.
  Sql(fmt::format(
      "UPDATE devices SET health = '{{\"lan_addrs\":[\"192.0.2.5:4242\",\"[2001:db8::5]:4242\"]}}' "
      "WHERE id IN ('{}', '{}');"
      "UPDATE devices SET health = '{{\"lan_addrs\":5}}' WHERE id = '{}'",
      own, hosted, odd));

  auto placed = Placed(org.Text());
  EXPECT_EQ(EdgeUnderlay(placed, Load(org.Text(), hosted)),
            std::vector<std::string>{"[2001:db8:e::30]:4242"});
  EXPECT_EQ(EdgeUnderlay(placed, Load(org.Text(), own)),
            (std::vector<std::string>{"192.0.2.5:4242", "[2001:db8::5]:4242"}));
  // A report that does not decode and, below, a device that has not reported both give no
  // addresses.
  EXPECT_TRUE(EdgeUnderlay(placed, Load(org.Text(), odd)).empty());
  EXPECT_TRUE(
      EdgeUnderlay(placed, Load(org.Text(), SeedDevice(org, "lh-new", "lighthouse"))).empty());
}

TEST_F(PlacementTest, GetEdgeHostOfNoneIsTheNoRowsError) {
  OrgID org = SeedOrg();
  Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
    // Keeps the result instead of using KORVEL_TRY, so that an unexpected host returns Ok and
    // trips the ASSERT_FALSE below.
    auto r = GetEdgeHost(ctx, tx, DeviceID::Parse("dev_NOSUCHHOST0000000000000000").value());
    if (r) return Ok();
    return Fail(r.error());
  });
  ASSERT_FALSE(st);
  // The error must keep its identity on the way out through the transaction helper, since callers
  // tell "no such host" from other failures by it.
  EXPECT_TRUE(Is(st.error(), store::kErrNoRows)) << st.error().text();
}

// The plane InitEdge installs serves the egress infrastructure list and
// the device verb's address; a plane already installed is kept.
TEST_F(PlacementTest, InitEdgeInstallsItsPlane) {
  OrgID org = SeedOrg();
  std::string host = SeedHost("'198.51.100.40'", "NULL");
  std::string hosted = SeedDevice(org, "hosted", "relay");
  std::string site = SeedRelay(org, "site");
  SeedPlacement(org, host, "relay", 2500, ParsedDevice(hosted));

  InitEdge(core);
  bool ours = false;
  // Overrides one call with a marker; the flag later shows that Relays() led to this plane.
  core::ports::testing::FakeEdge(core).RelayFindings =
      [&](const Context&, store::Tx&,
          const std::vector<store::db::Device>&) -> Result<std::vector<Finding>> {
    ours = true;
    return std::vector<Finding>{};
  };
  // Taken after the override is in place, so the second InitEdge is tested against the plane that
  // carries it.
  const ports::EdgePlane* installed = core.Edge.get();
  InitEdge(core);
  EXPECT_EQ(core.Edge.get(), installed);

  Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
    // Declared in the same transaction as the listing below, which therefore sees the address
    // before any commit.
    KORVEL_TRY(core.Edge->SetSiteRelayPublic(ctx, tx, org, "[2001:db8::44]:4242",
                                             DeviceID::Parse(site).value()));
    std::vector<std::string> addrs = KORVEL_TRY(egressInfraAddrs(core, ctx, tx));
    // Sorting makes the comparison independent of the listing order; "1" sorts before "[", so the
    // IPv4 endpoint comes first.
    std::ranges::sort(addrs);
    EXPECT_EQ(addrs, (std::vector<std::string>{"198.51.100.40:2500", "[2001:db8::44]:4242"}));
    const ports::RelayChecks* relays = core.Edge->Relays();
    // Relays() can return null, and failing here reports that through the transaction's status
    // instead of crashing the test.
    if (relays == nullptr) return Fail("no relay findings");
    KORVEL_TRY(relays->RelayFindings(ctx, tx, {}));
    return Ok();
  });
  EXPECT_TRUE(st) << Err(st);
  EXPECT_TRUE(ours);
}

}  // namespace
}  // namespace korvel::core
