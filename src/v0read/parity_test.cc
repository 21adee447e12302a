/*
 * Checks the infrastructure comparison between a parsed read and the new org's state. The table
 * test starts each row from a valid read and an org that matches it, changes one or both, and
 * compares the three finding lists line by line, so wording and order both count. A change to the
 * read is made on its JSON tree, which is then written out as text and goes through Parse, so a
 * changed read must still pass the parser's own checks. A last test fixes how empty lists are
 * written as JSON.
 */
#include "v0read/parity.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "base/egress_status.h"
#include "base/json.h"
#include "core/netpolicy/egress_scope.h"
#include "v0read/read.h"
#include "v0read/testing/readfile.h"

namespace korvel::v0read {
namespace {

namespace bj = boost::json;
using Lines = std::vector<std::string>;

// Dereferences the parse result unchecked, so it is only for literals that are well-formed
// prefixes.
IPPrefix P(std::string_view s) { return *IPPrefix::Parse(s); }

// Builds an active edge device. Being latched is told by whether edge_live_since is set, not by
// its value: a zero Time already counts, and the unlatched case resets the field.
store::db::Device Edge(std::string id, std::string kind, std::optional<std::string> site,
                       bool latched = true) {
  store::db::Device d;
  d.id = std::move(id);
  d.kind = ParseDeviceKind(kind).value();
  d.status = DeviceStatus::kActive;
  d.site_id = std::move(site);
  if (latched) d.edge_live_since = Time{};
  return d;
}

// The org that matches the builder's valid read exactly.
InfraState Matching() {
  InfraState st;
  store::db::Site s1, s2;
  s1.id = "s1", s1.slug = "main-office", s1.lan_cidrs = {P("192.168.1.0/24")};
  // Only main-office gets a NAT slice. Depot stays without one, which is what lets a later row
  // create a slice on one side only by setting it there.
  s1.nat_slice = P("172.20.1.0/24");
  s2.id = "s2", s2.slug = "depot", s2.lan_cidrs = {P("192.168.2.0/24")};
  st.sites = {s1, s2};
  // The gateway belongs to site s1 by id, while the relay has no site. The placement below points
  // at the relay's id r1, and that link is what makes one hosted relay live.
  st.edge = {Edge("gw1", "gateway", "s1"), Edge("r1", "relay", std::nullopt)};
  st.placements = {{"relay", "hosted-1", "r1"}};
  st.hosted_relay = true;
  core::NatInfo n;
  n.family = "v4", n.nat_ip = "172.20.1.5", n.lan_ip = "192.168.1.10", n.site = "main-office";
  // This is the zone name after mapping: v0's resource and user-resource both become
  // resource-internal, so the comparison is made on mapped names.
  n.zone = "resource-internal", n.profiles = {"web"};
  st.nat = {n};
  store::db::EgressRow w;
  w.name = "office-out", w.cidrs = std::vector<IPPrefix>{P("0.0.0.0/0")},
  w.status = EgressStatus::kActive;
  w.anchor_sites = {"s1"}, w.device_scope = {R"({"ips":[],"devices":["dev-1"]})"};
  st.egress = {w};
  core::ReservationView r;
  r.v4_addr = *IPAddr::Parse("10.1.0.10"), r.claimed_by = "dev-1";
  st.reservations = {r};
  return st;
}

// Returns a reference into the tree, so the row is edited in place. The reference holds only while
// the array isn't resized, and i must be a row that exists.
bj::object& OrgRow(bj::object& r, const char* member, size_t i) {
  return r["org"].as_object()[member].as_array()[i].as_object();
}

// One table row. The read function edits the JSON before it is parsed, and the org function edits
// the state that Matching() returns. The three lists are the exact findings expected, in order.
struct ParityCase {
  const char* name;
  std::function<void(bj::object&)> read;
  std::function<void(InfraState&)> org;
  Lines differences, after_claim, notes;
};

TEST(InfraParityTest, FindingsByStepAndRow) {
  // A generic lambda, so the same no-op converts to both function types of the table.
  auto none = [](auto&) {};
  const ParityCase cases[] = {
      {"matching org is clean", none, none, {}, {}, {}},
      {"empty read against an empty org",
       [](bj::object& r) {
         // These four lists may be empty in a valid read. They are emptied together because NAT
         // and egress rows refer to sites: clearing sites alone would make Parse refuse the file.
         for (const char* m : {"infra", "sites", "nat", "egress"})
           r["org"].as_object()[m] = bj::array{};
       },
       [](InfraState& st) { st = InfraState{}; },
       {},
       {},
       {}},
      {"format 1 notes the slices instead of comparing them",
       [](bj::object& r) { r = testing::ValidRead(/*v1=*/true); },
       [](InfraState& st) { st.sites[0].nat_slice = P("172.30.0.0/24"); },
       {},
       {},
       {"site main-office: NAT slice 172.30.0.0/24 (check it against the client sheet's v0 slice)",
        "site depot: NAT slice none (check it against the client sheet's v0 slice)"}},
      {"slice on one side only",
       none,
       [](InfraState& st) { st.sites[1].nat_slice = P("172.21.0.0/24"); },
       {"site depot: NAT slice 172.21.0.0/24, v0's none (the same NAT addresses need the same "
        "slice)"},
       {},
       {}},
      {"an unlatched gateway doesn't count; NAT64 always differs; an extra org site",
       none,
       [](InfraState& st) {
         // Three independent changes in one row, which also fixes the order of findings: the
         // read's sites come first in their order, then the org's site that no read site matches.
         st.edge[0].edge_live_since.reset();
         st.sites[1].nat64_prefix = P("64:ff9b::/96");
         store::db::Site lab;
         lab.id = "s3", lab.slug = "lab";
         st.sites.push_back(lab);
       },
       {"site main-office: 0 latched gateway(s), v0 runs 1 (a pair keeps v0's failover; another "
        "carries the site's slice too)",
        "site depot: NAT64 prefix 64:ff9b::/96; v0 has no NAT64",
        "site lab: in the org, not in the read"},
       {},
       {}},
      {"hosted relay setting off",
       none,
       [](InfraState& st) { st.hosted_relay = false; },
       {"hosted relays: v0 has 1; the org has none (operator: edge relay --hosted true)"},
       {},
       {}},
      {"hosted relay setting unread",
       none,
       [](InfraState& st) { st.hosted_relay_unread = true; },
       {"hosted relays: the org's hosted_relay setting doesn't read as true or false"},
       {},
       {}},
      {"a placement on a device that isn't an active relay isn't live",
       none,
       [](InfraState& st) { st.placements[0].device = "gw1"; },
       {"hosted relays: set, not placed yet (0 live relay placements; v0 has 1): wait for the "
        "reconciler, then edge placements"},
       {},
       {}},
      {"a placement of another kind, or of a kind no listing has, on the relay isn't live",
       none,
       [](InfraState& st) {
         // The first placement has the wrong kind and the second differs only in the case of its
         // first letter. Both point at the active relay r1, so this shows that the kind is
         // compared exactly.
         st.placements = {{"lighthouse", "lh-1", "r1"}, {"Relay", "hosted-1", "r1"}};
       },
       {"hosted relays: set, not placed yet (0 live relay placements; v0 has 1): wait for the "
        "reconciler, then edge placements"},
       {},
       {}},
      {"two hosted hosts, one live placement; a serving relay isn't a site relay",
       [](bj::object& r) {
         // A relay row's site decides how it is counted. relay-2 has none, so with the one already
         // in the read v0 has 2 hosted relays; relay-s names Depot, so it counts as a site relay
         // instead.
         auto& infra = r["org"].as_object()["infra"].as_array();
         infra.push_back(bj::object{{"name", "relay-2"},
                                    {"role", "relay"},
                                    {"v4", "10.1.0.4"},
                                    {"site", ""},
                                    {"host", ""}});
         infra.push_back(bj::object{{"name", "relay-s"},
                                    {"role", "relay"},
                                    {"v4", "10.1.0.5"},
                                    {"site", "Depot"},
                                    {"host", ""}});
         // A lighthouse gives a note and no difference, and it isn't counted among the 2 relay
         // hosts.
         infra.push_back(bj::object{{"name", "lh-1"},
                                    {"role", "lighthouse"},
                                    {"v4", "10.1.0.6"},
                                    {"site", ""},
                                    {"host", ""}});
       },
       none,
       {"site relays: v0 runs 1 (relay-s (10.1.0.5) at site Depot); the org has 0 latched (edge "
        "ignition --kind relay --public <ip:port>)"},
       {},
       {"lighthouse lh-1 (10.1.0.6): Korvel's are hosted (decision 453)",
        "hosted relays: 1 live, v0 has 2 (one per relay host)"}},
      {"nat: empty zone is resource; a different target; an IPv6 entry",
       none,
       [](InfraState& st) {
         // Only the LAN address changes, yet the finding prints site, address and zone of both
         // sides. The two added entries show that a v6 one gets its own wording, and a v4 one
         // unknown to the read is listed as extra.
         st.nat[0].lan_ip = "192.168.1.11";
         core::NatInfo six;
         six.family = "v6", six.nat_ip = "fd00::5", six.site = "depot";
         core::NatInfo extra;
         extra.family = "v4", extra.nat_ip = "172.20.1.9", extra.site = "main-office";
         st.nat.push_back(six);
         st.nat.push_back(extra);
       },
       {"nat 172.20.1.5: site main-office, lan 192.168.1.11, zone resource-internal; v0's site "
        "main-office, lan 192.168.1.10, zone resource-internal",
        "nat fd00::5 (v6, site depot): an IPv6 resource; v0 has none",
        "nat 172.20.1.9: in the org, not in the read"},
       {},
       {}},
      {"nat profiles and a missing entry",
       [](bj::object& r) {
         auto& nat = r["org"].as_object()["nat"].as_array();
         nat.push_back(bj::object{{"nat_v4", "172.20.1.6"},
                                  {"site", "Main Office"},
                                  {"zone", "user"},
                                  {"target", "192.168.1.12"},
                                  {"profiles", bj::array{}}});
       },
       [](InfraState& st) {
         st.nat[0].profiles = {"web", "ssh"};
       },
       {"nat 172.20.1.5: profiles [web ssh], v0's [web]",
        "nat 172.20.1.6: missing (nat add --site main-office --ipv4 --nat_ip 172.20.1.6 --lan_ip "
        "192.168.1.12 --zone user --profiles <v0's>)"},
       {},
       {}},
      {"declared in v0: not carried, and the org's row isn't live",
       [](bj::object& r) { OrgRow(r, "egress", 0)["status"] = "declared"; },
       none,
       {"egress office-out: active in the org, not live in the read"},
       {},
       {"egress office-out: declared in v0, so it routes nothing: not carried"}},
      {"retired in v0: not carried either",
       [](bj::object& r) { OrgRow(r, "egress", 0)["status"] = "retired"; },
       none,
       {"egress office-out: active in the org, not live in the read"},
       {},
       {"egress office-out: retired in v0, so it routes nothing: not carried"}},
      {"missing row, nobody claimed: after claim",
       none,
       [](InfraState& st) {
         // Both lists are cleared on purpose. With the reservation gone nobody scoped has claimed,
         // so the missing row is an after-claim step; the next case keeps the reservation and the
         // same missing row is a difference.
         st.egress.clear();
         st.reservations.clear();
       },
       {},
       {"egress office-out: scoped to 10.1.0.10; declare, arm and activate it once one of them "
        "has claimed"},
       {}},
      {"missing row, one claimed: a difference",
       none,
       [](InfraState& st) { st.egress.clear(); },
       {"egress office-out: missing (egress declare --name office-out --cidrs 0.0.0.0/0 "
        "--anchor_sites Main Office, then arm and activate)"},
       {},
       {}},
      {"catalog reference; not active; scope doesn't read",
       none,
       [](InfraState& st) {
         st.egress[0].catalog_ref = "cat:web";
         st.egress[0].cidrs = std::vector<IPPrefix>{P("10.9.0.0/16")};
         st.egress[0].status = EgressStatus::kArming;
         st.egress[0].device_scope = {R"({"devices":7})"};
       },
       {"egress office-out: names catalog entry cat:web; carry v0's resolved cidrs (0.0.0.0/0) on "
        "the row, so this gate can compare them",
        "egress office-out: arming, v0's is active: activate it (the E4 gate) before the window",
        "egress office-out: scope doesn't read: " +
            core::ParseEgressScope(R"({"devices":7})").error().text()},
       {},
       {}},
      {"three scoped, one claimed, the row names another device",
       [](bj::object& r) {
         OrgRow(r, "egress", 0)["device_scope"] = bj::array{"10.1.0.10", "10.1.0.11", "10.1.0.12"};
       },
       [](InfraState& st) { st.egress[0].device_scope = {R"({"ips":[],"devices":["dev-9"]})"}; },
       {"egress office-out: scoped to devices [dev-9]; v0's devices that have claimed are [dev-1]"},
       {"egress office-out: 1 of v0's 3 scoped devices have claimed; add each as it claims "
        "(egress scope set)"},
       {}},
      {"scoped in v0, org-wide in the org",
       none,
       [](InfraState& st) { st.egress[0].device_scope = {R"({"ips":[],"org_wide":true})"}; },
       {"egress office-out: v0's scope is 1 named device(s); the row's is wider (org-wide or by "
        "group)"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The read and the org are built anew for each case, so one case's edits can't leak into the
    // next.
    auto f = testing::ValidRead();
    c.read(f);
    auto r = Parse(testing::Text(f));
    ASSERT_TRUE(r) << r.error().text();
    InfraState st = Matching();
    c.org(st);
    auto got = r->InfraParity(st);
    EXPECT_EQ(got.differences, c.differences);
    EXPECT_EQ(got.after_claim, c.after_claim);
    EXPECT_EQ(got.notes, c.notes);
    // Only differences decide clean: a case with notes or after-claim steps alone still expects
    // true.
    EXPECT_EQ(got.clean, c.differences.empty());
  }
}

TEST(InfraParityTest, ListsAreWrittenAsEmptyArrays) {
  EXPECT_EQ(json::Marshal(InfraParity{true, {}, {}, {}}),
            R"({"clean":true,"differences":[],"after_claim":[],"notes":[]})");
}

}  // namespace
}  // namespace korvel::v0read
