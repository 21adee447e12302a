/*
 * Seeds orgs, sites, devices, certificates and grants through the HealthFixture base and compares
 * the findings that come back. The NAT and relay tests call NATFindings and RelayNeed directly,
 * while the later ones go through Doctor as a whole. Doctor needs a relay findings hook, which a
 * test installs with FakeEdge before the run; without it the call is refused. Helpers often pass
 * an org as text, which ParsedOrg turns back into an id. Times are set relative to the fixture's
 * now, which lets a test sit exactly on a limit.
 */
#include "core/fleet/doctor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/core.h"
#include "core/fleet/test_health_fixture.h"
#include "core/ports/testing/edge_plane.h"
#include "render/nft/v0ruleset.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

// Nat and Run return a vector, where gtest's ASSERT macros can't be used; on an error they record
// a failure and return an empty list, and the test carries on. Resources returns void and can
// assert, though a failed ASSERT there leaves just that helper, not the test that called it.
class DoctorTest : public testing::HealthFixture {
 protected:
  // An org the doctor can run on: a current trust document, a registered zone.
  std::string ReadyOrg(std::string_view zone_state = "registered") {
    OrgID org = SeedOrg();
    Trust(org, 1, now - H(1));
    // An empty state leaves the org without a zone row, which is how a test gets zone_missing.
    // Otherwise the zone is the org's id followed by .example.
    if (!zone_state.empty())
      Sql(fmt::format(
          "INSERT INTO zones (org_id, zone, delegation_state) VALUES ('{0}', '{0}.example', "
          "'{1}')",
          org, zone_state));
    return org.Text();
  }
  std::vector<Finding> Nat(std::string_view org) {
    auto r = NATFindings(core, ctx, ParsedOrg(org));
    EXPECT_TRUE(r) << Err(r);
    return r ? *r : std::vector<Finding>{};
  }
  std::vector<Finding> Run(const std::string& org) {
    auto r = Doctor(core, ctx, ParsedOrg(org));
    EXPECT_TRUE(r) << Err(r);
    return r ? *r : std::vector<Finding>{};
  }
  static std::vector<std::string> Codes(const std::vector<Finding>& fs) {
    std::vector<std::string> out;
    for (const Finding& f : fs) out.push_back(f.code);
    return out;
  }
  // n v4 resources of the site at the addresses NAT allocation hands out,
  // so the doctor is held to the same host rule.
  void Resources(std::string_view org, const std::string& site, std::string_view slice, int n) {
    std::set<std::string> used;
    std::string values;
    for (int i = 0; i < n; ++i) {
      auto ip = render::nft::AllocNATIP(slice, used, -1);
      ASSERT_TRUE(ip) << Err(ip);
      // Recorded before the next call, so that the allocation sees the addresses already handed
      // out.
      used.insert(*ip);
      values += fmt::format("{}('{}', 'nat_{}_{}', '{}', 'v4', '{}', '192.168.1.1')", i ? ", " : "",
                            org, site, i, site, *ip);
    }
    // With no rows the statement would end after VALUES, which isn't valid SQL.
    if (n == 0) return;
    Sql("INSERT INTO nat_mappings (org_id, id, site_id, family, nat_ip, lan_ip) VALUES " + values);
  }
  // A site with its slice registered as prefixes guard it.
  std::string GuardedSite(std::string_view org, std::string_view slug, std::string_view slice) {
    std::string id = SeedSite(ParsedOrg(org), slug, "", slice);
    // natFindings looks the guard up under this purpose and compares the whole prefix, so both
    // must match for the site to count as guarded.
    SeedPrefix(ParsedOrg(org), slice, "site:" + id);
    return id;
  }
};

TEST_F(DoctorTest, NATSliceSizes) {
  struct Case {
    std::string slice;
    int used;
    std::string want;  // severity and detail tail, empty for no finding
  };
  // The /24 rows sit on both sides of the four-fifths limit: 203 is just below it (1015 against
  // 1016), 204 just over. The /30 and /31 rows with one address used are decided by the free count
  // instead, where one address left warns; none left is a problem. The slices don't overlap, as
  // they share one org.
  const std::vector<Case> cases = {
      {"10.51.0.0/24", 203, ""},
      {"10.52.0.0/24", 204, "warning 204 of 254"},
      {"10.53.0.0/24", 254, "problem 254 of 254"},
      {"10.60.0.0/30", 0, ""},
      {"10.60.0.4/30", 1, "warning 1 of 2"},
      {"10.60.0.8/30", 2, "problem 2 of 2"},
      {"10.61.0.0/31", 1, "warning 1 of 2"},
      {"10.61.0.2/31", 2, "problem 2 of 2"},
      {"10.62.0.5/32", 1, "problem 1 of 1"},
  };
  // One org holds the sites of all cases, so a Nat call also returns findings of earlier cases and
  // the loop has to pick out its own.
  OrgID org = SeedOrg();
  for (const Case& tc : cases) {
    std::string slug = "s" + std::to_string(Serial());
    std::string site = GuardedSite(org, slug, tc.slice);
    Resources(org, site, tc.slice, tc.used);
    std::vector<Finding> got;
    // The 's after the slug keeps s1 from matching s12. Matching the text as well as the Subject
    // also catches an unguarded finding, which has no Subject, so an extra one for this site would
    // break the count.
    for (Finding& f : Nat(org))
      if (f.Subject == "site " + site || f.detail.find(slug + "'s") != std::string::npos)
        got.push_back(f);
    if (tc.want.empty()) {
      EXPECT_EQ(got.size(), 0u) << tc.slice;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << tc.slice;  // every handed-out address is a host
    auto space = tc.want.find(' ');
    EXPECT_EQ(got[0].severity, tc.want.substr(0, space)) << tc.slice;
    // The number in the detail is checked too: an address that natFindings didn't accept as a host
    // would lower it and fail here.
    EXPECT_EQ(got[0],
              (Finding{.code = "nat_slice_filling",
                       .severity = got[0].severity,
                       .detail = fmt::format("site {}'s NAT slice {} has {} addresses in use", slug,
                                             tc.slice, tc.want.substr(space + 1)),
                       .next = "plan a larger slice for the site before nat add is refused",
                       .Subject = "site " + site}));
  }
}

// Four sites, each in a different state: a is guarded and has a NIC, b has no slice, c has an
// unguarded slice and a gateway without a NIC, d has a guard for another range. The expected list
// follows the passes of natFindings. No filling finding is expected, since none of the mappings
// counts as in use and a /29 with 0 of 6 used has room.
TEST_F(DoctorTest, NATChecksInOrder) {
  OrgID org = SeedOrg();
  std::string a = GuardedSite(org, "a-site", "10.70.0.0/24");
  std::string b = SeedSite(org, "b-site");                      // no slice
  std::string c = SeedSite(org, "c-site", "", "10.72.0.0/29");  // not guarded
  std::string d = SeedSite(org, "d-site", "", "10.73.0.0/29");
  SeedPrefix(org, "10.74.0.0/29", "site:" + d);  // guarded by another prefix
  Sql(fmt::format("UPDATE sites SET lan_iface = 'eth1' WHERE id = '{}'", a));
  // The slice's first and last address, an address of another range, a
  // resource at a site without a slice; a v6 resource is never looked at.
  std::string first = SeedNat(org, a, "default", "10.70.0.0");
  std::string last = SeedNat(org, a, "default", "10.70.0.255");
  std::string none = SeedNat(org, b, "default", "10.71.0.1");
  Sql(
      fmt::format("INSERT INTO nat_mappings (org_id, id, site_id, family, nat_ip, lan_ip) VALUES "
                  "('{}', 'nat_v6', '{}', 'v6', 'fd14:4fbb:fff0::1', '192.168.9.9')",
                  org, b));
  // Gateways: active at a (has a NIC) and c (has none); suspended at d.
  for (auto [site, status] : std::vector<std::pair<std::string, std::string>>{
           {a, "active"}, {c, "active"}, {d, "suspended"}})
    Device(org, "gw", "gateway", fmt::format("site_id = '{}', status = '{}'", site, status));

  auto outside = [&](const std::string& id, std::string_view addr, std::string_view slice) {
    return Finding{.code = "nat_ip_outside_slice",
                   .severity = "problem",
                   .detail = fmt::format(
                       "NAT mapping {}'s address {} isn't a host in its site's NAT slice ({})", id,
                       addr, slice),
                   .next = "remove it and re-add it without --nat_ip"};
  };
  auto unguarded = [&](std::string_view slug, std::string_view slice) {
    return Finding{.code = "nat_slice_unguarded",
                   .severity = "problem",
                   .detail = fmt::format("site {}'s NAT slice {} isn't in prefixes, so nothing "
                                         "stops an overlap (it may already overlap one)",
                                         slug, slice),
                   .next =
                       "find the overlap (korvel site list, prefixes) and move the site to a "
                       "free slice"};
  };
  std::vector<Finding> step2;  // list order: by site id, then address
  std::vector<std::pair<std::string, Finding>> by_site = {
      {a + " 1", outside(first, "10.70.0.0", "10.70.0.0/24")},
      {a + " 2", outside(last, "10.70.0.255", "10.70.0.0/24")},
      {b + " 1", outside(none, "10.71.0.1", "none")}};
  std::ranges::sort(by_site, {}, &std::pair<std::string, Finding>::first);
  for (auto& [_, f] : by_site) step2.push_back(f);
  std::vector<Finding> want = step2;
  want.push_back({.code = "site_lan_iface_missing",
                  .severity = "problem",
                  .detail = "site c-site has gateways but no LAN NIC, so they get no nft doc and "
                            "don't forward",
                  .next = "korvel site set --site c-site --lan_iface <nic>"});
  want.push_back(unguarded("c-site", "10.72.0.0/29"));
  want.push_back(unguarded("d-site", "10.73.0.0/29"));
  EXPECT_EQ(Nat(org), want);

  // A predecessor-rendered org skips the NIC check, nothing else.
  Sql(fmt::format("UPDATE orgs SET render_profile = 'v0compat' WHERE id = '{}'", org));
  // Index 3 is the NIC finding, right after the three address findings.
  want.erase(want.begin() + 3);
  EXPECT_EQ(Nat(org), want);
}

// Beside the counted devices, each case has a suspended one with failures and one with unreadable
// health. In the first case, counting either by mistake would reach two and ask for a relay, so it
// shows that both are passed over. The suspended relay shows that only an active one meets the
// need.
TEST_F(DoctorTest, RelayNeed) {
  struct Case {
    int failing;
    std::string relay_status;  // empty: no relay
    bool want;
  };
  for (const Case& tc : std::vector<Case>{{1, "", false},
                                          {2, "", true},
                                          {2, "active", false},
                                          {2, "suspended", true},
                                          {3, "", true}}) {
    OrgID org = SeedOrg();
    // Each device reports two failures, yet the detail must give the number of devices: a lone
    // device here stays below the limit.
    for (int i = 0; i < tc.failing; ++i)
      SetHealth(ParsedDevice(Device(org, "f")), R"({"direct_failures":2})");
    // Not counted: a suspended device reporting failures, unreadable health.
    SetHealth(ParsedDevice(Device(org, "s", "endpoint", "status = 'suspended'")),
              R"({"direct_failures":2})");
    SetHealth(ParsedDevice(Device(org, "u")), R"({"direct_failures":"x"})");
    if (!tc.relay_status.empty())
      Device(org, "r", "relay", fmt::format("status = '{}'", tc.relay_status));
    auto got = RelayNeed(core, ctx, org);
    ASSERT_TRUE(got) << Err(got);
    // An ASSERT, since the lines below dereference the optional.
    ASSERT_EQ(got->has_value(), tc.want) << tc.failing << " " << tc.relay_status;
    if (!tc.want) continue;
    EXPECT_EQ(
        (*got)->detail,
        fmt::format("{} devices report direct-path failures and the org has no relay", tc.failing));
    EXPECT_EQ((*got)->Subject, "org");
    EXPECT_TRUE((*got)->next.ends_with("(korvel edge plan --org " + org.Text() + ")"))
        << (*got)->next;
  }
}

// The org is otherwise ready, so the missing hook is what makes Doctor refuse.
TEST_F(DoctorTest, RefusesWithoutRelayFindings) {
  std::string org = ReadyOrg();
  auto r = Doctor(core, ctx, ParsedOrg(org));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "core: relayFindings isn't built in this build");
}

TEST_F(DoctorTest, FindingsInTheirOrder) {
  std::string org = ReadyOrg("registered");
  size_t devices_seen = 0;
  core::ports::testing::FakeEdge(core).RelayFindings =
      [&](const Context&, store::Tx& tx,
          const std::vector<store::db::Device>& devices) -> Result<std::vector<Finding>> {
    // Shows that the hook gets the org's whole device list: two f, then flap, web, sp and old make
    // six.
    devices_seen = devices.size();
    return std::vector<Finding>{{.code = "relay_hook", .severity = "info", .detail = tx.OrgText()}};
  };
  // Two devices with direct-path failures, one flapping, all seen now.
  for (int i = 0; i < 2; ++i) {
    std::string id = Device(ParsedOrg(org), "f");
    Seen(ParsedDevice(id), now - Min(1));
    SetHealth(ParsedDevice(id), R"({"direct_failures":1})");
  }
  std::string flap = Device(ParsedOrg(org), "flap");
  Seen(ParsedDevice(flap), now - Min(1));
  SetHealth(ParsedDevice(flap), R"({"tunnel_flaps":4})");
  // An unguarded NAT slice; a TLS-serving device without a CSR whose
  // certificate ends within 14 days; a splash device's expired one.
  SeedSite(ParsedOrg(org), "main", "", "10.80.0.0/29");
  std::string web = Device(ParsedOrg(org), "web", "endpoint", "tls_serving = true");
  Bundle(ParsedOrg(org), ParsedDevice(web), "z.example", now + D(13));
  std::string splash = Device(ParsedOrg(org), "sp", "splash");
  Bundle(ParsedOrg(org), ParsedDevice(splash), "z.example", now - D(1));
  Bundle(ParsedOrg(org), ParsedDevice(splash), "y.example",
         now + D(14));  // 14 days is not "less than 14"
  // A week and an hour of partner_ttl; an old check-in; two live grants.
  SetSetting(ParsedOrg(org), "partner_ttl", "\"169h\"");
  // 8 days are 192 h, more than the ttl of 169 h, so this device counts as lapsed.
  Seen(ParsedDevice(Device(ParsedOrg(org), "old")), now - D(8));
  // Of the three grants this is the one due: given by the org and with 6 days left, under the
  // limit of 7. The next is shorter still but received, and the last has 8 days.
  std::string mine =
      SeedGrant(ParsedOrg(org),
                {.role = "grantor", .resources = "{}", .age_s = 20, .not_after = T(now + D(6))});
  SeedGrant(ParsedOrg(org),
            {.role = "grantee", .resources = "{}", .age_s = 10, .not_after = T(now + D(1))});
  SeedGrant(ParsedOrg(org), {.role = "grantor", .resources = "{}", .not_after = T(now + D(8))});
  // Taken after the seeding, so that the comparison at the end covers the run alone.
  const int64_t audits = AuditLines(ParsedOrg(org));

  std::vector<Finding> got = Run(org);
  std::vector<std::string> codes = Codes(got);
  // The fixed order; the tag, egress and unshared-member findings (whatever
  // they are for this org) sit between the certificate and zone findings.
  const std::vector<std::string> order = {
      "relay_needed",      "tunnel_flap",        "convergence",        "nat_slice_unguarded",
      "cert_expired_seen", "relay_hook",         "tls_csr_missing",    "tls_expiring",
      "partner_ttl_long",  "partner_ttl_lapsed", "grant_not_refreshed"};
  // Drops codes outside the fixed list but keeps repeats, so a finding reported twice would still
  // show.
  std::vector<std::string> known;
  for (const std::string& code : codes)
    if (std::ranges::find(order, code) != order.end()) known.push_back(code);
  std::vector<std::string> want_known = order;
  // Position 8 comes right after the tls_expiring at index 7. The certificate with 13 days left
  // and the expired one are reported; the one at exactly 14 days isn't.
  want_known.insert(want_known.begin() + 8, "tls_expiring");  // two expiring bundles
  EXPECT_EQ(known, want_known);
  ASSERT_FALSE(codes.empty());
  // This check and the next use the unfiltered codes, so an unlisted finding may not come first or
  // last either.
  EXPECT_EQ(codes.front(), "relay_needed");
  EXPECT_EQ(codes.back(), "grant_not_refreshed");
  EXPECT_EQ(devices_seen, 6u);

  auto find = [&](std::string_view code) {
    std::vector<Finding> out;
    for (const Finding& f : got)
      if (f.code == code) out.push_back(f);
    return out;
  };
  auto hook = find("relay_hook");
  ASSERT_EQ(hook.size(), 1u);
  EXPECT_EQ(hook[0].detail, org);  // called inside the org's transaction
  auto tls = find("tls_expiring");
  ASSERT_EQ(tls.size(), 2u);  // newest not_after first
  EXPECT_EQ(tls[0].detail,
            "device " + web + "'s cert for z.example expires " + FormatRFC3339(now + D(13)));
  EXPECT_EQ(tls[0].next, "korvel zone tls renew --org " + org + " --device " + web);
  EXPECT_EQ(tls[1].detail,
            "device " + splash + "'s cert for z.example expires " + FormatRFC3339(now - D(1)));
  // at(0) throws when the code is missing, which fails the test instead of reading past the end.
  EXPECT_EQ(find("tls_csr_missing").at(0).detail,
            "TLS-serving device " + web + " hasn't sent its tls_csr yet");
  EXPECT_EQ(find("partner_ttl_long").at(0).detail,
            "partner_ttl is 169h0m0s: an isolated node keeps a revoked grant that long (decision "
            "84 default 24 h)");
  // Never seen devices aren't counted; the one seen 8 days ago is.
  EXPECT_EQ(find("partner_ttl_lapsed").at(0).detail,
            "1 devices haven't checked in for longer than partner_ttl (169h0m0s): they have "
            "dropped partner trust");
  auto grants = find("grant_not_refreshed");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].detail, "grant " + mine + " expires " + FormatRFC3339(now + D(6)) +
                                  " (it's re-signed daily: is grant-refresh running?)");
  // Position 0 means that the summary starts with this text.
  EXPECT_EQ(find("convergence").at(0).detail.find("<15m: "), 0u);

  // Nothing written: no drift row, no audit line.
  EXPECT_EQ(Count(fmt::format("FROM device_drift WHERE org_id = '{}'", org)), 0);
  EXPECT_EQ(AuditLines(ParsedOrg(org)), audits);
}

// Compares the complete list left after filtering, so one finding too many fails as well as one
// too few. The ttl of 168h is exactly a week and draws no partner_ttl_long, which wants more than
// that.
TEST_F(DoctorTest, ZoneAndPartnerEdges) {
  core::ports::testing::FakeEdge(core).RelayFindings =
      [](const Context&, store::Tx&,
         const std::vector<store::db::Device>&) -> Result<std::vector<Finding>> {
    return std::vector<Finding>{};
  };
  struct Case {
    std::string zone_state;  // empty: no zone row
    std::string ttl;         // partner_ttl JSON, empty for the default
    bool grant;              // one live grant given by the org
    std::vector<Finding> want;
  };
  // Text that contains the org's id can't be written here, as the org doesn't exist yet; the loop
  // completes it.
  const std::vector<Case> cases = {
      {"",
       "",
       false,
       {{.code = "zone_missing",
         .severity = "warning",
         .detail = "the org has no zone yet",
         .next = "korvel org register --org "}}},
      {"pending",
       "\"168h\"",
       false,
       {{.code = "zone_not_registered", .severity = "warning", .detail = "zone ? is pending"}}},
      {"delegated", "", false, {}},
      // Lapsed devices count only with a live grant.
      {"registered", "\"1h\"", false, {}},
      {"registered",
       "\"1h\"",
       true,
       {{.code = "partner_ttl_lapsed",
         .severity = "warning",
         .detail = "1 devices haven't checked in for longer than partner_ttl (1h0m0s): they have "
                   "dropped partner trust",
         .Subject = "org"}}},
  };
  // Copied, because the loop writes the org's id into want while cases is const.
  for (Case tc : cases) {
    std::string org = ReadyOrg(tc.zone_state);
    if (!tc.ttl.empty()) SetSetting(ParsedOrg(org), "partner_ttl", tc.ttl);
    // Seen 90 minutes ago, with a fresh certificate so no other finding shows.
    std::string ca = SeedCA(ParsedOrg(org), "active", "");
    Sql(fmt::format("UPDATE cas SET not_after = {} WHERE id = '{}'", T(now + D(400)), ca));
    std::string dev = Device(ParsedOrg(org), "d");
    // 90 minutes is past a ttl of 1h but within the 24 h default and 168h, so just the 1h cases
    // can lapse, and of those the one with a grant.
    Seen(ParsedDevice(dev), now - Min(90));
    Cert(ParsedOrg(org), ca, ParsedDevice(dev), "live", now - D(1), now + D(29));
    SetHave(ParsedDevice(dev), R"({"trust":1})");
    // 30 days left is beyond the week that grant_not_refreshed looks at, which leaves the lapse as
    // the one expected finding.
    if (tc.grant)
      SeedGrant(ParsedOrg(org),
                {.role = "grantor", .resources = "{}", .not_after = T(now + D(30))});
    for (Finding& f : tc.want) {
      if (f.code == "zone_missing") f.next += org;
      if (f.code == "zone_not_registered") f.detail = "zone " + org + ".example is pending";
    }
    std::vector<Finding> got;
    // The convergence and group_ findings come from other checks and aren't what these cases are
    // about.
    for (Finding& f : Run(org))
      if (f.code != "convergence" && !f.code.starts_with("group_")) got.push_back(f);
    EXPECT_EQ(got, tc.want) << tc.zone_state << " " << tc.ttl;
  }
}

}  // namespace
}  // namespace korvel::core
