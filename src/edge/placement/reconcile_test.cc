/*
 * Runs whole reconcile passes against a seeded database and checks what they report and store. A
 * test seeds orgs and hosts through the fixture, calls Pass, then compares the report, the rows
 * read back by SQL and the alarms, holds and FedLive calls that the fixture recorded. The clock,
 * the release gate and the database carry over between passes within a test, so the later steps of
 * a test depend on the earlier ones.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/test_ids.h"
#include "edge/placement/reconciler.h"
#include "edge/placement/test_placement_fixture.h"

namespace korvel::edge::placement {
namespace {

using testing::kImageA;

class ReconcileTest : public testing::PlacementFixture {};

// Three keys are wanted: a lighthouse for each of the two orgs and a relay for b, the only one
// with hosted_relay on.
TEST_F(ReconcileTest, PlacesEveryWantedKeyOnceWithPortAddressAndCode) {
  OrgID a = SeedOrg("10.9.0.0/24");
  OrgID b = SeedOrg();
  SetSetting(b, "hosted_relay", "true");
  // Both port ranges take in 4500, so the test sees it skipped. The relay host's range of 4500 to
  // 4502 leaves 4502 alone once 4501 is taken below.
  std::string lh = Host("lighthouse", 4499, 4510);
  std::string relay = Host("relay", 4500, 4502);
  // Only a port row is added, with no placement behind it, which shows that freePort goes by
  // edge_ports.
  Sql(
      fmt::format("INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('{}', 4501, '{}', "
                  "'relay')",
                  relay, op));  // another org's port on the relay host
  // Read before the pass, so the later comparison would catch a bump made by placing.
  int64_t gen = Gen(a);

  Report rep = Pass();
  ASSERT_EQ(rep.placed.size(), 3u) << json::Marshal(rep);
  EXPECT_TRUE(rep.refused.empty());
  std::string pa = PlacementOf(a, lh), pb = PlacementOf(b, lh), pr = PlacementOf(b, relay, "relay");
  ASSERT_FALSE(pa.empty());
  ASSERT_FALSE(pr.empty());
  EXPECT_TRUE(PlacementOf(a, relay, "relay").empty()) << "a's hosted_relay is off by default";
  // Missing keys in byte order decide the ports: a's id sorts before b's.
  EXPECT_EQ(Col(pa, "port"), "4499");
  EXPECT_EQ(Col(pb, "port"), "4501") << "4500 is never given";
  EXPECT_EQ(Col(pr, "port"), "4502") << "4500 and every org's ports are taken";
  // The name ends in the last 8 characters of the host's ID, in lower case.
  std::string tail = lh.substr(lh.size() - 8);
  std::transform(tail.begin(), tail.end(), tail.begin(), ::tolower);
  EXPECT_EQ(Col(pa, "name"), fmt::format("lighthouse-{}-{}", HandleOf(a), tail));
  EXPECT_EQ(Col(pa, "image"), kImageA);
  EXPECT_NE(Col(pa, "v4_addr"), "") << "an org with an IPv4 range leases one";
  EXPECT_EQ(Col(pb, "v4_addr"), "");
  // One IPv6 and one IPv4 lease, both held under the placement's ID.
  EXPECT_EQ(Count(fmt::format("FROM addr_leases WHERE device_id = '{}'", pa)), 2);
  // One unused, unrevoked placement code bound to the host's key.
  EXPECT_EQ(
      Value(fmt::format("SELECT count(*) || ' ' || bool_and(j.bound_host = d.kid::text)::text "
                        "FROM join_codes j, devices d WHERE j.placement_id = '{}' AND NOT "
                        "j.revoked AND j.used = 0 AND d.id = '{}'",
                        pa, lh)),
      "1 true");
  EXPECT_NE(Col(pa, "code"), "");
  EXPECT_EQ(Gen(a), gen) << "placing bumps nothing";
  // One placement for a gives two entries: its creation and its first code.
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb IN "
                              "('edge.placement.create', 'edge.placement.code')",
                              a)),
            2);

  // A second pass changes nothing.
  Report again = Pass();
  // Empty lists are left out of the JSON, so "{}" means that nothing was placed, minted, refused
  // or alarmed.
  EXPECT_EQ(json::Marshal(again), "{}");
}

// Goes through three states of the release gate: absent, giving a malformed digest, and failing
// its tick. The first is a normal pass with refusals, the second a late error, the third an early
// one.
TEST_F(ReconcileTest, WithoutAReleaseImageEveryMissingKeyIsRefused) {
  OrgID a = SeedOrg();
  std::string lh = Host();
  releases.reset();
  Report rep = Pass();
  EXPECT_TRUE(rep.placed.empty());
  EXPECT_EQ(rep.refused, std::vector<std::string>{a.Text() + "|" + lh + "|lighthouse"});

  // The key refused above is still missing, so the next pass has to ask this gate for an image.
  auto gate = std::make_shared<testing::FakeReleases>();
  gate->image = "sha256:ABC";
  releases = gate;
  Reconciler r = Rec();
  auto out = r.Reconcile(ctx);
  EXPECT_EQ(core::testing::Err(out.err), "placement: the release gate returned \"sha256:ABC\"");
  EXPECT_TRUE(out.answer) << "the report comes back with a late error";

  // The tick comes before any read, so there is no report to return.
  gate->tick = Fail("gate down");
  out = Rec().Reconcile(ctx);
  EXPECT_EQ(core::testing::Err(out.err), "placement: release tick: gate down");
  EXPECT_FALSE(out.answer);
}

// Checks both sides of the 1800 s limit. A stale host gets nothing new but keeps the placement it
// has.
TEST_F(ReconcileTest, UsabilityGatesOnlyNewPlacements) {
  OrgID a = SeedOrg();
  std::string lh = Host();
  Reports(lh, "[]", 1800);
  EXPECT_EQ(Pass().placed.size(), 1u) << "1800 s old is still usable";
  // Seeded after the first pass, so that b's lighthouse is the one key missing when the host goes
  // stale.
  OrgID b = SeedOrg();
  Reports(lh, "[]", 1801);
  Report rep = Pass();
  EXPECT_TRUE(rep.placed.empty());
  EXPECT_TRUE(rep.refused.empty()) << "an unusable host is skipped without a refusal";
  EXPECT_FALSE(PlacementOf(a, lh).empty()) << "and keeps what it has";
  EXPECT_TRUE(std::find(Kinds().begin(), Kinds().end(), "edge.host-missed-checkin " + lh) !=
              Kinds().end());
  // a's placement is the only one on the host, so there is a single hold, made of the org and the
  // placement ID.
  EXPECT_EQ(holds, std::vector<std::string>{a.Text() + " " + PlacementOf(a, lh)});
  (void)b;
}

// Two orgs want a lighthouse on each of two hosts, which makes four keys, and none can be placed.
TEST_F(ReconcileTest, CapAndPortsRefuseWithAlarms) {
  OrgID a = SeedOrg(), b = SeedOrg();
  // The last argument is the capacity: at 0 the host is full from the start, while its ports are
  // all free.
  std::string full = Host("lighthouse", 4200, 4299, 0);
  // The other way round: room for 5 placements but no port, since 4499 and 4501 are taken below
  // and 4500 is never given.
  std::string ports = Host("lighthouse", 4499, 4501, 5);
  Sql(
      fmt::format("INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('{0}', 4499, '{1}', "
                  "'relay'), ('{0}', 4501, '{1}', 'relay')",
                  ports, op));
  Report rep = Pass();
  EXPECT_TRUE(rep.placed.empty());
  EXPECT_EQ(rep.refused.size(), 4u);
  std::vector<std::string> kinds = Kinds();
  // Two, because the alarm is raised for each refused key, not once per host.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "edge.cap-reached " + full + " cap"), 2);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "edge.cap-reached " + ports + " ports"), 2);
  // The cap message names the refused org, so this looks for a's; the port message below is the
  // same for both orgs.
  EXPECT_TRUE(std::find(rep.alarms.begin(), rep.alarms.end(),
                        fmt::format("edge.cap-reached: edge host {} is at its cap of 0 "
                                    "placements: lighthouse for {} refused",
                                    full, HandleOf(a))) != rep.alarms.end());
  EXPECT_TRUE(std::find(rep.alarms.begin(), rep.alarms.end(),
                        fmt::format("edge.cap-reached: edge host {} has no free port in "
                                    "4499-4501",
                                    ports)) != rep.alarms.end());
  (void)b;
}

// Follows two placements of one org through their life: placed, live, replaced, re-minted and
// removed. Each step starts from the rows the one before it left.
TEST_F(ReconcileTest, LiveRemintReplaceAndRemove) {
  OrgID a = SeedOrg();
  Grant(a);
  std::string lh = Host();
  Report first = Pass();
  ASSERT_EQ(first.placed.size(), 2u) << "a lighthouse and, with a live grant, a federation one";
  std::string p = PlacementOf(a, lh), f = PlacementOf(a, lh, "fedlighthouse");

  // Enrolled and reported running: live, the org bumped, FedLive once.
  std::string dev = Enrol(p), fdev = Enrol(f);
  Reports(lh, "[" + Running(p) + "," + Running(f) + "]");
  // Read after enrolling and reporting, so a rise can only come from the pass.
  int64_t gen = Gen(a);
  Report live = Pass();
  EXPECT_EQ(live.live.size(), 2u);
  EXPECT_GT(Gen(a), gen);
  // Two placements went live, but only the fedlighthouse adds its org to the FedLive calls.
  EXPECT_EQ(fedLive, std::vector<std::string>{a.Text()});
  EXPECT_NE(Col(p, "live_since"), "");

  // Its device revoked: re-placed with the old device kept out, same port.
  std::string port = Col(p, "port");
  Sql(fmt::format("UPDATE devices SET status = 'revoked' WHERE id = '{}'", dev));
  Report rep = Pass();
  EXPECT_EQ(rep.replaced, std::vector<std::string>{p});
  EXPECT_EQ(Col(p, "device_id"), "");
  EXPECT_EQ(Col(p, "live_since"), "");
  EXPECT_EQ(Col(p, "port"), port);
  EXPECT_EQ(LastAudit(a, "verb || ' ' || (detail->>'previous_device')"),
            "edge.placement.replace " + dev);
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'device.revoke'", a)), 0)
      << "a revoked device isn't revoked again";

  // Its code ends unused: re-minted, one unrevoked unused code left.
  Step(3600);
  // Reported anew because the last report is now 3600 s old, past the 1800 s limit. p is left out,
  // as it has no instance.
  Reports(lh, "[" + Running(f) + "]");
  rep = Pass();
  EXPECT_EQ(rep.reminted, std::vector<std::string>{p});
  EXPECT_EQ(Count(fmt::format("FROM join_codes WHERE placement_id = '{}' AND NOT revoked AND "
                              "used = 0",
                              p)),
            1);
  // One code each from placing, replacing and re-minting.
  EXPECT_EQ(Count(fmt::format("FROM join_codes WHERE placement_id = '{}'", p)), 3);
  // The cast of -> keeps a JSON null as the text "null". With ->> it would be an SQL NULL, and so
  // would the whole joined string.
  EXPECT_EQ(LastAudit(a, "verb || ' ' || (detail->'previous_device')::text"),
            "edge.placement.remint null");

  // The last live grant ends: the federation lighthouse goes, its device revoked.
  Sql(fmt::format("UPDATE grants SET state = 'revoked' WHERE org_id = '{}'", a));
  rep = Pass();
  EXPECT_EQ(rep.removed, std::vector<std::string>{f});
  EXPECT_EQ(Value(fmt::format("SELECT status FROM devices WHERE id = '{}'", fdev)), "revoked");
  // The port row left is p's; the one of f went with its placement.
  EXPECT_EQ(Count(fmt::format("FROM edge_ports WHERE org_id = '{}'", a)), 1);
  EXPECT_EQ(Count(fmt::format("FROM addr_leases WHERE device_id = '{}'", f)), 0);
  EXPECT_EQ(Count(fmt::format("FROM join_codes WHERE placement_id = '{}' AND NOT revoked", f)), 0);

  // A suspended org loses the rest.
  Sql(fmt::format("UPDATE orgs SET status = 'suspended' WHERE id = '{}'", a));
  rep = Pass();
  EXPECT_EQ(rep.removed, std::vector<std::string>{p});
  EXPECT_EQ(Count(fmt::format("FROM edge_placements WHERE org_id = '{}'", a)), 0);
}

// A decommissioned device counts as gone but isn't revoked yet, so replacing it must revoke it.
// With an already revoked device, as in the test above, that step is skipped.
TEST_F(ReconcileTest, ADecommissionedDeviceIsRevokedOnReplace) {
  OrgID a = SeedOrg();
  std::string lh = Host();
  Pass();
  std::string p = PlacementOf(a, lh);
  std::string dev = Enrol(p);
  Sql(fmt::format("UPDATE devices SET status = 'decommissioned' WHERE id = '{}'", dev));
  EXPECT_EQ(Pass().replaced, std::vector<std::string>{p});
  EXPECT_EQ(Value(fmt::format("SELECT status FROM devices WHERE id = '{}'", dev)), "revoked");
}

TEST_F(ReconcileTest, BadHostedRelayIsOffAndAlarmed) {
  OrgID a = SeedOrg();
  // A valid JSON string, so it parses and fails only the check for a boolean.
  SetSetting(a, "hosted_relay", "\"yes\"");
  // With the setting read as on, this host would get a relay for a, so the empty placed list shows
  // that it is off.
  std::string relay = Host("relay");
  Report rep = Pass();
  EXPECT_TRUE(rep.placed.empty());
  EXPECT_EQ(rep.alarms, std::vector<std::string>{fmt::format(
                            "edge.config: {}'s hosted_relay setting isn't a boolean: read as off",
                            HandleOf(a))});
  EXPECT_EQ(raised.at(0).org, a);
  EXPECT_EQ(raised.at(0).subject, "org");
  (void)relay;
}

// Covers the alarms on a host's cap, ports and memory, then those on placements that aren't
// running or never went live.
TEST_F(ReconcileTest, HostAndPlacementAlarms) {
  OrgID a = SeedOrg();
  // Ports 4242 to 4251 are 10, with a cap of 8. Seven seeded placements and a's own make 8, which
  // reaches the cap and uses 8 of the 10 ports.
  std::string small = Host("lighthouse", 4242, 4251, 8);
  std::string odd = Host("relay", 4495, 4504, 10);  // nothing placed: 0 of 9 usable ports
  Sql(fmt::format("UPDATE edge_hosts SET mem_pct = 70 WHERE device_id = '{}'", odd));
  // 7 placements of other orgs on the small host; a's makes 8 of 10 usable ports.
  std::vector<std::string> seeded;
  // These take 4243 to 4249, each for a new org whose lighthouse key is thereby already met. Only
  // a's key is missing.
  for (int i = 0; i < 7; ++i)
    seeded.push_back(SeedPlacement(SeedOrg(), small, "lighthouse", 4243 + i, std::nullopt, false));
  Report rep = Pass();
  ASSERT_EQ(rep.placed.size(), 1u);
  std::vector<std::string> kinds = Kinds();
  // Raised although no key was refused: holding 8 of 8 is enough.
  EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), "edge.cap-reached " + small + " cap") !=
              kinds.end());
  EXPECT_TRUE(std::find(rep.alarms.begin(), rep.alarms.end(),
                        fmt::format("edge.memory: edge host {} memory at 70%", odd)) !=
              rep.alarms.end());
  EXPECT_TRUE(std::find(rep.alarms.begin(), rep.alarms.end(),
                        fmt::format("edge.port-range: edge host {} uses 8 of 10 ports in "
                                    "4242-4251",
                                    small)) != rep.alarms.end());
  EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), "edge.port-range " + odd) == kinds.end());

  // Not running 600 s after its start; at 599 s its alarms are held.
  std::string p = PlacementOf(a, small);
  Sql(fmt::format("UPDATE edge_placements SET created_at = '{}' WHERE id = '{}'",
                  FormatRFC3339Nano(clock - std::chrono::seconds(599)), p));
  // With a device the placement is judged by whether its instance runs. Without one it would be
  // judged as never live.
  Enrol(p);
  // Drops the holds of the first pass, so the check below sees only those of the next one.
  holds.clear();
  Pass();
  EXPECT_EQ(holds, std::vector<std::string>{a.Text() + " " + p});
  Step(1);
  // A fresh report with no instances, which is where "not reported" in the message comes from.
  Reports(small, "[]");
  Reports(odd, "[]");
  std::string q = seeded[0];
  // 3 h 5 min 17 s appears as 3h5m0s in the alarm: the odd seconds are dropped. This placement was
  // never enrolled, so it has no instance at all.
  Sql(fmt::format("UPDATE edge_placements SET created_at = '{}' WHERE id = '{}'",
                  FormatRFC3339Nano(clock - std::chrono::seconds(3 * 3600 + 5 * 60 + 17)), q));
  rep = Pass();
  EXPECT_TRUE(std::find(rep.alarms.begin(), rep.alarms.end(),
                        fmt::format("edge.instance-not-running: lighthouse {} on edge host {} "
                                    "isn't running (not reported)",
                                    Col(p, "name"), small)) != rep.alarms.end())
      << json::Marshal(rep);
  EXPECT_TRUE(std::find(rep.alarms.begin(), rep.alarms.end(),
                        fmt::format("edge.placement-never-live: lighthouse {} on edge host {} "
                                    "has no instance after 3h5m0s (its code is re-minted each "
                                    "hour)",
                                    Col(q, "name"), small)) != rep.alarms.end());
}

TEST_F(ReconcileTest, LighthouseShareDrop) {
  OrgID a = SeedOrg(), b = SeedOrg();
  // Three of five devices report true, a share of 0.6, shown as 60%.
  for (int i = 0; i < 5; ++i) {
    std::string d = SeedDevice(a, fmt::format("e{}", i));
    // The doubled braces are fmt's escape for single ones, so the stored health is
    // {"lighthouse_ok":true} or the same with false.
    Sql(
        fmt::format("UPDATE devices SET last_seen = now(), health = '{{\"lighthouse_ok\":{}}}' "
                    "WHERE id = '{}'",
                    i < 3 ? "true" : "false", d));
  }
  // Two seen devices are too few for an alarm, so the report below has a's alone.
  for (int i = 0; i < 2; ++i) {
    std::string d = SeedDevice(b, fmt::format("e{}", i));
    Sql(fmt::format("UPDATE devices SET last_seen = now() WHERE id = '{}'", d));
  }
  Report rep = Pass();
  EXPECT_EQ(rep.alarms,
            std::vector<std::string>{fmt::format("edge.lighthouse-ok-drop: only 60% of 5 recently "
                                                 "seen devices in {} report lighthouse_ok",
                                                 HandleOf(a))})
      << "b counts only 2";
}

}  // namespace
}  // namespace korvel::edge::placement
