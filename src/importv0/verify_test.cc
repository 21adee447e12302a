// The verification of imported orgs on PostgreSQL and the real `korvel
// signer`: a faithful import passes all seven checks against hand-written
// served files, each kind of difference is a line of its check, a check
// that compared nothing fails, and every completed run is stored.
#include "importv0/verify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "core/service/errors.h"
#include "importv0/test_import_fixture.h"

namespace korvel::importv0 {
namespace verify_test {

using core::testing::Err;
using testing::ExportGen;

class VerifyTest : public testing::ImportFixture {
 protected:
  // Two active devices and a revoked one, a technician's address, a site
  // with a NAT slice and its gateway, a blocklist of the revoked device.
  ExportGen Site(const std::string& handle) {
    ExportGen g = NewGen(handle, "vf" + handle, "10.62.0.0/16");
    g.AddDevice("10.62.0.5", "user-device", "active", R"("profiles":["web"])");
    revoked = g.AddDevice("10.62.0.6", "server", "revoked", R"("zone":"server")");
    g.AddDevice("10.62.0.7", "user-device", "active");
    g.AddDevice("10.62.0.8", "tech", "active", "", false);
    g.sites = {
        R"({"row":{"RowKey":"hq","site_lan_cidrs":["192.168.50.0/24"],"nat_slice":"100.100.7.0/24","lan_iface":"eth1","gateway_hostnames":["gw-hq"]}})"};
    g.infra = {fmt::format(
        R"({{"row":{{"RowKey":"gw-hq","client":"{}","role":"gateway","overlay":"10.62.0.2","site":"hq"}}}})",
        g.slug)};
    g.nat = {fmt::format(
        R"({{"row":{{"PartitionKey":"{}|hq","RowKey":"100.100.7.10","lan_ip":"192.168.50.10","ports":[80],"profiles":["web"]}}}})",
        g.slug)};
    g.profiles = R"({"web":{"ports":[80]}})";
    g.blocklist = {revoked.cert_fp};
    return g;
  }
  // The report of a verification of the handle's org, stored rows checked.
  VerifyReport Run(const Export& e, const std::string& handle) {
    VerifyReport r;
    Status st = Importer(core).Verify(ctx, e, handle, &r);
    EXPECT_TRUE(st) << Err(st);
    return r;
  }
  static std::string Lines(const Check& c) { return fmt::format("{}", fmt::join(c.diffs, " | ")); }

  testing::GenDevice revoked;
};

// The predecessor's served files, written as it wrote them: key order,
// flow lists and comments differ from this system's render, the content
// doesn't. The blocklist holds the revoked device's native fingerprint.
std::string Endpoint(const std::string& blocked) {
  return fmt::format(R"(# served by v0
pki: {{ca: 'C:\ProgramData\ZinduDadaze\dadaze\ca.crt', cert: 'C:\ProgramData\ZinduDadaze\dadaze\host.crt',
      key: 'C:\ProgramData\ZinduDadaze\dadaze\host.key', blocklist: [{}], disconnect_invalid: true}}
lighthouse:
  hosts: [10.62.0.3, 10.62.0.4]
  am_lighthouse: false
static_host_map:
  10.62.0.4: [REPLACE:4242]
  10.62.0.3: [REPLACE:4242]
listen: {{port: 0, host: 0.0.0.0}}
punchy: {{respond: true, punch: true}}
relay: {{relays: [10.62.0.3, 10.62.0.4], use_relays: true}}
tun:
  dev: dadaze1
  disabled: false
  unsafe_routes:
    - {{route: 100.100.7.0/24, metric: 5000, via: [{{gateway: 10.62.0.2, weight: 100}}]}}
cipher: aes
firewall:
  inbound:
    - {{port: any, proto: icmp, group: client}}
    - {{port: any, proto: any, group: zindu-techs}}
  outbound:
    - {{port: any, proto: any, host: any}}
)",
                     blocked);
}

const std::string kNft = R"(#!/usr/sbin/nft -f
flush ruleset
table inet dadaze_nat {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    # R7 NAT plane: 1:1 DNAT each NAT IP -> its real LAN IP (rendered from DadazeNatMap)
      ip daddr 100.100.7.10 tcp dport { 80 } dnat to 192.168.50.10
      ip daddr 100.100.7.10 udp dport { 80 } dnat to 192.168.50.10
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "eth1" ip saddr 100.124.0.0/14 masquerade
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    ct state established,related accept
    ip saddr 100.124.0.0/14 ip daddr 192.168.50.0/24 accept
  }
}
)";

const std::string kGateway = R"(tun: {dev: dadaze1, disabled: false}
relay:
    relays: [10.62.0.3, 10.62.0.4]
    use_relays: true
firewall:
    default_local_cidr_any: false
    inbound:
        - {port: 80, proto: any, group: client, local_cidr: 100.100.7.10/32}
        - {port: any, proto: any, group: zindu-techs, local_cidr: 100.100.7.0/24}
    outbound:
        - {port: any, proto: any, host: any}
cipher: aes
punchy: {punch: true, respond: true}
listen: {host: 0.0.0.0, port: 0}
lighthouse: {am_lighthouse: false, hosts: [10.62.0.3, 10.62.0.4]}
static_host_map: {10.62.0.3: [REPLACE:4242], 10.62.0.4: [REPLACE:4242]}
pki: {ca: /etc/dadaze/ca.crt, cert: /etc/dadaze/host.crt, key: /etc/dadaze/host.key}
)";

TEST_F(VerifyTest, AFaithfulImportPassesEveryCheck) {
  const std::string handle = fmt::format("vf{}", Serial());
  ExportGen g = Site(handle);
  g.served = {{"config/10.62.0.5.yml", Endpoint(revoked.cert_fp)},
              {"config/10.62.0.7.yml", Endpoint(revoked.cert_fp)},
              {"config/_defaults.yml", "not: [what, any, device, gets"},
              {"nft/gw-hq.nft", kNft},
              {"gateway/gw-hq.config.yml", kGateway}};
  Export e = ReadBack(g);
  const std::string org = ImportOf(e, handle);
  ASSERT_NE(org, "");
  VerifyReport r = Run(e, handle);
  std::vector<std::string> got;
  for (const Check& c : r.checks)
    got.push_back(fmt::format("{} {} {}: {}", c.name, c.ok, c.count, Lines(c)));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "inventory true 4: ",
                     "keys true 3: ",
                     "certs true 3: ",
                     "blocklist true 1: ",
                     "addresses true 5: ",  // three devices, the tech's and gateway's leases
                     "render true 2: ",
                     "nft true 1: ",
                 }));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.org, org);
  EXPECT_EQ(r.slug, g.slug);
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(ok::text || ' ' || (report->>'mode'), ',') FROM "
                              "v0_import_reports WHERE org_id = '{}' AND mode = 'verify'",
                              org)),
            "true verify");
}

TEST_F(VerifyTest, DifferencesAreLinesOfTheirChecks) {
  const std::string handle = fmt::format("vf{}", Serial());
  ExportGen g = Site(handle);
  // .7 carries no served config; a served config for an address nobody
  // holds; the nft one byte longer; no gateway config at all.
  g.served = {{"config/10.62.0.5.yml", Endpoint(revoked.cert_fp)},
              {"config/10.62.0.99.yml", Endpoint(revoked.cert_fp)},
              {"nft/gw-hq.nft", kNft + "\n"}};
  Export e = ReadBack(g);
  const std::string org = ImportOf(e, handle);
  ASSERT_NE(org, "");
  // .7's native device gone from its mapping, .5's certificate superseded,
  // the technician's address no longer held.
  Sql(fmt::format(
      "UPDATE v0_devices SET device_id = 'dev_gone' WHERE org_id = '{0}' AND v4_addr = "
      "'10.62.0.7';"
      "UPDATE issued_certs SET state = 'superseded' WHERE org_id = '{0}' AND device_id = (SELECT "
      "device_id FROM v0_devices WHERE org_id = '{0}' AND v4_addr = '10.62.0.5');"
      "DELETE FROM addr_leases WHERE org_id = '{0}' AND addr = '10.62.0.8'",
      org));
  // Verified against a later export whose blocklist gained an entry that
  // resolves to nothing (a problem of its plan).
  const std::string unresolved(32, 'd');
  g.blocklist.push_back(unresolved);
  VerifyReport r = Run(ReadBack(g), handle);
  ASSERT_EQ(r.checks.size(), 7u);
  std::map<std::string, std::string> lines;
  for (const Check& c : r.checks) lines[c.name] = fmt::format("{} {}: {}", c.ok, c.count, Lines(c));
  EXPECT_EQ(lines["inventory"],
            "false 4: 10.62.0.7: mapped to dev_gone, which doesn't exist | problem: blocklist "
            "entry " +
                unresolved + " resolves to nothing (kept as a raw refusal)");
  EXPECT_EQ(lines["keys"], "false 3: 10.62.0.7: no device");
  EXPECT_EQ(lines["certs"], "false 2: 10.62.0.5: cert state superseded, want live");
  EXPECT_EQ(lines["blocklist"], "false 2: " + unresolved +
                                    " (unresolved) isn't kept as a raw refusal | " + unresolved +
                                    ": unresolved (listed, not resolved)");
  EXPECT_EQ(lines["addresses"],
            "false 5: device 10.62.0.7: v4_addr (none) | device 10.62.0.7: v6 (none) isn't in the "
            "org's /48 | reservation 10.62.0.8 (tech): lease \"\"");
  EXPECT_EQ(lines["render"],
            "false 2: 10.62.0.99: v0 serves it, but no imported device has that address | "
            "10.62.0.7: active, but the export carries no served config to compare");
  EXPECT_EQ(lines["nft"],
            "false 1: gw-hq: nft isn't byte-identical to v0's | gw-hq: gateway config: : map vs "
            "null");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(Count(fmt::format("FROM v0_import_reports WHERE org_id = '{}' AND mode = 'verify' AND "
                              "NOT ok AND report->'checks'->0->>'name' = 'inventory'",
                              org)),
            1)
      << "a failing run is stored too";
}

TEST_F(VerifyTest, NothingComparedFailsAndNoImportStoresNothing) {
  const std::string handle = fmt::format("vf{}", Serial());
  ExportGen g = NewGen(handle, "vf" + handle, "10.63.0.0/16");
  Export e = ReadBack(g);
  const std::string org = ImportOf(e, handle);
  ASSERT_NE(org, "");
  VerifyReport r = Run(e, handle);
  ASSERT_EQ(r.checks.size(), 7u);
  for (const Check& c : r.checks) {
    EXPECT_FALSE(c.ok) << c.name;
    EXPECT_EQ(c.count, 0) << c.name;
    EXPECT_EQ(c.diffs, std::vector<std::string>{"no inputs (missing evidence = fail)"}) << c.name;
  }
  EXPECT_EQ(
      json::Marshal(r.checks[6]),
      R"j({"name":"nft","ok":false,"count":0,"diffs":["no inputs (missing evidence = fail)"]})j");

  // A native org and an unknown handle: errors, and nothing stored.
  const OrgID native = SeedOrg();
  VerifyReport none;
  Status st = Importer(core).Verify(ctx, e, HandleOf(native), &none);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), core::kErrNotV0Import)) << Err(st);
  EXPECT_EQ(Count(fmt::format("FROM v0_import_reports WHERE org_id = '{}'", native)), 0);
  Status unknown = Importer(core).Verify(ctx, e, "no-such-handle", &none);
  EXPECT_TRUE(!unknown && Is(unknown.error(), core::kErrNotFound));
  EXPECT_TRUE(Err(unknown).starts_with("org \"no-such-handle\": ")) << Err(unknown);
}

}  // namespace verify_test
}  // namespace korvel::importv0
