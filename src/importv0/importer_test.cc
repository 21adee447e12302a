// The import run on PostgreSQL and the real `korvel signer`: the export made
// by the generator with the CA key sealed to an import key from the signer's
// operator socket, the rows of one transaction, a second run that changes
// nothing, refusals that write nothing, and the projection rendered through
// the core's device render with the hook installed.
#include "importv0/importer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/tech_live.h"
#include "core/core.h"
#include "core/docs/render.h"
#include "core/edge/init_edge.h"
#include "core/org/test_org_fixture.h"
#include "core/org/test_org_signer.h"
#include "core/service/errors.h"
#include "importv0/project.h"
#include "importv0/render.h"
#include "importv0/semantic.h"
#include "importv0/test_import_fixture.h"
#include "importv0/testing/export_gen.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"
#include "render/nft/testing/nft_ns.h"
#include "render/profile/korvel.h"
#include "signer/import/records.h"

namespace korvel::importv0 {
namespace {

using testing::ExportGen;

class ImportRunTest : public testing::ImportFixture {
 protected:
  // A full export: devices of each kind, a site with NAT and egress,
  // names, a blocklist and a ledger.
  ExportGen Rich(const std::string& handle, const std::string& slug, const std::string& net) {
    ExportGen g = NewGen(handle, slug, net + ".0.0/16");
    a = g.AddDevice(
        net + ".0.5", "user-device", "active",
        R"("name":"laptop","groups":["eng","korvel:share:x"],"profiles":["web"],"agent_os":"linux","agent_last_seen":"2024-05-01T10:00:00.123456Z")");
    b = g.AddDevice(net + ".0.6", "server", "revoked", R"("zone":"server")");
    g.AddDevice(net + ".0.7", "user-device", "active", R"("profiles":["web"])");
    g.AddDevice(net + ".0.8", "tech", "active", "", false);
    g.AddDevice(net + ".0.9", "gateway", "reserved", "", false);
    g.policy = fmt::format(R"({{"lighthouse_endpoints":{{"{}.0.1":"198.51.100.1:4242"}}}})", net);
    g.sites = {
        R"({"row":{"RowKey":"hq","site_lan_cidrs":["192.168.50.0/24"],"nat_slice":"100.100.7.0/24","lan_iface":"eth1","gateway_hostnames":["gw-hq"]}})"};
    g.infra = {fmt::format(
        R"({{"row":{{"RowKey":"gw-hq","client":"{}","role":"gateway","overlay":"{}.0.2","site":"hq"}}}})",
        slug, net)};
    g.nat = {fmt::format(
        R"({{"row":{{"PartitionKey":"{}|hq","RowKey":"100.100.7.10","lan_ip":"192.168.50.10","ports":[80,"x"],"profiles":["web"]}}}})",
        slug)};
    g.egress = {
        R"({"row":{"RowKey":"office","catalog_ref":"corp","status":"declared","anchor_sites":["hq"]}})"};
    g.egress_catalog = R"({"corp":{"cidrs":["203.0.113.0/24"],"notes":"corp"}})";
    g.profiles = R"({"web":{"ports":[80,"8000-8080"]},"_note":{"ports":[1]}})";
    g.names = {fmt::format(R"({{"row":{{"RowKey":"Laptop","overlay_ip":"{}.0.5"}}}})", net)};
    g.blocklist = {b.cert_fp, std::string(32, 'a')};  // the revoked one; a ledger host key
    g.ledger = {
        fmt::format(R"({{"pubkey_fp":"{}","dadaze_ip":"{}.0.5","issuance_path":"tech-jwt"}})",
                    std::string(32, 'a'), net),
        R"({"pubkey_fp":"","dadaze_ip":"nope","issuance_path":"manual"})"};
    return g;
  }
  testing::GenDevice a, b;
};

TEST_F(ImportRunTest, ImportsOnceAndTheSecondRunChangesNothing) {
  const std::string handle = fmt::format("imp{}", Serial());
  const std::string slug = "acme" + handle;
  ExportGen g = Rich(handle, slug, "10.41");
  Export e = ReadBack(g);
  Importer imp(core);

  auto dry = imp.Import(ctx, e, handle, std::nullopt, true, "");
  ASSERT_TRUE(dry) << core::testing::Err(dry);
  EXPECT_EQ(dry->mode, "dry-run");
  EXPECT_TRUE(dry->ok) << fmt::format("{}", fmt::join(dry->problems, "; "));
  EXPECT_EQ(OrgOf(handle), "") << "a dry run creates nothing";

  auto first = imp.Import(ctx, e, handle, std::nullopt, false, "operator:local");
  ASSERT_TRUE(first) << core::testing::Err(first);
  EXPECT_TRUE(first->ok) << fmt::format("{}", fmt::join(first->problems, "; "));
  EXPECT_TRUE(first->created);
  const std::string org = first->org;
  ASSERT_EQ(org, OrgOf(handle));
  EXPECT_EQ(first->changed.at("anchor"), 1);
  EXPECT_EQ(first->changed.at("devices"), 3);
  EXPECT_EQ(first->changed.at("certs"), 3);
  EXPECT_EQ(first->changed.at("nat"), 1);
  EXPECT_EQ(first->changed.at("names"), 1);
  EXPECT_EQ(first->changed.at("ca"), 1);
  EXPECT_FALSE(first->ca->existing);
  EXPECT_EQ(first->certs->imported, 3);
  EXPECT_EQ(first->counts, (std::map<std::string, int64_t>{
                               {"rows", 5}, {"leases", 1}, {"skipped", 1}, {"devices", 3}}));

  EXPECT_EQ(Value(fmt::format("SELECT ring FROM orgs WHERE id = '{}'", org)), "early");
  EXPECT_EQ(Value(fmt::format("SELECT origin FROM cas WHERE org_id = '{}'", org)), "v0");
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(concat_ws(' ', host(v4_addr), transport, "
                              "array_to_string(groups, ','), "
                              "zone, coalesce(last_seen::text, '-')), '; ' ORDER BY v4_addr) FROM "
                              "devices WHERE org_id = '{}'",
                              org)),
            "10.41.0.5 bridge eng user 2024-05-01 10:00:00.123456+00; 10.41.0.6 bridge  server -; "
            "10.41.0.7 bridge  user -");
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(host(addr) || ' ' || purpose, ', ' ORDER BY addr) "
                              "FROM addr_leases WHERE org_id = '{}' AND host(addr) LIKE '10.%'",
                              org)),
            "10.41.0.1 infra, 10.41.0.2 infra, 10.41.0.5 endpoint, 10.41.0.6 endpoint, "
            "10.41.0.7 endpoint, 10.41.0.8 tech, 10.41.0.9 infra");
  EXPECT_EQ(
      Value(fmt::format("SELECT string_agg(disposition, ',' ORDER BY v4_addr) FROM v0_devices "
                        "WHERE org_id = '{}'",
                        org)),
      "lease,lease,device,device,device,lease,lease");
  EXPECT_EQ(Value(fmt::format(
                "SELECT ports::text || ' ' || zone FROM nat_mappings WHERE org_id = '{}'", org)),
            "[80] resource");
  EXPECT_EQ(Value(fmt::format(
                "SELECT string_agg(issuance_path || ':' || coalesce(host(v4_addr), '-'), ',' "
                "ORDER BY n) FROM v0_ledger WHERE org_id = '{}'",
                org)),
            "tech-mint:10.41.0.5,v0:manual:-");
  EXPECT_EQ(Value(fmt::format(
                "SELECT string_agg(reason, ',' ORDER BY reason) FROM blocklist WHERE org_id = '{}'",
                org)),
            "v0:native")
      << "the revoked device's certificate is listed once";
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT string_agg(form || ' ' || reason, ',') FROM v0_blocklist_raw WHERE org_id = '{}'",
          org)),
      "pubkey_fp host-key refusal by v0 pubkey_fp");
  EXPECT_EQ(Value(fmt::format(
                "SELECT ports::text FROM profiles WHERE org_id = '{}' AND name = 'web'", org)),
            "[80, \"8000-8080\"]");
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'import.v0'", org)), 1);
  const int64_t gen = Gen(ParsedOrg(org));
  const int64_t lines = AuditLines(ParsedOrg(org));

  auto second = imp.Import(ctx, e, handle, std::nullopt, false, "operator:local");
  ASSERT_TRUE(second) << core::testing::Err(second);
  EXPECT_TRUE(second->ok);
  EXPECT_FALSE(second->created);
  EXPECT_TRUE(second->ca->existing);
  EXPECT_FALSE(second->changed.contains("anchor"));
  for (const auto& [k, v] : second->changed) EXPECT_EQ(v, 0) << k;
  EXPECT_EQ(second->certs->imported, 0);
  EXPECT_EQ(second->certs->existing, 3);
  EXPECT_EQ(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);
  EXPECT_EQ(
      Count(fmt::format("FROM v0_import_reports WHERE org_id = '{}' AND mode = 'import'", org)), 2);

  // A new export of the bridged org: its writes reach the write-back feed,
  // the export's columns change but slug and backup tag, and the ring the
  // first import set stays.
  Sql(
      fmt::format("UPDATE v0_orgs SET state = 'bridged', writeback = true WHERE org_id = '{0}';"
                  "UPDATE orgs SET ring = 'late' WHERE id = '{0}'",
                  org));
  g.AddDevice("10.41.0.30");
  Export later = ReadBack(g);
  auto third = imp.Import(ctx, later, handle, std::nullopt, false, "operator:local");
  ASSERT_TRUE(third) << core::testing::Err(third);
  EXPECT_TRUE(third->ok) << fmt::format("{}", fmt::join(third->problems, "; "));
  EXPECT_EQ(third->changed.at("devices"), 1);
  EXPECT_EQ(third->changed.at("org"), 1);
  EXPECT_FALSE(third->changed.contains("org.ring"));
  EXPECT_EQ(
      Value(fmt::format("SELECT concat_ws(' ', export_sha = '{}', slug, backup_tag) FROM v0_orgs "
                        "WHERE org_id = '{}'",
                        later.ManifestS, org)),
      fmt::format("t {0} pre-korvel-{0}", slug));
  EXPECT_EQ(Value(fmt::format("SELECT ring FROM orgs WHERE id = '{}'", org)), "late");
  EXPECT_GT(Count(fmt::format("FROM v0_feed WHERE org_id = '{}' AND kind = 'addr_leases'", org)),
            0);
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
}

TEST_F(ImportRunTest, RefusalsWriteNothing) {
  const std::string handle = fmt::format("ref{}", Serial());
  ExportGen g = NewGen(handle, "beta" + handle, "10.42.0.0/16");
  g.AddDevice("10.42.0.5");
  Export e = ReadBack(g);
  Importer imp(core);

  auto empty = imp.Import(ctx, e, "", std::nullopt, false, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "refused by policy: --org-handle is required (the handle is chosen per org; the v0 "
            "slug is never used by default)");

  ExportGen bad = g;
  bad.AddDevice("10.42.0.6", "user-device", "active", "", false);
  auto refused = imp.Import(ctx, ReadBack(bad), handle, std::nullopt, false, "");
  ASSERT_TRUE(refused) << core::testing::Err(refused);
  EXPECT_EQ(refused->mode, "refused");
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->problems,
            std::vector<std::string>{"device 10.42.0.6 is active with no staged cert"});
  EXPECT_EQ(OrgOf(handle), "");

  OrgID native = SeedOrg("10.43.0.0/24");
  auto notImport = imp.Import(ctx, e, HandleOf(native), std::nullopt, false, "");
  ASSERT_FALSE(notImport);
  EXPECT_EQ(notImport.error().text(),
            fmt::format("refused by policy: handle \"{}\" belongs to an org that isn't a v0 import",
                        HandleOf(native)));

  ASSERT_TRUE(imp.Import(ctx, e, handle, std::nullopt, false, ""));
  ExportGen other = NewGen(handle, "gamma" + handle, "10.42.0.0/16");
  auto wrong = imp.Import(ctx, ReadBack(other), handle, std::nullopt, false, "");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(
      wrong.error().text(),
      fmt::format(
          "refused by policy: handle \"{0}\" is the import of v0 org \"beta{0}\", not \"gamma{0}\"",
          handle));
}

// One bad profile port fails the rows' transaction: none of its rows stay.
TEST_F(ImportRunTest, RowsAreOneTransaction) {
  const std::string handle = fmt::format("tx{}", Serial());
  ExportGen g = NewGen(handle, "delta" + handle, "10.44.0.0/16");
  g.AddDevice("10.44.0.5", "user-device", "active", R"("profiles":["web"])");
  g.profiles = R"({"web":{"ports":["443-80"]}})";
  Importer imp(core);
  auto r = imp.Import(ctx, ReadBack(g), handle, std::nullopt, false, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), core::kErrRefused));
  EXPECT_EQ(
      r.error().text(),
      "refused by policy: v0 profile web: port 443-80 isn't a number or a lo-hi range, 1-65535");
  const std::string org = OrgOf(handle);
  ASSERT_NE(org, "");
  for (std::string_view t : {"v0_orgs", "devices", "v0_devices", "cas", "v0_import_reports"})
    EXPECT_EQ(Count(fmt::format("FROM {} WHERE org_id = '{}'", t, org)), 0) << t;
}

// The projection through the core's device render with the hook installed.
TEST_F(ImportRunTest, ImportedDevicesRenderInThePredecessorsShape) {
  const std::string handle = fmt::format("ren{}", Serial());
  const std::string slug = "eps" + handle;
  ExportGen g = Rich(handle, slug, "10.45");
  auto r = Importer(core).Import(ctx, ReadBack(g), handle, std::nullopt, false, "");
  ASSERT_TRUE(r) << core::testing::Err(r);
  ASSERT_TRUE(r->ok) << fmt::format("{}", fmt::join(r->problems, "; "));
  const std::string org = r->org;
  // The trust document the legacy preparation would store, listing the CA.
  protocol::TrustDoc t{.pv = 1, .org = org, .epoch = 1};
  t.cas.push_back({.ca_sha = g.ca.Fingerprint(), .state = "active"});
  auto env = protocol::Seal(*protocol::testing::SeededEd25519(9), "trust", json::Marshal(t), false);
  ASSERT_TRUE(env);
  Sql(
      fmt::format("INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
                  "('{}', 1, convert_to('{}', 'UTF8'), 'ctl_test1', 'current')",
                  org, env->Marshal()));
  auto prof = render::profile::Korvel();
  ASSERT_TRUE(prof);
  core.Render = std::make_shared<const render::profile::KorvelProfile>(std::move(*prof));
  core::InitEdge(core);
  core.V0Render = std::make_shared<V1Renderer>();

  auto idAt = [&](std::string_view ip) {
    return Value(fmt::format("SELECT id FROM devices WHERE org_id = '{}' AND host(v4_addr) = '{}'",
                             org, ip));
  };
  auto render = [&](const std::string& dev) {
    core::Snapshot snap;
    Status st = core::RenderDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), {}, snap);
    EXPECT_TRUE(st) << core::testing::Err(st);
    for (const auto& d : snap.Docs)
      if (d.Kind == DocKind::kConfig) return std::string(AsText(d.Content));
    return std::string();
  };
  const std::string cfg = render(idAt("10.45.0.5"));
  ASSERT_NE(cfg, "");
  auto v = Semantic(cfg);
  ASSERT_TRUE(v) << core::testing::Err(v);
  std::string inlined;
  for (const auto& [k, pki] : v->map)
    if (k == "pki")
      for (const auto& [kk, ca] : pki.map)
        if (kk == "ca") inlined = ca.s;
  EXPECT_EQ(inlined, g.ca.MarshalPEM()) << cfg;
  EXPECT_NE(cfg.find(b.cert_fp), std::string::npos) << "the blocklist reaches the render";
  // Two unscoped endpoints of one posture and platform: the same bytes.
  Sql(fmt::format("UPDATE devices SET agent = agent || '{{\"os\":\"linux\"}}' WHERE id = '{}'",
                  idAt("10.45.0.7")));
  EXPECT_EQ(render(idAt("10.45.0.7")), cfg);

  // A NAT mapping added natively after the import is in the next render.
  Sql(fmt::format(
      "INSERT INTO nat_mappings (org_id, id, site_id, nat_ip, lan_ip, ports, zone, family) "
      "VALUES ('{}', 'nat-late', 'hq', '100.100.7.11', '192.168.50.11', '[22]', 'resource', 'v4')",
      org));
  std::string nft;
  Status st = core.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
    Projected p = KORVEL_TRY(Project(ctx, tx));
    EXPECT_EQ(p.Slug, slug);
    EXPECT_EQ(p.Devices.size(), 3u);
    EXPECT_EQ(p.Org.Catalog.count("_note"), 0u);
    EXPECT_EQ(p.Devices.at(idAt("10.45.0.5")).Role, "user-device");
    auto vp = render::profile::V0Compat();
    EXPECT_TRUE(vp);
    nft = KORVEL_TRY(RenderNft(*vp, p.Org, p.Org.Sites.at(0)));
    auto gw = RenderGatewayConfig(*vp, p.Org, p.Org.Sites.at(0));
    EXPECT_TRUE(gw) << core::testing::Err(gw);
    return Ok();
  });
  ASSERT_TRUE(st) << core::testing::Err(st);
  EXPECT_NE(nft.find("100.100.7.11"), std::string::npos) << nft;
  EXPECT_NE(nft.find("eth1"), std::string::npos);
  KORVEL_NEED_NFT();
  auto checked = render::nft::testing::NftCheck(nft);
  EXPECT_EQ(checked.rc, 0) << checked.out;
}

TEST_F(ImportRunTest, NativeOrgsProjectAsNoImport) {
  OrgID native = SeedOrg("10.46.0.0/24");
  Status st = core.DB->Snapshot(ctx, native, [&](store::Tx& tx) -> Status {
    auto p = Project(ctx, tx);
    EXPECT_FALSE(p);
    if (!p) {
      EXPECT_TRUE(p.error().SameAs(core::kErrNotV0Import)) << p.error().text();
    }
    auto y = RenderV1(ctx, tx, "dev_x", {"pem"}, {});
    EXPECT_FALSE(y);
    if (!y) {
      EXPECT_TRUE(y.error().SameAs(core::kErrNotV0Import));
    }
    return Ok();
  });
  EXPECT_TRUE(st) << core::testing::Err(st);
}

}  // namespace
}  // namespace korvel::importv0
