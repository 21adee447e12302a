/*
 * Feeds JSON reads and hand-built reservation renders through the policy diff and the reach map,
 * and compares the whole result, error texts included. The port and access tests need no read. The
 * diff tests start from one read and one render set that agree, change a single thing on either
 * side, and check the count of differences with the lists behind it. The reach tests edit the
 * devices of a read and compare the targets listed per zone. Reads go through Parse as text, so an
 * edit has to leave a document that Parse accepts.
 */
#include "v0read/diff.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "base/json.h"
#include "core/netpolicy/reservations_render.h"
#include "v0read/read.h"
#include "v0read/testing/readfile.h"

namespace korvel::v0read {
namespace {

namespace bj = boost::json;
using core::RenderedRule;

// Covers the rule that ranges are stored sorted and merged: 80 and 81-90 only touch, yet become
// 80-90, while 24-30 and 22-25 overlap and arrive in the wrong order, yet become 22-30.
TEST(PortsTest, MergeMinusAndText) {
  // The ranges in add build the first set, those in minus the second, and want is the text of the
  // first less the second.
  struct C {
    std::vector<std::pair<int, int>> add, minus;
    const char* want;
  };
  // Taking 22 and 80 out of 1-1000 cuts it twice and leaves three ranges. Taking away everything
  // leaves a set whose text is empty, not "any".
  const C cases[] = {
      {{{22, 22}, {80, 80}}, {}, "22,80"},
      {{{80, 80}, {81, 90}}, {}, "80-90"},
      {{{24, 30}, {22, 25}}, {}, "22-30"},
      {{{1, 65535}}, {}, "any"},
      {{{1, 1000}}, {{22, 22}, {80, 80}}, "1-21,23-79,81-1000"},
      {{{1, 100}}, {{1, 65535}}, ""},
  };
  for (const auto& c : cases) {
    Ports a, b;
    for (auto [lo, hi] : c.add) a.Add(lo, hi);
    for (auto [lo, hi] : c.minus) b.Add(lo, hi);
    EXPECT_EQ(a.Minus(b).String(), c.want);
  }
}

TEST(PortsTest, PeersSortAddressesByValue) {
  Access a;
  // The peers are granted in an order that differs from the wanted one, so the result can't pass
  // by keeping the order of insertion.
  a.Grant("inbound", {"org", "cidr:10.2.0.0/16", "10.0.0.10", "10.0.0.9"}, "tcp", 22, 22);
  std::vector<std::string> peers;
  // Subtracting an empty Access returns all the grants, which is how the test reads a private map.
  for (const auto& t : a.Minus(Access{})) peers.push_back(t.peer);
  EXPECT_EQ(peers, (std::vector<std::string>{"10.0.0.9", "10.0.0.10", "cidr:10.2.0.0/16", "org"}));
}

// Takes the port as a JSON value because a render may carry a number, a range as text or "any".
// The failure test relies on this too when it puts an array there.
RenderedRule R(bj::value port, std::string proto, std::vector<std::string> groups = {},
               std::string host = "") {
  RenderedRule r;
  r.port = std::move(port), r.proto = std::move(proto), r.groups = std::move(groups);
  r.host = std::move(host);
  return r;
}

// Gives each reservation the same access: ssh for tech, 8000-8080 from anyone, and everything
// outbound. Protocol "any" widens to tcp, udp and icmp, so one reservation amounts to seven
// tuples. The address must parse, since the result is dereferenced unchecked.
core::ReservationRender Res(std::string host, std::string v4, std::string state = "claimed") {
  core::ReservationRender r;
  r.hostname = std::move(host), r.v4 = *IPAddr::Parse(v4), r.state = std::move(state);
  r.zone = "user";
  r.inbound = {R(22, "tcp", {"tech"}), R("8000-8080", "any", {}, "any")};
  r.outbound = {R("any", "any", {}, "any")};
  return r;
}

// The renders that give both migrating devices of the builder's read
// (outbound to the org's range) their access, and the probe its rule.
core::ReservationRenderSet MatchingRenders() {
  // The order is part of the contract: the cases below edit by index, with 0 for pc-1, 1 for
  // laptop-2 and 2 for the probe.
  core::ReservationRenderSet s;
  auto probe = Res("cutover-probe", "10.1.0.250", "open");
  // These rules name neither a group nor a host, and the diff reads them as granted to the whole
  // org.
  probe.inbound = {R(7443, "tcp"), R("any", "icmp")};
  probe.outbound = {};
  s.reservations = {Res("pc-1", "10.1.0.10"), Res("laptop-2", "10.1.0.11"), probe};
  return s;
}

// Returns a reference into the document, so assigning to it replaces the rule in place. Device and
// rule must already exist at the given indexes.
bj::object& InRule(bj::object& r, size_t dev, size_t k) {
  return r["devices"]
      .as_array()[dev]
      .as_object()["firewall"]
      .as_object()["inbound"]
      .as_array()[k]
      .as_object();
}

// The capitals are deliberate input: the result is expected to carry the name in lower case and to
// match the reservation spelled that way.
const Probe kProbe{"Cutover-Probe", *IPAddr::Parse("10.1.0.250"), 7443};

// One change and its outcome. The read edit works on the JSON before parsing, the renders edit on
// the render set just before the diff, and unexpected is the total the diff must report.
struct DiffCase {
  const char* name;
  std::function<void(bj::object&)> read;
  std::function<void(core::ReservationRenderSet&)> renders;
  int64_t unexpected;
  std::function<void(const PolicyDiff&)> check;
};

TEST(PolicyDiffTest, DevicesProbeAndExtras) {
  // A generic lambda, so the same do-nothing value fits both kinds of edit.
  auto none = [](auto&) {};
  const DiffCase cases[] = {
      {"matching renders are clean", none, none, 0,
       [](const PolicyDiff& d) {
         ASSERT_EQ(d.devices.size(), 2u);  // the decommissioned device doesn't migrate
         EXPECT_EQ(d.devices[0].reservation, "claimed");
         EXPECT_TRUE(d.devices[0].zone_ok);
         EXPECT_EQ(d.probe.reservation, "open");
         EXPECT_EQ(d.probe.hostname, "cutover-probe");
         // The probe's expected access follows from its port alone: that port over tcp, and icmp,
         // both from the org.
         EXPECT_EQ(d.probe.expected, (std::vector<Tuple>{{"inbound", "org", "icmp", "any"},
                                                         {"inbound", "org", "tcp", "7443"}}));
         EXPECT_TRUE(d.probe.missing.empty());
       }},
      {"no reservation: missing, and all of v0's access", none,
       [](core::ReservationRenderSet& s) { s.reservations.erase(s.reservations.begin() + 1); }, 1,
       [](const PolicyDiff& d) {
         // Seven tuples are lost here, but the case expects a count of 1: the count goes up per
         // device, not per tuple.
         const auto& dd = d.devices[1];
         EXPECT_EQ(dd.reservation, "missing");
         EXPECT_TRUE(dd.korvel_only.empty());
         EXPECT_EQ(dd.v0_only, (std::vector<Tuple>{{"inbound", "org", "icmp", "any"},
                                                   {"inbound", "org", "tcp", "8000-8080"},
                                                   {"inbound", "org", "udp", "8000-8080"},
                                                   {"inbound", "tech", "tcp", "22"},
                                                   {"outbound", "org", "icmp", "any"},
                                                   {"outbound", "org", "tcp", "any"},
                                                   {"outbound", "org", "udp", "any"}}));
         // An empty korvel_zone is left out of the JSON, so a reader can't take it for a zone with
         // an empty name.
         EXPECT_EQ(json::Marshal(dd).find("korvel_zone"), std::string::npos);
       }},
      {"another host name at the address counts though the access is equal", none,
       [](core::ReservationRenderSet& s) { s.reservations[0].hostname = "pc-9"; }, 1,
       [](const PolicyDiff& d) { EXPECT_EQ(d.devices[0].reservation, "other-hostname"); }},
      {"client and techs groups read as tech; an icmp rule on port 8 grants any",
       [](bj::object& r) {
         // A rule names its peers under "group" or "groups", so the single form is removed before
         // the list is set.
         InRule(r, 0, 0).erase("group");
         InRule(r, 0, 0)["groups"] = bj::array{"clients", "techs"};
         // The icmp rule replaces the tcp one, so the device differs both ways: icmp is only in
         // v0, and tcp 22 is only in the render. It still counts once.
         InRule(r, 1, 0) = bj::object{{"port", 8}, {"proto", "icmp"}, {"group", "techs"}};
       },
       none, 1,
       [](const PolicyDiff& d) {
         EXPECT_TRUE(d.devices[0].Clean());
         EXPECT_EQ(d.devices[1].v0_only, (std::vector<Tuple>{{"inbound", "tech", "icmp", "any"}}));
         EXPECT_EQ(d.devices[1].korvel_only,
                   (std::vector<Tuple>{{"inbound", "tech", "tcp", "22"}}));
       }},
      {"another cidr and a tag group by member address; a local network elsewhere adds nothing",
       [](bj::object& r) {
         InRule(r, 0, 0) = bj::object{{"port", 22}, {"proto", "tcp"}, {"cidr", "10.9.0.0/16"}};
         // A rule bound to a local network that the device isn't in grants nothing, so the org's
         // 8000-8080 drops out of v0's side.
         InRule(r, 0, 1)["local_cidr"] = "10.1.9.0/24";
         InRule(r, 1, 0) = bj::object{{"port", 22}, {"proto", "tcp"}, {"group", "finance"}};
       },
       none, 2,
       [](const PolicyDiff& d) {
         EXPECT_EQ(d.devices[0].v0_only,
                   (std::vector<Tuple>{{"inbound", "cidr:10.9.0.0/16", "tcp", "22"}}));
         // One tuple for tech on tcp 22, plus tcp, udp and icmp for the org, makes four.
         EXPECT_EQ(d.devices[0].korvel_only.size(), 4u);  // tech 22 and the org's 8000-8080
         // A tag group has no counterpart by name, so it is spelled out as its members' addresses.
         // The device itself is among them.
         EXPECT_EQ(d.devices[1].v0_only,
                   (std::vector<Tuple>{{"inbound", "10.1.0.10", "tcp", "22"},
                                       {"inbound", "10.1.0.11", "tcp", "22"}}));
       }},
      {"a rendered 443 decoded as a floating-point value grants 443", none,
       [](core::ReservationRenderSet& s) { s.reservations[2].inbound[0].port = 7443.0; }, 0,
       [](const PolicyDiff& d) { EXPECT_TRUE(d.probe.missing.empty()); }},
      {"an extra reservation counts once; no probe reservation counts once", none,
       [](core::ReservationRenderSet& s) {
         // Moving the probe's reservation causes two differences: an address that no migrating
         // device or probe has, and a probe without a reservation.
         s.reservations[2].v4 = *IPAddr::Parse("10.1.0.77");
         s.reservations[2].hostname = "stray";
       },
       2,
       [](const PolicyDiff& d) {
         EXPECT_EQ(d.extra_reservations, std::vector<std::string>{"10.1.0.77 stray"});
         EXPECT_EQ(d.probe.reservation, "missing");
         EXPECT_EQ(d.probe.missing, (std::vector<Tuple>{{"inbound", "org", "icmp", "any"},
                                                        {"inbound", "org", "tcp", "7443"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = testing::ValidRead();
    // Gives the devices an outbound rule to the org's range, matching the outbound "any" of the
    // renders. It runs before the case's own edit so that the edit has the last word.
    for (size_t i = 0; i < 3; ++i)
      f["devices"].as_array()[i].as_object()["firewall"].as_object()["outbound"] =
          bj::array{bj::object{{"port", "any"}, {"proto", "any"}, {"cidr", "10.1.0.0/16"}}};
    c.read(f);
    auto r = Parse(testing::Text(f));
    ASSERT_TRUE(r) << r.error().text();
    auto s = MatchingRenders();
    c.renders(s);
    auto d = r->Diff(s, kProbe);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->unexpected, c.unexpected);
    // Clean must mean exactly that the count is zero, so the two are checked together in each
    // case.
    EXPECT_EQ(d->clean, c.unexpected == 0);
    c.check(*d);
  }
}

// Input that can't be compared ends the diff with an error naming the device and the rule, and
// isn't counted as a difference.
TEST(PolicyDiffTest, FailuresEndTheDiff) {
  auto f = testing::ValidRead();
  InRule(f, 0, 0).erase("group");
  // "techs" is a role and "finance" a tag. Each can be expressed alone, as the cases above show,
  // but the two in one rule can't.
  InRule(f, 0, 0)["groups"] = bj::array{"techs", "finance"};
  auto r = Parse(testing::Text(f));
  ASSERT_TRUE(r) << r.error().text();
  auto d = r->Diff(MatchingRenders(), kProbe);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(),
            "10.1.0.10 firewall.inbound[0]: groups [techs finance]: a role group with a tag isn't "
            "expressible by IP");

  auto ok = Parse(testing::Text(testing::ValidRead()));
  auto s = MatchingRenders();
  // An array is no port. The error names the host and prints both the value and its kind.
  s.reservations[0].inbound[0].port = bj::array{1};
  d = ok->Diff(s, kProbe);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "pc-1: a rendered port [1] ([]interface {})");
}

// Runs the diff as it would be after the cutover: the probe's reservation is gone and the probe
// given has the zero address, so the result reads "gone" and expects no access.
TEST(PolicyDiffTest, AfterTheWindow) {
  auto r = Parse(testing::Text(testing::ValidRead()));
  auto s = MatchingRenders();
  s.reservations.pop_back();
  auto d = r->Diff(s, Probe{});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->probe.reservation, "gone");
  EXPECT_TRUE(d->probe.missing.empty());
  // The outbound rules aren't rewritten here as in the table test, so the devices may differ
  // already. Only the increase is checked.
  int64_t before = d->unexpected;
  // The first three rules are tied to the probe by id, by target group and by source group. The
  // fourth has no tie and must stay out of the leftovers.
  d->AfterWindow({{"cutover-probe-tcp", {}, {}},
                  {"r2", {"tech"}, {"cutover-probe"}},
                  {"r3", {"cutover-probe"}, {}},
                  {"r4", {"tech"}, {"web"}}});
  EXPECT_EQ(d->probe_leftover, (std::vector<std::string>{"cutover-probe-tcp", "r2", "r3"}));
  EXPECT_EQ(d->unexpected, before + 3);
  EXPECT_FALSE(d->clean);
}

}  // namespace
}  // namespace korvel::v0read

namespace korvel::v0read {
namespace {

// A port is a target for a zone when all of its members, leaving out the serving device itself,
// get in under the device's inbound rules.
TEST(ReachTest, TargetsEveryOtherMemberReaches) {
  auto f = testing::ValidRead();
  auto& devs = f["devices"].as_array();
  // Device 0 (user) serves 443 from the org and 8443 to finance only;
  // device 1 (user) has only a UDP port; a third active device sits in
  // the resource zone and serves 22 to 10.1.0.0/24.
  auto& d0 = devs[0].as_object();
  d0["resource_ports"] = bj::array{bj::object{{"port", 443}, {"proto", "tcp"}},
                                   bj::object{{"port", 8443}, {"proto", "tcp"}},
                                   bj::object{{"port", 53}, {"proto", "udp"}}};
  d0["firewall"].as_object()["inbound"] =
      bj::array{bj::object{{"port", 443}, {"proto", "tcp"}, {"host", "any"}},
                bj::object{{"port", 8443}, {"proto", "tcp"}, {"group", "finance"}},
                bj::object{{"port", 22}, {"proto", "tcp"}, {"group", "techs"}}};
  devs[1].as_object()["resource_ports"] = bj::array{bj::object{{"port", 53}, {"proto", "udp"}}};
  auto d3 = testing::Device("10.1.0.20", "db-1");
  d3["zone"] = "resource";
  // The groups a device carries decide which group rules let it in; without finance here, 8443 on
  // device 0 stays closed to this device.
  d3["cert_groups"] = bj::array{"clients"};
  d3["resource_ports"] = bj::array{bj::object{{"port", 22}, {"proto", "tcp"}}};
  d3["firewall"].as_object()["inbound"] =
      bj::array{bj::object{{"port", 22}, {"proto", "tcp"}, {"cidr", "10.1.0.0/24"}}};
  devs.push_back(d3);
  testing::Counts(f);
  auto r = Parse(testing::Text(f));
  ASSERT_TRUE(r) << r.error().text();
  auto m = r->Reach();
  ASSERT_TRUE(m) << m.error().text();
  // The read's zone "resource" comes out under its new name, "resource-internal". The
  // decommissioned device isn't listed.
  EXPECT_EQ(m->devices,
            (std::map<std::string, std::string>{
                {"10.1.0.10", "user"}, {"10.1.0.11", "user"}, {"10.1.0.20", "resource-internal"}}));
  // resource-1 is device 0; device 1 (UDP only) takes no number, so db-1
  // is resource-2: alone in its zone, it is a target only for the user
  // zone, whose members both lie in 10.1.0.0/24. db-1 doesn't carry
  // finance, so 8443 isn't a target in its zone.
  EXPECT_EQ(m->zones, (std::map<std::string, std::vector<ReachTarget>>{
                          {"resource-internal", {{"10.1.0.10", 443, "resource-1"}}},
                          {"user",
                           {{"10.1.0.10", 443, "resource-1"},
                            {"10.1.0.10", 8443, "resource-1"},
                            {"10.1.0.20", 22, "resource-2"}}}}));

  // One member outside the cidr keeps the target out of its zone; the
  // techs grant never counts.
  devs[1].as_object()["v4"] = "10.1.1.11";
  d0["firewall"].as_object()["inbound"].as_array()[1].as_object()["group"] = "techs";
  testing::Counts(f);
  r = Parse(testing::Text(f));
  ASSERT_TRUE(r) << r.error().text();
  m = r->Reach();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->zones, (std::map<std::string, std::vector<ReachTarget>>{
                          {"resource-internal", {{"10.1.0.10", 443, "resource-1"}}},
                          {"user", {{"10.1.0.10", 443, "resource-1"}}}}));
}

// With no device left to migrate the map is empty yet valid, and a rule that can't be expressed
// fails here with the same wording as in the diff.
TEST(ReachTest, EmptyAndFailing) {
  auto f = testing::ValidRead();
  for (auto& d : f["devices"].as_array()) d.as_object()["status"] = "revoked";
  testing::Counts(f);
  auto m = Parse(testing::Text(f))->Reach();
  ASSERT_TRUE(m);
  // Both maps are written as empty objects, not left out, so a script can rely on the keys being
  // there.
  EXPECT_EQ(json::Marshal(*m), R"({"format":"korvel-reach-map/1","devices":{},"zones":{}})");

  f = testing::ValidRead();
  auto& rule = InRule(f, 0, 0);
  rule.erase("group");
  rule["groups"] = bj::array{"finance", "guests"};
  m = Parse(testing::Text(f))->Reach();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "10.1.0.10 firewall.inbound[0]: groups [finance guests]: a role group with a tag isn't "
            "expressible by IP");
}

}  // namespace
}  // namespace korvel::v0read
