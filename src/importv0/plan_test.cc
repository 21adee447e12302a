/*
 * Checks MakePlan and its small helpers against exports built in code. A test fills an ExportGen
 * with rows, PlanOf writes it to disk, reads it back and plans it, so the reader is exercised
 * along with the planner. The results are then flattened to one text and compared whole, which
 * pins the order of the leases, edges, skips and problems as well as their wording. A faulty row
 * has to show up as a problem or a skip while its neighbours are still planned; just a bad org
 * range or CA certificate may fail the call.
 */
#include "importv0/plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/random.h"
#include "importv0/testing/export_gen.h"
#include "policy/egress/text.h"

namespace korvel::importv0 {
namespace {

using testing::ExportGen;

// The plan of the generator's export, read back from disk.
Plan PlanOf(const ExportGen& g, Time wall = Now()) {
  // The random suffix keeps tests that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("korvel-plan-" + HexEncode(RandomBytes(6)));
  EXPECT_TRUE(g.Write(dir.string()));
  auto e = Read(dir.string());
  // The directory goes before the plan is made, so the Export must hold everything it needs in
  // memory.
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(e) << e.error().text();
  auto p = MakePlan(*e, wall);
  EXPECT_TRUE(p) << p.error().text();
  // ASSERT macros need a void function, so a failed plan is reported by EXPECT and the caller goes
  // on with an empty one.
  return p ? *p : Plan{};
}

// One "address purpose (reason);" item per lease in plan order, so a single comparison catches a
// missing, extra or reordered lease.
std::string Leases(const Plan& p) {
  std::string out;
  for (const PlannedLease& l : p.Leases)
    out += fmt::format("{} {} ({});", l.IP.String(), l.Purpose, l.Reason);
  return out;
}

// A status of no v0 device row is the row's problem, even one a native
// device may have; an infra row is held before its status is read.
TEST(Plan, DeviceStatusesOutsideTheExport) {
  ExportGen g("acme", "10.8.0.0/16");
  g.AddDevice("10.8.0.5", "user-device", "suspended", "", false);
  // Differs from a known status by its capital alone: statuses are matched exactly.
  g.AddDevice("10.8.0.6", "user-device", "Active", "", false);
  g.AddDevice("10.8.0.7", "server", "moved", "", false);
  // "gone" is no known status either, yet the relay role turns the row into an infra lease first,
  // and the raw status ends up in the lease's reason.
  g.AddDevice("10.8.0.8", "relay", "gone", "", false);
  Plan p = PlanOf(g);
  EXPECT_EQ(p.Problems, (std::vector<std::string>{"device 10.8.0.5: unknown status \"suspended\"",
                                                  "device 10.8.0.6: unknown status \"Active\"",
                                                  "device 10.8.0.7: unknown status \"moved\""}));
  EXPECT_EQ(Leases(p), "10.8.0.8 infra (relay gone);");
  EXPECT_TRUE(p.Devices.empty());
}

TEST(Plan, DeviceRowsLeasesAndSkips) {
  ExportGen g("acme", "10.8.0.0/16");
  g.AddDevice("10.8.0.5", "user-device", "active", R"("groups":["eng"],"profiles":["web"])");
  // An infra role, a known role and an unknown one, none of them active, give three lease
  // purposes: infra, v0-allocating and v0-reserved. The unknown role is no problem here, while the
  // active "printer" row below is one.
  g.AddDevice("10.8.0.6", "gateway", "reserved", "", false);
  g.AddDevice("10.8.0.7", "user-device", "allocating", "", false);
  g.AddDevice("10.8.0.8", "oddrole", "reserved", "", false);
  g.AddDevice("10.8.0.9", "tech", "active", "", false);
  g.AddDevice("10.9.0.1", "user-device", "active");  // outside the range
  g.AddDevice("10.8.0.10", "user-device", "decommissioned", "", false);
  // Active without a staged certificate is a problem, whereas the decommissioned row above has
  // none either and is passed over without one.
  g.AddDevice("10.8.0.11", "user-device", "active", "", false);
  g.AddDevice("10.8.0.12", "external", "active", R"("groups":["eng"])");
  g.AddDevice("10.8.0.13", "external", "active", "", false);
  auto other = dadaze::cert::testing::SoftKey::Ed25519(0x77);
  g.AddDevice("10.8.0.14", "user-device", "active", "", true, &other);
  g.AddDevice("10.8.0.15", "server", "active");
  // The first row keeps the address and is planned; the repeat becomes a problem and doesn't
  // replace it.
  g.AddDevice("10.8.0.15", "server", "active");  // the same address again
  // A role's text is exact: one of no role, and one in another case.
  g.AddDevice("10.8.0.16", "printer", "active");
  g.AddDevice("10.8.0.17", "Server", "active");
  // Taken once and handed to the plan, because the tech lease's Held is compared exactly with a
  // time derived from it.
  const Time wall = Now();
  Plan p = PlanOf(g, wall);

  EXPECT_EQ(Leases(p),
            "10.8.0.6 infra (gateway reserved);10.8.0.7 v0-allocating (user-device allocating);"
            "10.8.0.8 v0-reserved (oddrole reserved);"
            "10.8.0.9 tech (tech row: not imported, expires within 10 h);");
  EXPECT_EQ(p.Leases[3].Held, wall + std::chrono::hours(24));
  // "leases" is 3 although four are listed above: the tech row holds its address but isn't counted
  // as a lease.
  EXPECT_EQ(p.Counts, (std::map<std::string, int64_t>{
                          {"rows", 14}, {"leases", 3}, {"skipped", 2}, {"devices", 3}}));
  // Problems come in the order the rows were added, whichever check found them.
  EXPECT_EQ(p.Problems,
            (std::vector<std::string>{
                "device row \"10.9.0.1\": address isn't in the org's 10.8.0.0/16",
                "device 10.8.0.11 is active with no staged cert",
                "external 10.8.0.13: no staged cert and no ledger line: its host key can't be "
                "checked",
                "device 10.8.0.14: staged cert isn't from the org's CA",
                "device row \"10.8.0.15\": address repeats an earlier row",
                "device 10.8.0.16: unknown role \"printer\"",
                "device 10.8.0.17: unknown role \"Server\""}));
  // Fatal on a mismatch, since the lines below index into the list.
  ASSERT_EQ(p.Devices.size(), 3u);
  const PlannedDevice& d = p.Devices[0];
  EXPECT_EQ(d.IP.String(), "10.8.0.5");
  EXPECT_EQ(d.Name, "acme-10.8.0.5");
  EXPECT_EQ(d.Zone, "user");
  EXPECT_EQ(d.Posture, "overlayonly");
  EXPECT_EQ(d.Ring, "early");
  EXPECT_EQ(d.Groups, std::vector<std::string>{"eng"});
  EXPECT_EQ(d.Agent.at("transport"), "legacy");
  EXPECT_EQ(d.Key.Alg, "es256");
  EXPECT_EQ(p.Devices[1].Groups, std::vector<std::string>{"external"});
  EXPECT_EQ(p.Skipped.size(), 2u);
}

TEST(Plan, FatalOnlyForRangeAndCA) {
  ExportGen g("acme", "10.8.0.0/16");
  auto dir = std::filesystem::temp_directory_path() / ("korvel-plan-" + HexEncode(RandomBytes(6)));
  ASSERT_TRUE(g.Write(dir.string()));
  auto e = Read(dir.string());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(e);
  // Each case breaks one field of a fresh copy, so the second failure can't come from the first
  // one's bad range.
  Export bad = *e;
  bad.Org.cidr = "nope";
  auto p = MakePlan(bad, Now());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with("org cidr: ")) << p.error().text();
  bad = *e;
  bad.CAPEM = "garbage";
  p = MakePlan(bad, Now());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with("ca.crt: ")) << p.error().text();
  // An empty export is an empty plan without problems.
  p = MakePlan(*e, Now());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Problems.empty());
  EXPECT_TRUE(p->Devices.empty());
}

TEST(Plan, LighthousesInfraSitesNatAndNames) {
  ExportGen g("acme", "10.8.0.0/16");
  g.policy =
      R"({"lighthouse_endpoints":{"10.8.0.10":"a:4242","10.8.0.2":"b:4242","192.0.2.1":"c:4242"}})";
  // Sits on the address of the second lighthouse, to show that a device-row lease and an infra
  // lease don't double up.
  g.AddDevice("10.8.0.2", "user-device", "reserved", "", false);
  g.AddDevice("10.8.0.5");
  // The row of client "other" leaves no trace, not even a skip. The "client" role is skipped, and
  // r1 stays in the edge plan although its unknown site is a problem.
  g.infra = {
      R"({"row":{"RowKey":"gw1","client":"acme","role":"gateway","overlay":"10.8.0.20","site":"hq"}})",
      R"({"row":{"RowKey":"x","client":"other","role":"gateway","overlay":"10.8.0.21"}})",
      R"({"row":{"RowKey":"c1","client":"acme","role":"client","overlay":"10.8.0.22"}})",
      R"({"row":{"RowKey":"r1","client":"acme","role":"relay","overlay":"10.8.0.23","site":"nowhere"}})"};
  g.sites = {
      R"({"row":{"RowKey":"hq","site_lan_cidrs":["192.168.1.0/24"],"nat_slice":"100.100.1.0/24"}})",
      R"({"row":{"RowKey":"bad","site_lan_cidr":"10.8.5.0/24"}})"};
  g.nat = {R"({"row":{"PartitionKey":"acme|hq","RowKey":"100.100.1.0","lan_ip":"192.168.1.5"}})",
           R"({"row":{"PartitionKey":"acme|hq","RowKey":"100.100.1.7","lan_ip":"192.168.1.7"}})",
           R"({"row":{"PartitionKey":"acme|bad","RowKey":"1.2.3.4","lan_ip":"192.168.1.7"}})"};
  // Five rows, one published name: two share a label and both are dropped, one normalizes to
  // nothing, and one points at a lighthouse instead of a device.
  g.names = {R"({"row":{"RowKey":"Printer","overlay_ip":"10.8.0.5"}})",
             R"({"row":{"RowKey":"PRINTER","overlay_ip":"10.8.0.5"}})",
             R"({"row":{"RowKey":"Bob's Laptop","overlay_ip":"10.8.0.5"}})",
             R"({"row":{"RowKey":"---","overlay_ip":"10.8.0.5"}})",
             R"({"row":{"RowKey":"lh","overlay_ip":"10.8.0.10"}})"};
  Plan p = PlanOf(g);
  std::string edges;
  for (const PlannedEdge& e : p.Edge)
    edges += fmt::format("{} {} {} {};", e.Name, e.Kind, e.IP.String(), e.Site);
  EXPECT_EQ(edges,
            "lighthouse-1 lighthouse 10.8.0.10 ;lighthouse-2 lighthouse 10.8.0.2 ;"
            "gw1 gateway 10.8.0.20 hq;r1 relay 10.8.0.23 nowhere;");
  // 10.8.0.2 was a device-row lease already: no second one.
  EXPECT_EQ(Leases(p),
            "10.8.0.2 v0-reserved (user-device reserved);10.8.0.10 infra (lighthouse);"
            "10.8.0.20 infra (gateway);10.8.0.23 infra (relay);");
  // Counts leases made from device rows alone, so the three infra leases aren't in it.
  EXPECT_EQ(p.Counts.at("leases"), 1);
  ASSERT_EQ(p.Problems.size(), 4u);
  EXPECT_EQ(p.Problems[0], "lighthouse \"192.0.2.1\" isn't in the org's range");
  EXPECT_EQ(p.Problems[1], "infra r1: site \"nowhere\" isn't one of the org's sites");
  EXPECT_TRUE(
      p.Problems[2].starts_with("site bad: LAN 10.8.5.0/24 overlaps the org's overlay IPv4 prefix"))
      << p.Problems[2];
  EXPECT_EQ(p.Problems[3],
            "NAT 100.100.1.0 at site hq: not a host address in the site's NAT slice");
  std::string skips;
  for (const Skip& s : p.Skipped) skips += Text(s.kind) + "|" + s.key + "|" + s.reason + ";";
  // Collisions are listed after the other name skips, since they are known only once every name
  // has been normalized.
  EXPECT_EQ(skips,
            "infra|c1|role client isn't an edge kind;name|---|normalizes to an empty label;"
            "name|lh|points at 10.8.0.10, which is no imported device;"
            "name|printer|collision: Printer, PRINTER normalize to the same label (not merged);");
  ASSERT_EQ(p.Names.size(), 1u);
  EXPECT_EQ(p.Names[0].Label, "bob-s-laptop");
}

TEST(Plan, BlocklistForms) {
  ExportGen g("acme", "10.8.0.0/16");
  // Gives this device a second 32-hex fingerprint, the one recorded in its row, beside the one
  // computed from its certificate.
  auto a = g.AddDevice("10.8.0.5", "user-device", "active",
                       R"("issued_cert_fp":"1111111111111111aaaaaaaaaaaaaaaa")");
  auto b = g.AddDevice("10.8.0.6");
  const std::string v0a = policy::egress::V0CanonicalCertFP(a.cert_pem);
  const std::string hostB = policy::egress::V0PubkeyFP(b.host_pub);
  const std::string ledgerFP = std::string(64, 'c');
  // The ledger names the same 32 hex as a's certificate: cert_fp wins.
  g.ledger = {fmt::format(R"({{"pubkey_fp":"{}","dadaze_ip":"10.8.0.5","dadaze_cert_fp":"{}"}})",
                          v0a, ledgerFP),
              fmt::format(R"({{"pubkey_fp":"{}","dadaze_ip":"10.8.0.6","dadaze_cert_fp":"{}"}})",
                          hostB, ledgerFP)};
  // One entry for each way to resolve, in the order of the expected text: 64 hex taken as it is,
  // certificate, recorded fingerprint, host key, no match, upper case, wrong length.
  g.blocklist = {std::string(64, 'd'),
                 v0a,
                 "1111111111111111aaaaaaaaaaaaaaaa",
                 hostB,
                 std::string(32, 'e'),
                 "ABCDEF0123456789ABCDEF0123456789",
                 "short"};
  Plan p = PlanOf(g);
  std::string got;
  for (const BlockEntry& e : p.Blocklist) {
    // A "+" marks an entry that names a host key.
    got += e.Form + (e.HostKey ? "+" : "") + ":";
    for (const std::string& n : e.Native)
      got += n == a.cert_fp   ? "A "
             : n == b.cert_fp ? "B "
             : n == ledgerFP  ? "L "
                              : n.substr(0, 4) + " ";
    got += ";";
  }
  // hostB resolves to two fingerprints, the ledger's and that of the staged certificate, because a
  // host key refusal has to cover each certificate known for that key.
  EXPECT_EQ(got,
            "native:dddd ;cert_fp:A ;cert_fp:A ;pubkey_fp+:L B ;unresolved:;invalid:;invalid:;");
  // The unmatched entry stays in the blocklist with no native fingerprint and is reported too. The
  // third is 32 hex digits but in upper case, which isn't accepted.
  EXPECT_EQ(p.Problems,
            (std::vector<std::string>{
                "blocklist entry " + std::string(32, 'e') +
                    " resolves to nothing (kept as a raw refusal)",
                "blocklist entry \"ABCDEF0123456789ABCDEF0123456789\" is neither 32 nor 64 hex",
                "blocklist entry \"short\" is neither 32 nor 64 hex"}));
  // Lowered by the staged certificate only.
  EXPECT_LT(p.Blocklist[1].NotAfter, p.CANotAfter);
  // A native entry is tied to no staged certificate, so it keeps the CA's own expiry.
  EXPECT_EQ(p.Blocklist[0].NotAfter, p.CANotAfter);
}

TEST(Plan, KeysLabelsAndRing) {
  EXPECT_EQ(KidFromXY("zz", "00").error().text(),
            "checkin_x / checkin_y must be 64 hex characters each");
  // The length is right here, so the input gets past the first check and fails at the curve.
  EXPECT_TRUE(KidFromXY(std::string(64, '0'), std::string(64, '0'))
                  .error()
                  .text()
                  .starts_with("the check-in key isn't a P-256 point: "));
  EXPECT_EQ(NormalizeLabel("Bob's Laptop"), "bob-s-laptop");
  EXPECT_EQ(NormalizeLabel("NAS_01.local"), "nas-01-local");
  EXPECT_EQ(NormalizeLabel("---"), "");
  // The two bytes of the accented letter form one run, which becomes a single "-" and is then
  // trimmed from the end.
  EXPECT_EQ(NormalizeLabel("Caf\xc3\xa9"), "caf");
  // 65 characters: the cut at 63 leaves 62 letters and a "-", so trimming must also happen after
  // the cut.
  EXPECT_EQ(NormalizeLabel(std::string(62, 'a') + "-bc"), std::string(62, 'a'));
  EXPECT_EQ(RingOf("default"), "main");
  EXPECT_EQ(RingOf("beta"), "main");
  EXPECT_EQ(RingOf("canary"), "canary");
}

}  // namespace
}  // namespace korvel::importv0
