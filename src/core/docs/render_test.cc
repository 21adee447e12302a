// The device render from the store: which documents a machine gets by
// status, kind and capability, the predecessor path and its fallback, the
// model's inputs (CAs, relays, lighthouses), and that one render reads one
// snapshot of the org.
#include "core/docs/render.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/placement_kind.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/tech_live.h"
#include "core/core.h"
#include "core/docs/names.h"
#include "core/edge/init_edge.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/org/settings.h"
#include "core/ports/edge_plane.h"
#include "core/ports/testing/edge_plane.h"
#include "core/ports/testing/v0_renderer.h"
#include "core/service/errors.h"
#include "dadaze/cert/cert.h"
#include "dadaze/cert/testing/soft_key.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"
#include "render/profile/korvel.h"
#include "store/db/devices.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
namespace ct = dadaze::cert::testing;

class RenderDeviceTest : public testing::PolicyRowsFixture {
 protected:
  void SetUp() override {
    PolicyRowsFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before core is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto p = render::profile::Korvel();
    ASSERT_TRUE(p) << p.error().text();
    core.Render = std::make_shared<const render::profile::KorvelProfile>(std::move(*p));
    InitEdge(core);
    org = SeedOrg("10.7.0.0/24");
    SeedNewOrgZones(ParsedOrg(org));
    // Read back from the row, as CA() below puts both of the org's networks into the certificate.
    // The order matters from here on: CA() needs org and prefix, and Trust() needs the
    // fingerprints that CA() stores.
    prefix = Value(fmt::format("SELECT v6_prefix FROM orgs WHERE id = '{}'", org));
    ca = CA(1, "active");
    std::string listed_retired = CA(2, "retired");
    CA(3, "staged");  // not in the trust document
    Trust({ca, listed_retired});
  }

  // A CA row with a real self-signed certificate over the org's networks; its id.
  std::string CA(uint8_t seed, std::string_view state) {
    dadaze::cert::Details d;
    d.name = "org CA";
    d.networks = {*IPPrefix::Parse(prefix), *IPPrefix::Parse("10.7.0.0/24")};
    d.is_ca = true;
    const Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // An hour back, so that the certificate is already valid when the test runs.
    d.not_before = now - std::chrono::hours(1);
    d.not_after = now + std::chrono::hours(24 * 30);
    dadaze::cert::Certificate c = ct::SelfSigned(d, ct::SoftKey::Ed25519(seed));
    std::string id = NewID("ca");
    // Trust() and the OwnCAs checks look the fingerprint up by the row's id, so it has to be
    // stored before either runs.
    shas[id] = c.Fingerprint();
    Sql(fmt::format(
        "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
        "signer_key_ref) VALUES ('{}', '{}', '{}', '{{{}, 10.7.0.0/24}}', now(), now() + "
        "interval '30 days', '{}', '{}', 'ref')",
        id, org, shas[id], prefix, c.MarshalPEM(), state));
    return id;
  }
  // The org's current trust document listing the CAs.
  void Trust(const std::vector<std::string>& cas) {
    protocol::TrustDoc t{.pv = 1, .org = org, .epoch = 1};
    // Every listed CA is written as active here, even the one whose row is retired. A render can
    // therefore learn of the retirement only from the cas table.
    for (const std::string& id : cas) t.cas.push_back({.ca_sha = shas[id], .state = "active"});
    auto env =
        protocol::Seal(*protocol::testing::SeededEd25519(9), "trust", json::Marshal(t), false);
    ASSERT_TRUE(env) << env.error().text();
    // Epoch 1 and ctl_test1 are the values that DocumentsByStatusKindAndCaps expects back in the
    // snapshot.
    Sql(fmt::format(
        "INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES ('{}', 1, "
        "convert_to('{}', 'UTF8'), 'ctl_test1', 'current')",
        org, env->Marshal()));
  }
  // A device of the org inside its /48; extra is "col = value, ..." set after.
  std::string Dev(std::string_view kind, std::string_view extra = "",
                  std::string_view status = "active") {
    std::string id = NewID("dev");
    int n = Serial() % 200 + 2;
    Sql(fmt::format(
        "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, v4_addr, host_pub, "
        "groups, zone) SELECT '{0}', '{1}', '{2}', '{3}', '{0}', '{5}', "
        "set_masklen(network(v6_prefix) + 65536 + {4}, 128), '10.7.0.{4}', '\\x01', "
        "ARRAY['web'], 'user' FROM orgs WHERE id = '{1}'",
        id, org, NewKey(), kind, n, status));
    // Goes into the statement as raw SQL, so callers quote their own values. It can also override
    // a column that the insert has just set, as the unknown-zone test does.
    if (!extra.empty()) Sql(fmt::format("UPDATE devices SET {} WHERE id = '{}'", extra, id));
    return id;
  }
  // Stores pem as given, without parsing it, so a test can use any marker text free of single
  // quotes. The random fp keeps the rows of several calls apart.
  void Cert(const std::string& dev, std::string_view pem) {
    Sql(fmt::format(
        "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, "
        "not_before, not_after, issuance_path, state, pem) VALUES ('{}', '{}', '{}', '{}', "
        "'endpoint', '\\x01', '{{}}', now(), now() + interval '1 day', 'renewal', 'live', '{}')",
        HexEncode(RandomBytes(32)), org, ca, dev, pem));
  }
  // A gateway site with a LAN interface and a NAT64 /96; its id.
  std::string Site() {
    std::string site =
        SeedSite(ParsedOrg(org), fmt::format("s{}", Serial()), "192.168.1.0/24", "10.7.0.64/28");
    // The serial is written in hex as the fourth group, so 26 gives fd14:4fbb:fff1:1a::. Each call
    // overwrites nat64, so a v6 mapping address has to be built from it before the next Site().
    nat64 = fmt::format("fd14:4fbb:fff1:{:x}::", Serial());
    Sql(fmt::format(
        "UPDATE sites SET lan_iface = 'eth1', nat64_index = 1, nat64_prefix = '{}/96' WHERE id = "
        "'{}'",
        nat64, site));
    return site;
  }
  void Mapping(const std::string& site, std::string_view family, std::string_view nat_ip,
               std::string_view ports = "NULL", std::string_view https = "NULL") {
    Sql(fmt::format(
        "INSERT INTO nat_mappings (org_id, id, site_id, family, nat_ip, lan_ip, zone, ports, "
        "https) VALUES ('{}', '{}', '{}', '{}', '{}', '192.168.1.{}', 'resource-internal', {}, {})",
        org, NewID("nat"), site, family, nat_ip, Serial() % 250 + 1, ports, https));
  }

  // Keeps the snapshot next to the status, because the tests also check what a failed render had
  // already filled in.
  struct Out {
    Status err;
    Snapshot snap;
    std::vector<std::string> kinds;
    // Returns "" both for a missing document and for an empty one; Doc() tells the two apart.
    std::string Content(std::string_view kind) const {
      for (const Rendered& d : snap.Docs)
        if (Text(d.Kind) == kind) return std::string(AsText(d.Content));
      return "";
    }
    // The pointer leads into snap.Docs, so it is good only while this Out lives and its documents
    // aren't changed.
    const Rendered* Doc(std::string_view kind) const {
      for (const Rendered& d : snap.Docs)
        if (Text(d.Kind) == kind) return &d;
      return nullptr;
    }
  };
  Out Render(const std::string& dev, std::vector<std::string> caps = {}) {
    Out o;
    // The snapshot is filled in place and the status isn't checked here, so kinds is collected
    // after a failure too.
    o.err = RenderDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), caps, o.snap);
    for (const Rendered& d : o.snap.Docs) o.kinds.push_back(Text(d.Kind));
    return o;
  }
  using Kinds = std::vector<std::string>;

  // prefix is the org's v6 network as text with its length, and ca is the row id of the active CA,
  // the key to its fingerprint in shas.
  std::string org, prefix, ca;
  std::string nat64;                        // the last site's NAT64 /96 without its length
  std::map<std::string, std::string> shas;  // CA id -> fingerprint
};

// Which documents a machine gets by its status, kind and capabilities.
TEST_F(RenderDeviceTest, DocumentsByStatusKindAndCaps) {
  struct Case {
    std::string what, kind, status;
    bool cert;
    std::vector<std::string> caps;
    Kinds want;
  };
  // Several rows offer a capability that must have no effect: a pending endpoint and a splash
  // machine get no names, and a gateway with no site gets neither nat64 nor nft although it
  // announces both.
  const std::vector<Case> cases = {
      {"pending: rows, no documents", "endpoint", "pending", true, {"names.v1"}, {}},
      {"suspended: rows, no documents", "endpoint", "suspended", true, {}, {}},
      {"no certificate row", "endpoint", "active", false, {}, {"config"}},
      {"endpoint with names",
       "endpoint",
       "active",
       true,
       {"names.v1"},
       {"cert", "config", "names"}},
      {"splash: its certificate only", "splash", "active", true, {"names.v1"}, {"cert"}},
      {"gateway without a site", "gateway", "active", false, {"nat64-v1", "nft.v1"}, {"config"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string dev = Dev(tc.kind, "", tc.status);
    // Only a marker with the device's id, not a certificate that parses. Its first 16 characters,
    // up to the space after CERT, are what the content check below compares.
    if (tc.cert) Cert(dev, "-----BEGIN CERT " + dev);
    Out o = Render(dev, tc.caps);
    ASSERT_TRUE(o.err) << o.err.error().text();
    EXPECT_EQ(o.kinds, tc.want);
    EXPECT_EQ(o.snap.Device.id, dev);
    EXPECT_EQ(o.snap.Org.id, org);
    EXPECT_EQ(o.snap.TrustEpoch, 1);
    EXPECT_EQ(o.snap.TrustCtl, "ctl_test1");
    EXPECT_FALSE(o.snap.TrustEnv.empty());
    EXPECT_EQ(o.snap.Gen, Gen(ParsedOrg(org)));
    // The certificate row is in the snapshot even for a pending or suspended device that gets no
    // documents, which is why the content check below also asks for a non-empty want.
    EXPECT_EQ(o.snap.Cert.has_value(), tc.cert);
    if (tc.cert && !tc.want.empty()) {
      EXPECT_EQ(o.Content("cert").substr(0, 16), "-----BEGIN CERT ");
    }
    if (const Rendered* cfg = o.Doc("config")) {
      EXPECT_EQ(cfg->Media, "application/yaml");
      EXPECT_EQ(cfg->OwnCAs, std::vector<std::string>{shas[ca]}) << "listed and not retired";
      EXPECT_NE(o.Content("config").find("pki:"), std::string::npos) << o.Content("config");
      EXPECT_EQ(cfg->Apply, "");
    }
  }
}

// The own zone is listed first with its names (an empty list when none
// resolve).
TEST_F(RenderDeviceTest, NamesDocumentOfAnEndpoint) {
  std::string dev = Dev("endpoint");
  // The device has no certificate row, and the org no name rows, so the zone is expected with an
  // empty record list instead of being left out.
  Out none = Render(dev, {"names.v1"});
  ASSERT_TRUE(none.err) << none.err.error().text();
  EXPECT_EQ(none.Content("names"),
            fmt::format(R"({{"ttl":300,"zones":[{{"records":[],"zone":"{}"}}]}})",
                        ZoneOf(core, HandleOf(ParsedOrg(org)))));
}

// An edge host gets its certificate and placement and nothing else; while
// no placement renderer is installed, its render fails clearly.
TEST_F(RenderDeviceTest, EdgeHostGetsItsPlacement) {
  // The port function is replaced before the first render, and again below with one that answers,
  // so the same host shows both outcomes.
  core::ports::testing::FakeEdge(core).RenderPlacementDoc = core::ports::testing::Unbuilt(
      &core::ports::EdgePlane::RenderPlacementDoc);  // the edge library's renderer left out
  std::string host = Dev("edgehost");
  Cert(host, "pem-of-host");
  Out refused = Render(host, {"names.v1"});
  ASSERT_FALSE(refused.err);
  EXPECT_EQ(refused.err.error().text(), NotBuilt("renderPlacementDoc").text());
  // The certificate comes before the placement, so it is already in the snapshot when the
  // placement fails.
  EXPECT_EQ(refused.kinds, Kinds{"cert"}) << "the snapshot comes back with the error";

  std::vector<std::string> seen_caps;
  core::ports::testing::FakeEdge(core).RenderPlacementDoc =
      [&](const Context&, store::Tx&, const std::vector<std::string>& caps,
          const db::Device& d) -> Result<Bytes> {
    // Recorded so that the test can see the capabilities reach the port unfiltered, names.v1
    // included, though the host gets no names document.
    seen_caps = caps;
    return ToBytes(fmt::format(R"({{"host":"{}"}})", d.id));
  };
  Out o = Render(host, {"names.v1", "node.v1"});
  ASSERT_TRUE(o.err) << o.err.error().text();
  // No config and no names, although the host announces names.v1.
  EXPECT_EQ(o.kinds, (Kinds{"cert", "placement"}));
  EXPECT_EQ(o.Doc("placement")->Crit, Kinds{"placement"});
  EXPECT_EQ(o.Doc("placement")->Media, "application/json");
  EXPECT_EQ(o.Content("placement"), fmt::format(R"({{"host":"{}"}})", host));
  EXPECT_EQ(seen_caps, (Kinds{"names.v1", "node.v1"}));
}

// A gateway of a site gets its NAT64, nftables and node documents with the
// capabilities; a node image that isn't exactly a lower-case digest, or a
// mapping whose ports don't decode, withholds that document only.
TEST_F(RenderDeviceTest, GatewayDocuments) {
  std::string site = Site();
  std::string gw = Dev("gateway", fmt::format("site_id = '{}', caps = ARRAY['nat64-v1'], "
                                              "edge_live_since = now()",
                                              site));
  // Lets the group web, which Dev() gives each device, reach resource-internal, the zone that
  // Mapping() puts its rows in.
  SeedRule(ParsedOrg(org), {.id = "r-nat", .from_groups = "web", .to_zone = "resource-internal"});
  const std::string v6nat = nat64 + "a01";
  Mapping(site, "v6", v6nat, "'[443]'", R"('{"lan_port":8443,"upstream":"https"}')");
  Mapping(site, "v4", "10.7.0.66", "'[22, 80]'");
  const std::string digest = "sha256:" + std::string(64, 'a');
  // The setting holds JSON, so the digest is stored with its double quotes.
  SetSetting(ParsedOrg(org), "site_node_image", fmt::format(R"("{}")", digest));
  const Kinds all{"nat64-v1", "nft.v1", "node.v1"};

  Out o = Render(gw, all);
  ASSERT_TRUE(o.err) << o.err.error().text();
  EXPECT_EQ(o.kinds, (Kinds{"config", "nat64", "nft", "node"}));
  EXPECT_EQ(o.Content("node"), fmt::format(R"({{"v":1,"image":"{}"}})", digest));
  EXPECT_EQ(o.Doc("node")->Crit, Kinds{"node"});
  EXPECT_EQ(o.Doc("nft")->Media, "text/plain");
  EXPECT_NE(o.Content("nft").find("10.7.0.66"), std::string::npos) << o.Content("nft");
  EXPECT_NE(o.Content("nat64").find("8443"), std::string::npos) << o.Content("nat64");
  EXPECT_NE(o.Content("config").find("10.7.0.66"), std::string::npos) << "the NAT target";

  // The device's row still lists nat64-v1, yet only config comes: the capabilities passed to the
  // render decide, not those stored in the row.
  Out bare = Render(gw, {});
  ASSERT_TRUE(bare.err) << bare.err.error().text();
  EXPECT_EQ(bare.kinds, Kinds{"config"});

  // One digit short, upper-case hex, and a value that isn't a JSON string. The last is only a
  // marker: the line below stores the number 5 in its place.
  for (std::string bad : {"sha256:" + std::string(63, 'a'), "sha256:" + std::string(64, 'A'),
                          std::string("not a text")}) {
    SCOPED_TRACE(bad);
    SetSetting(ParsedOrg(org), "site_node_image",
               bad == "not a text" ? "5" : fmt::format(R"("{}")", bad));
    Out o2 = Render(gw, all);
    // The render itself still succeeds, with only the node document missing.
    ASSERT_TRUE(o2.err) << o2.err.error().text();
    EXPECT_EQ(o2.kinds, (Kinds{"config", "nat64", "nft"}));
  }

  // The ports are a JSON string here, not a list, so they can't be decoded. This one mapping
  // withholds the whole ruleset, not just its own rule.
  Mapping(site, "v4", "10.7.0.67", R"('"22"')");
  Out unread = Render(gw, all);
  ASSERT_TRUE(unread.err) << unread.err.error().text();
  // node is absent for another reason: the loop above left the image setting at 5.
  EXPECT_EQ(unread.kinds, (Kinds{"config", "nat64"})) << "the gateway keeps its old ruleset";

  Sql(fmt::format("UPDATE sites SET lan_iface = NULL WHERE id = '{}'", site));
  Out no_lan = Render(gw, {"nft.v1"});
  ASSERT_TRUE(no_lan.err) << no_lan.err.error().text();
  EXPECT_EQ(no_lan.kinds, Kinds{"config"});
}

// A NAT mapping committed while a render runs reaches neither its
// configuration nor its ruleset; the next render has it in both.
TEST_F(RenderDeviceTest, OneSnapshotForConfigAndRuleset) {
  std::string site = Site();
  std::string gw = Dev("gateway", fmt::format("site_id = '{}', edge_live_since = now()", site));
  SeedRule(ParsedOrg(org), {.id = "r-nat", .from_groups = "web", .to_zone = "resource-internal"});
  Mapping(site, "v4", "10.7.0.70");
  core::ports::testing::EdgeFuncs& edge = core::ports::testing::FakeEdge(core);
  // The plane behind the fake. The override below has to delegate to it directly, since a call
  // through core.Edge would come back to the override itself.
  std::shared_ptr<const ports::EdgePlane> relays =
      dynamic_cast<const core::ports::testing::FuncEdgePlane&>(*core.Edge).next;
  // Both renders call the hook, and the flag makes only the first insert the mapping.
  bool added = false;
  edge.SiteRelays = [&](const Context& c, store::Tx& tx, const OrgID& o) {
    if (!added) {
      added = true;
      Mapping(site, "v4", "10.7.0.71");  // committed on another connection
    }
    return relays->SiteRelays(c, tx, o);
  };
  Out during = Render(gw, {"nft.v1"});
  ASSERT_TRUE(during.err) << during.err.error().text();
  ASSERT_TRUE(added);
  ASSERT_EQ(during.kinds, (Kinds{"config", "nft"}));
  EXPECT_NE(during.Content("nft").find("10.7.0.70"), std::string::npos);
  EXPECT_EQ(during.Content("nft").find("10.7.0.71"), std::string::npos);
  EXPECT_EQ(during.Content("config").find("10.7.0.71"), std::string::npos);

  Out after = Render(gw, {"nft.v1"});
  ASSERT_TRUE(after.err) << after.err.error().text();
  EXPECT_NE(after.Content("nft").find("10.7.0.71"), std::string::npos);
  EXPECT_NE(after.Content("config").find("10.7.0.71"), std::string::npos);
}

// An org on the predecessor profile renders through the V0Render port; the
// port's "no import" answer falls back to the native path with its names,
// and any other failure fails the render.
TEST_F(RenderDeviceTest, PredecessorPathAndItsFallback) {
  Sql(fmt::format("UPDATE orgs SET render_profile = 'v0compat' WHERE id = '{}'", org));
  std::string dev = Dev("endpoint");
  // The fake holds this by reference, so assigning a new answer changes the next render without
  // installing the port again.
  Result<Bytes> answer = ToBytes("v0: yaml\n");
  std::vector<std::string> pems;
  ports::testing::FakeV0Render(core) = [&](const Context&, store::Tx&, std::string_view,
                                           const std::vector<std::string>& p,
                                           const render::dadaze::Layout&) -> Result<Bytes> {
    pems = p;
    return answer;
  };
  Out v0 = Render(dev, {"names.v1"});
  ASSERT_TRUE(v0.err) << v0.err.error().text();
  EXPECT_EQ(v0.kinds, Kinds{"config"}) << "no names on the predecessor path";
  EXPECT_EQ(v0.Content("config"), "v0: yaml\n");
  EXPECT_EQ(v0.Doc("config")->OwnCAs, Kinds{shas[ca]});
  // One PEM out of three CA rows: the retired and the staged CA aren't passed to the port.
  ASSERT_EQ(pems.size(), 1u);
  EXPECT_TRUE(pems[0].starts_with("-----BEGIN")) << pems[0];

  // The fallback is chosen by the wrapped kErrNotV0Import. The plain "boom" below has no such
  // cause and so fails the render.
  answer = Fail(Error::Wrap(kErrNotV0Import, "no import row"));
  Out native = Render(dev, {"names.v1"});
  ASSERT_TRUE(native.err) << native.err.error().text();
  // Now that the native path runs, the same capability yields the names document that the
  // predecessor path left out.
  EXPECT_EQ(native.kinds, (Kinds{"config", "names"}));
  EXPECT_NE(native.Content("config").find("pki:"), std::string::npos);

  answer = Fail("boom");
  Out failed = Render(dev, {"names.v1"});
  ASSERT_FALSE(failed.err);
  EXPECT_EQ(failed.err.error().text(), "core: v0compat render: boom");
}

// The model's relays and lighthouses: a site relay counts when live (and,
// with probing on, probed), site relays come before hosted ones, and an
// own lighthouse is always listed with its reported LAN addresses.
TEST_F(RenderDeviceTest, RelaysAndLighthousesOfTheModel) {
  std::string live_relay = Dev("relay", "edge_live_since = now()");
  Dev("relay");  // not live
  // Its row has no live time; what makes it count is the LiveSince of its placed instance below.
  // hosted_down is the reverse: live by its row, with an empty instance.
  std::string hosted = Dev("relay");
  std::string hosted_down = Dev("relay", "edge_live_since = now()");
  std::string lh = Dev("lighthouse", R"(health = '{"lan_addrs":["192.0.2.5:4242"]}')");
  std::string dev = Dev("endpoint");
  // Hosted instances: one live and probed, one without a live-since time
  // (its row's own edge-live time doesn't count for a hosted instance).
  const Time t = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  PlacedInstance up{.Kind = PlacementKind::kRelay, .Port = 4300, .LiveSince = t, .ProbeOKSince = t};
  up.Host.PublicV4 = "198.51.100.7";
  core::ports::testing::FakeEdge(core).PlacedInstances =
      [&](const Context&, store::Tx&,
          const OrgID&) -> Result<std::map<std::string, PlacedInstance>> {
    // Presence in this map is what makes a relay hosted. live_relay isn't in it, so it is judged
    // by its row as a site relay.
    return std::map<std::string, PlacedInstance>{{hosted, up}, {hosted_down, PlacedInstance{}}};
  };
  auto addr = [&](const std::string& id) {
    // host() drops the mask length, so the text can be compared with IPAddr::String().
    return Value(fmt::format("SELECT host(v6_addr) FROM devices WHERE id = '{}'", id));
  };
  // Calls renderInputs directly, without RenderDevice, and so loads the org, device and trust
  // envelope into the snapshot itself. Settings stay empty but for edge_diag, and m is filled
  // inside the transaction and returned after it.
  auto model = [&](const std::string& id, std::vector<std::string> caps = {"names.v1"},
                   std::string edge_diag = "") {
    renderModel m;
    Status st = core.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
      Snapshot snap;
      if (!edge_diag.empty()) snap.Settings["edge_diag"] = edge_diag;
      snap.Org = KORVEL_TRY(db::GetOrg(ctx, tx, NamedOrg(org)));
      snap.Device =
          KORVEL_TRY(db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(id)}));
      auto tr = KORVEL_TRY(db::GetCurrentTrustDoc(ctx, tx, ParsedOrg(org)));
      snap.TrustEnv = tr.envelope;
      m = KORVEL_TRY(renderInputs(core, ctx, tx, ParsedOrg(org), snap, caps));
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().text();
    return m;
  };
  auto texts = [](const std::vector<IPAddr>& v) {
    std::vector<std::string> out;
    for (const IPAddr& a : v) out.push_back(a.String());
    return out;
  };
  renderModel m = model(dev);
  // live_relay and hosted remain out of four relays: one was never live, and hosted_down has no
  // live time on its instance.
  EXPECT_EQ(texts(m.Org.Relays), (Kinds{addr(live_relay), addr(hosted)})) << "site relays first";
  ASSERT_EQ(m.Org.Lighthouses.size(), 1u);
  EXPECT_EQ(m.Org.Lighthouses[0].VPNAddr.String(), addr(lh));
  EXPECT_FALSE(m.Org.Lighthouses[0].Federation);
  EXPECT_EQ(m.Org.Lighthouses[0].Underlay, Kinds{"192.0.2.5:4242"}) << "its reported LAN";
  // The trust document lists two CAs; the one with the retired row drops out.
  EXPECT_EQ(m.Org.CAs.size(), 1u);
  EXPECT_EQ(m.Device.Caps, Kinds{"names.v1"});
  EXPECT_EQ(m.Org.Networks.size(), 2u);
  EXPECT_FALSE(m.Device.Instance);

  renderModel inst = model(hosted);
  EXPECT_TRUE(inst.Device.Instance);
  EXPECT_EQ(inst.Device.ListenPort, 4300);
  // The host's public v4 address joined with the instance's port.
  EXPECT_EQ(inst.Device.AdvertiseAddrs, Kinds{"198.51.100.7:4300"});
  EXPECT_EQ(inst.Device.DiagUntil, Time{});

  // The diagnostic window reaches a hosted instance that announces it, only.
  const Time until =
      std::chrono::floor<std::chrono::seconds>(Clock(core)) + std::chrono::minutes(30);
  // Names both devices with the same end time, so that the endpoint's empty window below comes
  // from its not being hosted and not from a missing entry.
  const std::string window = fmt::format(R"({{"{}": "{}", "{}": "{}"}})", hosted,
                                         FormatRFC3339(until), dev, FormatRFC3339(until));
  EXPECT_EQ(model(hosted, {"edge.diag.v1"}, window).Device.DiagUntil, until);
  EXPECT_EQ(model(hosted, {"names.v1"}, window).Device.DiagUntil, Time{}) << "not announced";
  EXPECT_EQ(model(dev, {"edge.diag.v1"}, window).Device.DiagUntil, Time{}) << "not hosted";

  // Comes last because it changes core for every later model. hosted stays in the list because its
  // instance has ProbeOKSince.
  core.EdgeProbe = true;
  EXPECT_EQ(texts(model(dev).Org.Relays), Kinds{addr(hosted)})
      << "probing on: the site relay has no probe record";
}

// A user's machine in a zone the org doesn't have is rendered anyway, with
// a warning naming it.
TEST_F(RenderDeviceTest, UnknownZoneIsRenderedWithAWarning) {
  std::string dev = Dev("endpoint", "zone = 'nowhere'");
  std::vector<std::string> lines;
  // The sink gets a bare pointer to the local vector, so it must be removed before lines goes out
  // of scope.
  SetLogSink(
      [](void* l, std::string_view line) {
        static_cast<std::vector<std::string>*>(l)->emplace_back(line);
      },
      &lines);
  Out o = Render(dev);
  // Done ahead of the first ASSERT, which returns on failure and would leave the sink pointing at
  // a dead vector.
  SetLogSink(nullptr, nullptr);
  ASSERT_TRUE(o.err) << o.err.error().text();
  EXPECT_EQ(o.kinds, Kinds{"config"});
  // Searches all the captured lines, since the render may log others besides the warning.
  auto warned = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("WARN render: the device's zone isn't one of the org's: it admits techs only") !=
           std::string::npos;
  });
  ASSERT_NE(warned, lines.end());
  EXPECT_NE(warned->find("device=" + dev), std::string::npos) << *warned;
  EXPECT_NE(warned->find("zone=nowhere"), std::string::npos) << *warned;
  EXPECT_NE(warned->find("org=" + org), std::string::npos) << *warned;
}

// A technician instance's configuration follows its stored layout, and its
// names only list technician names when the org switches them on.
TEST_F(RenderDeviceTest, TechInstanceConfigAndNames) {
  std::string target = Dev("endpoint");
  Sql(fmt::format(
      "INSERT INTO names (org_id, label, target, state, published_gen, publish_state) VALUES "
      "('{}', 'box', 'device:{}', 'internal', 0, 'none')",
      org, target));
  // The cert and key paths and the tunnel device name have to turn up in the rendered
  // configuration; two of them are checked below.
  const protocol::AgentInfo layout{
      .os = "linux",
      .pki = protocol::AgentPKI{.cert = "/tech/t.crt", .key = "/tech/t.key"},
      .tun_dev = "kz-t1"};
  auto render = [&](std::vector<std::string> caps) {
    Snapshot snap;
    Status st = core.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
      snap.Org = KORVEL_TRY(db::GetOrg(ctx, tx, NamedOrg(org)));
      auto tr = KORVEL_TRY(db::GetCurrentTrustDoc(ctx, tx, ParsedOrg(org)));
      snap.TrustEnv = tr.envelope;
      snap.Settings = KORVEL_TRY(Settings(ctx, tx));
      // Built in memory and not stored: techRenderDevice turns it into the device that the render
      // works on. Its v6 address is the prefix text cut before the slash, the network address
      // itself.
      db::TechMint mint{.org_id = tx.Org(),
                        .user_id = "usr_t",
                        .id = "tmt_1",
                        .v6_addr = *IPAddr::Parse(prefix.substr(0, prefix.find('/'))),
                        .v4_addr = *IPAddr::Parse("10.7.0.250")};
      snap.Device = techRenderDevice(mint, caps);
      // The documents are added to snap, which is declared outside the transaction so that it can
      // be returned afterwards.
      return renderTechConfig(core, ctx, tx, ParsedOrg(org), snap, caps, layout);
    });
    EXPECT_TRUE(st) << st.error().text();
    return snap;
  };
  // Without names.v1 the configuration is the only document.
  Snapshot plain = render({});
  ASSERT_EQ(plain.Docs.size(), 1u);
  const std::string cfg(AsText(plain.Docs[0].Content));
  EXPECT_EQ(plain.Docs[0].Kind, DocKind::kConfig);
  EXPECT_NE(cfg.find("kz-t1"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("/tech/t.key"), std::string::npos) << cfg;
  EXPECT_EQ(plain.Docs[0].OwnCAs, Kinds{shas[ca]});

  const std::string zone = ZoneOf(core, HandleOf(ParsedOrg(org)));
  SetSetting(ParsedOrg(org), "tech_names", R"("off")");
  // Switched off, the names document is still produced, with the org's zone and no records,
  // although box exists. Its ttl is 60, where an endpoint's is 300.
  Snapshot off = render({"names.v1"});
  ASSERT_EQ(off.Docs.size(), 2u);
  EXPECT_EQ(AsText(off.Docs[1].Content),
            fmt::format(R"({{"ttl":60,"zones":[{{"records":[],"zone":"{}"}}]}})", zone));
  SetSetting(ParsedOrg(org), "tech_names", R"("on")");
  Snapshot on = render({"names.v1"});
  ASSERT_EQ(on.Docs.size(), 2u);
  // The same capability and rows as before; only the setting differs, so the record comes from
  // switching it on.
  EXPECT_NE(AsText(on.Docs[1].Content).find(R"("name":"box")"), std::string::npos)
      << AsText(on.Docs[1].Content);
}

// Without a current trust document nothing renders, with the cause.
TEST_F(RenderDeviceTest, NoTrustDocument) {
  std::string dev = Dev("endpoint");
  // The row stays and only its state changes, so the render must be looking for a current document
  // and not for just any.
  Sql(fmt::format("UPDATE trust_docs SET state = 'superseded' WHERE org_id = '{}'", org));
  Out o = Render(dev);
  ASSERT_FALSE(o.err);
  EXPECT_EQ(o.err.error().text(), "core: no current trust doc: no rows in result set");
  // The device is already in the snapshot when the trust lookup fails, and no document has been
  // added.
  EXPECT_EQ(o.snap.Device.id, dev);
  EXPECT_TRUE(o.kinds.empty());
}

}  // namespace
}  // namespace korvel::core
