/*
 * Tests the egress render in layers. RowChecks passes stored-form rows to liveEgressFrom and
 * checks both the survivors and the log lines; the route and gateway tests start from hand-built
 * liveEgress values and so skip those checks; the last test reads rows from the database. Outcomes
 * are flattened to short strings, so a table entry shows a whole result and its order. Warnings
 * sees only what is logged while it is installed, so it must be alive around the call under test.
 */
#include "core/docs/egress_render.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/egress_status.h"
#include "base/log.h"
#include "core/org/test_org_fixture.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
using testing::Err;

namespace egress_render_test {

// The egress warnings logged while it lives, from the level on.
class Warnings {
 public:
  // The sink keeps a raw pointer to this object. The mutex member makes the class neither copyable
  // nor movable, so the pointer holds until the destructor clears it.
  Warnings() { SetLogSink(&Warnings::Sink, this); }
  // Runs before the members are destroyed, so the sink is gone before the list is. It installs no
  // sink rather than the one before, so two of these can't be nested: the end of the inner one
  // would silence the outer.
  ~Warnings() { SetLogSink(nullptr, nullptr); }
  // Returns a copy made under the lock, so the caller can walk it while logging goes on.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static void Sink(void* self, std::string_view line) {
    auto* w = static_cast<Warnings*>(self);
    // Keeps only egress render warnings and cuts off whatever the logger puts before the level, so
    // the tests can compare the rest of the line exactly.
    size_t at = line.find("WARN render: an egress row");
    if (at == std::string_view::npos) return;
    std::lock_guard lock(w->mu_);
    w->lines_.emplace_back(line.substr(at));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

IPPrefix P(std::string_view s) { return *IPPrefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

// An empty v4 leaves the IPv4 prefix unset; liveEgressFrom then checks overlaps against the IPv6
// prefix alone.
db::Org TestOrg(std::string_view v4 = "10.9.0.0/24") {
  db::Org o{.id = "org_e", .handle = "e", .v6_prefix = P("fd00:e::/48")};
  if (!v4.empty()) o.v4_prefix = P(v4);
  return o;
}

// The defaults describe an active, org-wide row anchored at site_a that lacks nothing but a
// destination. A case names only what it changes, and a spec with just a name fails for having no
// prefix and for nothing else.
struct RowSpec {
  std::string name;
  std::string status = "active";
  std::vector<std::string> cidrs;  // empty: none stored
  std::optional<std::string> ref;
  std::string scope = R"({"ips":[],"org_wide":true})";
  std::vector<std::string> anchors = {"site_a"};
  std::string exits = R"({"site_a":"203.0.113.7"})";
};

db::EgressRow Row(const RowSpec& s) {
  db::EgressRow r{.org_id = ParsedOrg("org_e"),
                  .name = s.name,
                  .catalog_ref = s.ref,
                  .status = ParseEnum<EgressStatus>(s.status).value(),
                  .anchor_sites = s.anchors,
                  .device_scope = {s.scope},
                  .exit_addrs = ToBytes(s.exits)};
  // An empty list leaves the column unset instead of storing an empty array, the state of a row
  // that has no direct prefixes.
  if (!s.cidrs.empty()) {
    r.cidrs.emplace();
    for (const std::string& c : s.cidrs) r.cidrs->push_back(P(c));
  }
  return r;
}

// Builds a live row directly. The prefixes skip the floor and overlap checks, and the scope text
// must parse because its result is dereferenced.
liveEgress Live(std::string name, std::vector<std::string> prefixes, std::string scope_json,
                bool active = true, std::vector<std::string> anchors = {"site_a"},
                ExitAddrs exits = {{"site_a", "203.0.113.7"}}) {
  liveEgress l{.name = std::move(name),
               .active = active,
               .scope = *ParseEgressScope(scope_json),
               .anchors = std::move(anchors),
               .exits = std::move(exits)};
  for (const std::string& p : prefixes) l.prefixes.push_back(P(p));
  return l;
}

// An empty v4 leaves the address unset, which is how the cases make a device that can be neither
// routed nor listed as a source.
db::Device Dev(std::string id, std::string kind, std::string v4,
               std::vector<std::string> groups = {}, std::string status = "active") {
  db::Device d{.id = std::move(id),
               .kind = ParseDeviceKind(kind).value(),
               .status = ParseDeviceStatus(status).value()};
  d.groups = std::move(groups);
  if (!v4.empty()) d.v4_addr = A(v4);
  return d;
}

// reservedCovered asks only whether claimed_by is set, so the id used here doesn't matter.
db::Reservation Res(std::string v4, std::vector<std::string> groups, bool claimed = false) {
  db::Reservation r{.v4_addr = A(v4), .groups = std::move(groups)};
  if (claimed) r.claimed_by = "dev_claimer";
  return r;
}

std::vector<std::string> Texts(const std::vector<IPPrefix>& ps) {
  std::vector<std::string> out;
  for (const IPPrefix& p : ps) out.push_back(p.String());
  return out;
}
std::vector<std::string> Texts(const std::vector<IPAddr>& as) {
  std::vector<std::string> out;
  for (const IPAddr& a : as) out.push_back(a.String());
  return out;
}

// "name prefix,prefix active|arming" for each live row.
std::vector<std::string> Summary(const std::vector<liveEgress>& live) {
  std::vector<std::string> out;
  for (const liveEgress& l : live)
    out.push_back(fmt::format("{} {} {}", l.name, fmt::join(Texts(l.prefixes), ","),
                              l.active ? "active" : "arming"));
  return out;
}

// Starts at the level, where the sink cuts its lines, so that this prefix plus a reason and the
// attributes equals a whole captured line.
constexpr std::string_view kWarn = "WARN render: an egress row renders nothing: ";

// Which rows render and what is logged for each one that doesn't. An
// expected line ending in "err=" is compared up to there, and its error
// must hold the fragment.
TEST(EgressRenderLive, RowChecks) {
  policy::egress::Catalog catalog;
  catalog["vendor"] = policy::egress::CatalogEntry{.kind = "vendor", .cidrs = {"8.8.8.0/24"}};
  // The first prefix is good and the second isn't. The entry itself resolves, so the row fails at
  // the later parse step, and its warning carries cidr=x.y instead of an err.
  catalog["bad"] = policy::egress::CatalogEntry{.kind = "vendor", .cidrs = {"8.8.4.0/24", "x.y"}};
  // An entry without prefixes is reported with the same words as a name that isn't in the catalog.
  catalog["hollow"] = policy::egress::CatalogEntry{.kind = "vendor"};
  struct Case {
    std::string what;
    std::vector<RowSpec> rows;
    std::vector<std::string> live;
    // The second text is empty for a line that must match exactly.
    std::vector<std::pair<std::string, std::string>> logged;  // line (or prefix), err fragment
    std::string v4 = "10.9.0.0/24";
  };
  const std::string ok = "1.2.3.0/24";
  const std::vector<Case> cases = {
      {"declared and retired rows are silent",
       {{.name = "a", .status = "declared", .cidrs = {ok}},
        {.name = "b", .status = "retired", .cidrs = {ok}}},
       {},
       {}},
      {"arming and active render; /24 and /32 pass the floor",
       {{.name = "a", .status = "arming", .cidrs = {ok}},
        {.name = "b", .cidrs = {"1.2.4.4/32", "1.2.5.0/24"}}},
       {"a 1.2.3.0/24 arming", "b 1.2.4.4/32,1.2.5.0/24 active"},
       {}},
      {"floor, host bits and private space",
       {{.name = "a", .cidrs = {"1.2.2.0/23"}},
        {.name = "b", .cidrs = {"1.2.3.1/24"}},
        {.name = "c", .cidrs = {"10.1.2.0/24"}},
        {.name = "d", .cidrs = {"2001:db8::/64"}}},
       {},
       {{std::string(kWarn) + "a prefix isn't a canonical public IPv4 network at the floor "
                              "org=org_e egress=a cidr=1.2.2.0/23",
         ""},
        {std::string(kWarn) + "a prefix isn't a canonical public IPv4 network at the floor "
                              "org=org_e egress=b cidr=1.2.3.1/24",
         ""},
        {std::string(kWarn) + "a prefix isn't a canonical public IPv4 network at the floor "
                              "org=org_e egress=c cidr=10.1.2.0/24",
         ""},
        {std::string(kWarn) + "a prefix isn't a canonical public IPv4 network at the floor "
                              "org=org_e egress=d cidr=2001:db8::/64",
         ""}}},
      {"the org's own public overlay range",
       {{.name = "a", .cidrs = {"5.5.5.128/25"}}},
       {},
       {{std::string(kWarn) +
             "a prefix overlaps the org's own networks org=org_e egress=a cidr=5.5.5.128/25",
         ""}},
       "5.5.5.0/24"},
      {"the first of two overlapping rows wins; the other loses all its prefixes",
       {{.name = "alpha", .cidrs = {ok}},
        {.name = "beta", .cidrs = {"9.9.9.0/24", "1.2.3.128/25"}}},
       {"alpha 1.2.3.0/24 active"},
       {{std::string(kWarn) +
             "a prefix overlaps another live row's org=org_e egress=beta cidr=1.2.3.128/25",
         ""}}},
      {"a failing second prefix takes the first with it; a skipped row holds nothing",
       {{.name = "a", .cidrs = {ok, "192.168.0.0/24"}}, {.name = "b", .cidrs = {ok}}},
       {"b 1.2.3.0/24 active"},
       {{std::string(kWarn) + "a prefix isn't a canonical public IPv4 network at the floor "
                              "org=org_e egress=a cidr=192.168.0.0/24",
         ""}}},
      {"scopes that don't read or name nobody",
       {{.name = "a", .cidrs = {ok}, .scope = R"({"ips":5})"},
        {.name = "b", .cidrs = {ok}, .scope = R"({"ips":[]})"}},
       {},
       {{std::string(kWarn) + "its scope doesn't read org=org_e egress=a err=", "device_scope"},
        {std::string(kWarn) +
             "its scope names nobody (an imported empty list becomes --org_wide at the flip) "
             "org=org_e egress=b",
         ""}}},
      {"a row without prefixes",
       {{.name = "a"}},
       {},
       {{std::string(kWarn) + "it holds no prefix org=org_e egress=a", ""}}},
      {"a catalog reference wins over direct prefixes; bad references are logged",
       {{.name = "a", .cidrs = {"9.9.9.0/24"}, .ref = "vendor"},
        {.name = "b", .ref = "missing"},
        {.name = "c", .ref = "hollow"},
        {.name = "d", .ref = " "},
        {.name = "e", .ref = "bad"}},
       {"a 8.8.8.0/24 active"},
       {{std::string(kWarn) + "its catalog entry doesn't resolve org=org_e egress=b err=",
         "'missing' is not in the egress catalog"},
        {std::string(kWarn) + "its catalog entry doesn't resolve org=org_e egress=c err=",
         "'hollow' is not in the egress catalog"},
        {std::string(kWarn) + "its catalog entry doesn't resolve org=org_e egress=d err=",
         "must carry exactly one of catalog_ref / cidrs"},
        {std::string(kWarn) + "a catalog prefix doesn't parse org=org_e egress=e cidr=x.y", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<db::EgressRow> rows;
    for (const RowSpec& s : c.rows) rows.push_back(Row(s));
    // A new one for each case, made after the rows are built, so the lines counted below come from
    // this one call.
    Warnings w;
    std::vector<liveEgress> live = liveEgressFrom(rows, catalog, TestOrg(c.v4));
    EXPECT_EQ(Summary(live), c.live);
    std::vector<std::string> got = w.Get();
    // Fatal on a mismatch, because the loop below indexes the expected lines by the number of
    // captured ones.
    ASSERT_EQ(got.size(), c.logged.size()) << fmt::format("{}", fmt::join(got, "\n"));
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& [line, fragment] = c.logged[i];
      // The text after err= comes from the scope and catalog code, so only a telling fragment of
      // it is required; the render's own part of the line must still match in full.
      if (line.ends_with("err=")) {
        EXPECT_TRUE(got[i].starts_with(line)) << got[i];
        EXPECT_NE(got[i].find(fragment), std::string::npos) << got[i];
      } else {
        EXPECT_EQ(got[i], line);
      }
    }
  }
}

// The exit addresses and the scope are kept with the live row; exits that
// don't decode are an empty map.
TEST(EgressRenderLive, KeepsScopeAnchorsAndExits) {
  Warnings w;
  // Row b's exits are valid JSON but an array, not an object of addresses. The row must still
  // render, with an empty map and, as the last check shows, without a warning.
  std::vector<liveEgress> live =
      liveEgressFrom({Row({.name = "a",
                           .cidrs = {"1.2.3.0/24"},
                           .scope = R"({"ips":[],"groups":["web"]})",
                           .anchors = {"site_a", "site_b"},
                           .exits = R"({"site_a":"203.0.113.7","site_b":"198.51.100.2"})"}),
                      Row({.name = "b", .cidrs = {"1.2.4.0/24"}, .exits = "[1,2]"})},
                     {}, TestOrg());
  // Fatal, since the checks below index both rows.
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].scope.groups, std::vector<std::string>{"web"});
  EXPECT_EQ(live[0].anchors, (std::vector<std::string>{"site_a", "site_b"}));
  EXPECT_EQ(live[0].exits, (ExitAddrs{{"site_a", "203.0.113.7"}, {"site_b", "198.51.100.2"}}));
  EXPECT_TRUE(live[1].exits.empty());
  EXPECT_TRUE(w.Get().empty());
}

// Routes of one device: only active rows that cover an endpoint or phone
// with an overlay IPv4 address, via the anchor gateways seen from the exit
// address, else via the fallback.
TEST(EgressRenderRoutes, Via) {
  // Differs from all three gateway addresses, so a result shows at once whether the fallback was
  // used.
  const IPAddr fallback = A("fd00:e::");
  const IPAddr g1 = A("fd00:e::101"), g2 = A("fd00:e::102"), g3 = A("fd00:e::103");
  // The same for all cases. It has no site_c, so the case that anchors there also covers a site
  // without gateways.
  const std::map<std::string, std::vector<IPAddr>> gws{{"site_a", {g1, g2}}, {"site_b", {g3}}};
  // The gateways of site_a are seen from the exit address that Live gives by default, and g3 of
  // site_b from another one, so site_b matches only in a case that sets its exit to 198.51.100.9.
  const std::map<IPAddr, std::string> seen{
      {g1, "203.0.113.7"}, {g2, "203.0.113.7"}, {g3, "198.51.100.9"}};
  const std::string org_wide = R"({"ips":[],"org_wide":true})";
  struct Case {
    std::string what;
    std::vector<liveEgress> live;
    db::Device device;
    // What each gateway was last seen from, per case: an empty map means that none has been seen,
    // and the result must then be the fallback.
    std::map<IPAddr, std::string> seen;
    std::vector<std::string> want;  // "prefix via,via"
  };
  const db::Device ep = Dev("dev_ep", "endpoint", "10.9.0.5", {"web"});
  // In the case with three anchors the order is site_b, site_c, site_a. That gives g3 first,
  // nothing for site_c, then g1 and g2, hence the vias 103, 101, 102: the order follows the
  // anchors and not the sorted site ids.
  const std::vector<Case> cases = {
      {"both gateways of the site seen from the exit, in listed order; one via list per row",
       {Live("a", {"1.2.3.0/24", "1.2.4.0/24"}, org_wide)},
       ep,
       seen,
       {"1.2.3.0/24 fd00:e::101,fd00:e::102", "1.2.4.0/24 fd00:e::101,fd00:e::102"}},
      {"a gateway seen from another address is left out",
       {Live("a", {"1.2.3.0/24"}, org_wide)},
       ep,
       {{g1, "203.0.113.8"}, {g2, "203.0.113.7"}},
       {"1.2.3.0/24 fd00:e::102"}},
      {"no gateway seen from the exit: the fallback",
       {Live("a", {"1.2.3.0/24"}, org_wide, true, {"site_b"}, {{"site_b", "203.0.113.7"}})},
       ep,
       seen,
       {"1.2.3.0/24 fd00:e::"}},
      {"a gateway never seen doesn't match",
       {Live("a", {"1.2.3.0/24"}, org_wide)},
       ep,
       {},
       {"1.2.3.0/24 fd00:e::"}},
      {"an anchor site without an exit address adds nothing; exits in anchor order",
       {Live("a", {"1.2.3.0/24"}, org_wide, true, {"site_b", "site_c", "site_a"},
             {{"site_a", "203.0.113.7"}, {"site_b", "198.51.100.9"}})},
       ep,
       seen,
       {"1.2.3.0/24 fd00:e::103,fd00:e::101,fd00:e::102"}},
      {"exits that didn't decode: the fallback",
       {Live("a", {"1.2.3.0/24"}, org_wide, true, {"site_a"}, {})},
       ep,
       seen,
       {"1.2.3.0/24 fd00:e::"}},
      {"an arming row gives no route",
       {Live("a", {"1.2.3.0/24"}, org_wide, false), Live("b", {"1.2.4.0/24"}, org_wide)},
       ep,
       seen,
       {"1.2.4.0/24 fd00:e::101,fd00:e::102"}},
      {"a scope that doesn't cover the device",
       {Live("a", {"1.2.3.0/24"}, R"({"ips":[],"groups":["db"]})"),
        Live("b", {"1.2.4.0/24"}, R"({"ips":["10.9.0.6"]})")},
       ep,
       seen,
       {}},
      {"a phone is routed too",
       {Live("a", {"1.2.3.0/24"}, R"({"ips":["10.9.0.7"]})")},
       Dev("dev_m", "mobile", "10.9.0.7"),
       seen,
       {"1.2.3.0/24 fd00:e::101,fd00:e::102"}},
      {"a relay gets none",
       {Live("a", {"1.2.3.0/24"}, org_wide)},
       Dev("r", "relay", "10.9.0.8"),
       seen,
       {}},
      {"a lighthouse gets none",
       {Live("a", {"1.2.3.0/24"}, org_wide)},
       Dev("l", "lighthouse", "10.9.0.9"),
       seen,
       {}},
      {"an endpoint without an overlay IPv4 address gets none",
       {Live("a", {"1.2.3.0/24"}, org_wide)},
       Dev("e", "endpoint", ""),
       seen,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    for (const auto& r : egressRoutesFor(c.live, gws, c.seen, fallback, c.device))
      got.push_back(fmt::format("{} {}", r.Prefix.String(), fmt::join(Texts(r.Via), ",")));
    // Compares whole lists, so an extra route, a missing one or a changed order of prefixes fails
    // as well.
    EXPECT_EQ(got, c.want);
  }
}

// A gateway's exits and nftables entries from the same rows: arming rows
// count, rows anchored elsewhere don't; group members stand behind their
// group in the exit and are listed in the ruleset with the unclaimed
// reservations of the group.
TEST(EgressRenderGateway, ExitsAndNft) {
  const IPPrefix v4 = P("10.9.0.0/24");
  // Five of these are in group web, but only d_web and d_phone may count: d_gone is revoked, d_gw
  // is a gateway and d_nov4 has no address. Each of the three is stopped by a different condition
  // in egressCovered.
  const std::vector<db::Device> devices = {
      Dev("d_out", "endpoint", "10.9.0.10"),
      Dev("d_web", "endpoint", "10.9.0.11", {"web"}),
      Dev("d_phone", "mobile", "10.9.0.12", {"web", "x"}),
      Dev("d_gone", "endpoint", "10.9.0.13", {"web"}, "revoked"),
      Dev("d_gw", "gateway", "10.9.0.14", {"web"}),
      Dev("d_nov4", "endpoint", "", {"web"}),
      Dev("d_other", "endpoint", "10.9.0.15", {"db"}),
  };
  const std::vector<db::Reservation> reservations = {
      Res("::ffff:10.9.0.40", {"web"}),
      Res("10.9.0.41", {"web"}, true),
      Res("10.9.0.42", {"db"}),
      Res("10.9.0.11", {"web"}),  // also d_web's address: listed once
      Res("10.8.0.43", {"web"}),  // outside the overlay range
      Res("10.9.0.44", {}),
  };
  // Both lists are for the gateway at site_a. An empty group or source list leaves its place
  // blank, so the double and trailing spaces in the expected exits are meant.
  struct Case {
    std::string what;
    liveEgress row;
    std::vector<std::string> exits;  // "prefix org_wide groups sources"
    std::vector<std::string> nft;    // "prefix sources"
  };
  // In the first case the exit lists only d_out at .10, because web stands for its members; the
  // ruleset has no groups and so adds .11, .12 and the reserved .40. In the case with addresses
  // only, .10 is a device and appears in both, .41 is claimed and appears in neither, and .44 is
  // only a reservation, so it reaches the ruleset but not the exit.
  const std::vector<Case> cases = {
      {"a group and one device outside it",
       Live("a", {"1.2.3.0/24", "1.2.4.0/24"},
            R"({"ips":[],"groups":["web"],"devices":["d_out"]})"),
       {"1.2.3.0/24 false web 10.9.0.10/32", "1.2.4.0/24 false web 10.9.0.10/32"},
       {"1.2.3.0/24 10.9.0.10/32,10.9.0.11/32,10.9.0.12/32,10.9.0.40/32",
        "1.2.4.0/24 10.9.0.10/32,10.9.0.11/32,10.9.0.12/32,10.9.0.40/32"}},
      {"an arming row counts at its gateways",
       Live("a", {"1.2.3.0/24"}, R"({"ips":[],"devices":["d_other"]})", false),
       {"1.2.3.0/24 false  10.9.0.15/32"},
       {"1.2.3.0/24 10.9.0.15/32"}},
      {"addresses only: devices at them and unclaimed reservations at them",
       Live("a", {"1.2.3.0/24"}, R"({"ips":["10.9.0.10","10.9.0.41","10.9.0.44"]})"),
       {"1.2.3.0/24 false  10.9.0.10/32"},
       {"1.2.3.0/24 10.9.0.10/32,10.9.0.44/32"}},
      {"org-wide: the overlay range alone",
       Live("a", {"1.2.3.0/24"}, R"({"ips":[],"org_wide":true})"),
       {"1.2.3.0/24 true  "},
       {"1.2.3.0/24 10.9.0.0/24"}},
      {"devices only: no reservation matches",
       Live("a", {"1.2.3.0/24"}, R"({"ips":[],"devices":["d_web"]})"),
       {"1.2.3.0/24 false  10.9.0.11/32"},
       {"1.2.3.0/24 10.9.0.11/32"}},
      {"no source: an exit with a group, no ruleset entry",
       Live("a", {"1.2.3.0/24"}, R"({"ips":[],"groups":["nobody"]})"),
       {"1.2.3.0/24 false nobody "},
       {}},
      {"anchored at another site",
       Live("a", {"1.2.3.0/24"}, R"({"ips":[],"org_wide":true})", true, {"site_b"}),
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> exits;
    for (const auto& e : egressExitsFor({c.row}, "site_a", devices))
      exits.push_back(fmt::format("{} {} {} {}", e.Prefix.String(), e.OrgWide,
                                  fmt::join(e.Groups, ","), fmt::join(Texts(e.Sources), ",")));
    EXPECT_EQ(exits, c.exits);
    std::vector<std::string> nft;
    for (const auto& e : egressNft({c.row}, "site_a", devices, reservations, v4))
      nft.push_back(fmt::format("{} {}", e.Prefix.String(), fmt::join(Texts(e.Sources), ",")));
    EXPECT_EQ(nft, c.nft);
  }
}

class EgressRenderRowsTest : public testing::OrgFixture {};

// The rows come from the store in name order, a catalog reference resolves
// against the org's catalog, and the exit addresses are read back.
TEST_F(EgressRenderRowsTest, FromStore) {
  OrgID org = SeedOrg("10.9.0.0/24");
  const std::string site = NewID("site");
  Sql(fmt::format(
      "INSERT INTO sites (org_id, id, slug) VALUES ('{0}', '{1}', 'hq');"
      "INSERT INTO egress_catalog (org_id, name, cidrs, notes) VALUES ('{0}', 'vendor-x', "
      "'{{8.8.8.0/24}}', 'x');"
      "INSERT INTO egress_rows (org_id, name, status, catalog_ref, cidrs, anchor_sites, "
      "device_scope, exit_addrs) VALUES "
      "('{0}', 'zeta', 'active', NULL, '{{1.2.3.0/24}}', '{{{1}}}', "
      "'{{\"org_wide\":true}}', '{{\"{1}\":\"203.0.113.7\"}}'),"
      "('{0}', 'alpha', 'arming', 'vendor-x', NULL, '{{{1}}}', "
      "'{{\"groups\":[\"web\"]}}', '{{}}')",
      org, site));
  // Declared outside the lambda so the results can be checked after the transaction has ended.
  db::Org row;
  std::vector<liveEgress> live;
  // The lambda returns a Status so that KORVEL_TRY can pass on a failed read, which the assertion
  // below then prints.
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    row = KORVEL_TRY(db::GetOrg(ctx, tx, org));
    live = KORVEL_TRY(liveEgressRows(ctx, tx, row));
    return Ok();
  });
  ASSERT_TRUE(st) << Err(st);
  EXPECT_EQ(Summary(live),
            (std::vector<std::string>{"alpha 8.8.8.0/24 arming", "zeta 1.2.3.0/24 active"}));
  ASSERT_EQ(live.size(), 2u);
  // Index 1 is zeta, the row stored with an exit address; alpha was stored with an empty object.
  // The key must be the generated site id, as egressRoutesFor looks exits up by anchor id.
  EXPECT_EQ(live[1].exits, (ExitAddrs{{site, "203.0.113.7"}}));
  EXPECT_EQ(live[1].anchors, std::vector<std::string>{site});
  EXPECT_TRUE(live[1].scope.org_wide);
}

}  // namespace egress_render_test
}  // namespace
}  // namespace korvel::core
