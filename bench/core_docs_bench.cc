// What rendering and sealing a machine's documents cost control.
//
// Render: RenderDevice for an endpoint (names) and a gateway (NAT64 and nft)
// in orgs of 100, 1,000 and 10,000 devices, each with 50 firewall rules, 20 egress
// rows and 20 names, next to the bare reads of the same render (the same
// queries in one snapshot, decoded into rows, nothing built), and one
// org-wide wave (every device rendered once, as after a Bump).
//
// Seal: SealDocs of an endpoint's documents that the machine already holds,
// next to the bare ContentFP of the same documents; and with one changed
// config (the generation transaction plus SignDoc through the real `korvel
// signer`), next to a bare in-process Ed25519 signature of the same bytes.
//
// Orgs are made by CreateOrg through the signer (a real CA and sealed trust
// document); the rest is seeded by SQL. Needs swtpm and KORVEL_TEST_PG.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/gcc_warnings.h"
#include "base/ids.h"
#include "base/test_ids.h"
#include "core/access/init_access.h"
#include "core/access/tech_live.h"
#include "core/core.h"
#include "core/docs/render.h"
#include "core/docs/seal.h"
#include "core/edge/init_edge.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/org/create.h"
#include "core/org/settings.h"
#include "core/ports/edge_plane.h"
#include "core_bench_db.h"
#include "core_signer.h"
#include "protocol/documents.h"
#include "protocol/testing/signers.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/db/reservations.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;

using bench::Die;

const std::vector<std::string> kEndpointCaps = {"names.v1"};
const std::vector<std::string> kGatewayCaps = {"nat64-v1", "nft.v1"};

struct Org {
  std::string id, endpoint, gateway;
  std::vector<std::string> devices;  // every device, the two above included
};

struct Setup : bench::SignerCore {
  std::map<int, Org> orgs;  // by device count

  void Sql(const std::string& sql) {
    if (Status st = bench::Sql(db.admin_url, sql); !st) Die("seed", st.error());
  }
  std::string Value(const std::string& sql) {
    auto c = store::Conn::Connect(Context::Background(), db.admin_url);
    if (!c) Die("connect", c.error());
    auto rows = (*c)->Query(Context::Background(), sql);
    if (!rows) Die("query", rows.error());
    std::string v;
    if (!rows->Next() || !rows->Scan(&v)) Die("query", NewError("no row: " + sql));
    return v;
  }

  // An org of n devices: a gateway at a site with a LAN, a NAT slice, a
  // NAT64 /96 and two IPv6 mappings; the rest endpoints in ten tags. 50
  // inbound rules, 20 active egress rows anchored at the site, 20 names
  // of devices. The two measured devices have a live certificate.
  // Per size: the org's IPv4 prefix, the suffixes that keep its keys and
  // ids apart from the other sizes', and its NAT slice.
  struct Size {
    std::string v4, kid, id, slice;
  };
  static Size SizeOf(int n) {
    if (n == 100) return {"10.40.0.0/20", "aaaa", "0100", "10.40.15.0/24"};
    if (n == 1000) return {"10.48.0.0/20", "bbbb", "1000", "10.48.15.0/24"};
    return {"10.64.0.0/18", "cccc", "X000", "10.64.63.0/24"};
  }

  Org Seed(int n) {
    Context ctx = Context::Background();
    const Size z = SizeOf(n);
    auto made = CreateOrg(core, ctx,
                          CreateOrgReq{.handle = fmt::format("b{}", n),
                                       .v4_prefix = *IPPrefix::Parse(z.v4),
                                       .Actor = "operator:local"});
    if (!made) Die("CreateOrg", made.error());
    Org o{.id = made->id};
    const std::string site = fmt::format("site_b{}", n);
    const std::string ca = Value(
        fmt::format("SELECT id FROM cas WHERE org_id = '{}' AND state = 'active' LIMIT 1", o.id));
    Sql(fmt::format(
        // Keys and devices: kid "k" + 26 letters, id "dev_" + 26 digits.
        "INSERT INTO identity_keys (kid, alg, pub) SELECT 'k' || translate(lpad(i::text, 22, "
        "'0'), '0123456789', 'abcdefghij') || '{1}', 'ed25519', '\\x01' FROM "
        "generate_series(1, {2}) i;"
        "INSERT INTO sites (org_id, id, slug, lan_cidrs, nat_slice, lan_iface, nat64_index, "
        "nat64_prefix) VALUES ('{0}', '{3}', 'hq', '{{192.168.1.0/24}}', '{5}', "
        "'eth1', 1, 'fd14:4fbb:fff1:{2:x}::/96');"
        "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, v4_addr, host_pub, "
        "groups, zone, site_id) SELECT 'dev_' || lpad(i::text, 22, '0') || '{4}', '{0}', "
        "'k' || translate(lpad(i::text, 22, '0'), '0123456789', 'abcdefghij') || '{1}', "
        "CASE WHEN i = 1 THEN 'gateway' ELSE 'endpoint' END, 'd' || i, 'active', "
        "set_masklen(network(v6_prefix) + 65536 + i, 128), "
        "(host(network(v4_prefix) + i))::inet, '\\x01', ARRAY['g' || (i % 10), 'web'], "
        "CASE WHEN i = 1 THEN 'infra' ELSE 'user' END, CASE WHEN i = 1 THEN '{3}' END "
        "FROM orgs, generate_series(1, {2}) i WHERE orgs.id = '{0}';"
        "INSERT INTO nat_mappings (org_id, id, site_id, family, nat_ip, lan_ip, zone) SELECT "
        "'{0}', 'nat_' || i, '{3}', 'v6', ('fd14:4fbb:fff1:{2:x}::c0a8:10' || i)::inet, "
        "('192.168.1.1' || i)::inet, 'resource-internal' FROM generate_series(1, 2) i;"
        "INSERT INTO firewall_rules (org_id, id, direction, ports, proto, from_groups, to_zone, "
        "source) SELECT '{0}', 'rule-' || i, 'inbound', CASE WHEN i % 2 = 0 THEN 'any' ELSE "
        "(8000 + i)::text END, CASE WHEN i % 2 = 0 THEN 'any' ELSE 'tcp' END, ARRAY['g' || "
        "(i % 10)], CASE WHEN i % 3 = 0 THEN 'resource-internal' ELSE 'user' END, 'admin' FROM "
        "generate_series(1, 50) i;"
        "INSERT INTO egress_rows (org_id, name, status, cidrs, anchor_sites, device_scope, "
        "exit_addrs) SELECT '{0}', 'row-' || i, 'active', ARRAY[('52.100.' || i || "
        "'.0/24')::cidr], ARRAY['{3}'], '{{\"org_wide\":true}}', '{{\"{3}\":\"203.0.113.7\"}}' "
        "FROM generate_series(1, 20) i;"
        "INSERT INTO names (org_id, label, target, state) SELECT '{0}', 'n' || i, 'device:dev_' "
        "|| lpad((i + 1)::text, 22, '0') || '{4}', 'internal' FROM generate_series(1, 20) i;",
        o.id, z.kid, n, site, z.id, z.slice));
    for (int i = 1; i <= n; ++i) o.devices.push_back(fmt::format("dev_{:0>22}{}", i, z.id));
    o.gateway = o.devices[0];
    o.endpoint = o.devices[1];
    for (const std::string& dev : {o.gateway, o.endpoint})
      Sql(fmt::format(
          "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, "
          "networks, not_before, not_after, issuance_path, state, pem) VALUES (encode(sha256("
          "'{2}'::bytea), 'hex'), '{0}', '{1}', '{2}', 'endpoint', '\\x01', '{{}}', now(), now() "
          "+ interval '1 day', 'renewal', 'live', '-----BEGIN CERTIFICATE-----')",
          o.id, ca, dev));
    return o;
  }
};

Setup& Shared() {
  KORVEL_GCC_IGNORE("-Wmaybe-uninitialized")  // g++ 12 misreads the wiring's cleanup
  static Setup* s = [] {
    auto* s = new Setup;
    bench::StartSignerCore(*s,
                           {.urls = {"https://control.example"}, .parts = {InitAccess, InitEdge}});
    for (int n : {100, 1000, 10000}) s->orgs[n] = s->Seed(n);
    return s;
  }();
  KORVEL_GCC_IGNORE_END
  return *s;
}

Snapshot RenderOrDie(Setup& s, const Org& o, const std::string& dev,
                     const std::vector<std::string>& caps) {
  Snapshot snap;
  if (Status st = RenderDevice(s.core, Context::Background(), ParsedOrg(o.id), ParsedDevice(dev),
                               caps, snap);
      !st)
    Die("RenderDevice", st.error());
  return snap;
}

void BM_RenderDevice(benchmark::State& state) {
  Setup& s = Shared();
  const Org& o = s.orgs.at(int(state.range(1)));
  const bool gateway = state.range(0) == 1;
  const std::string& dev = gateway ? o.gateway : o.endpoint;
  size_t docs = 0;
  for (auto _ : state) {
    Snapshot snap = RenderOrDie(s, o, dev, gateway ? kGatewayCaps : kEndpointCaps);
    docs = snap.Docs.size();
  }
  state.counters["docs"] = double(docs);
  state.SetLabel(gateway ? "gateway" : "endpoint");
}

// The reads RenderDevice makes for the same device and caps, in the same
// order, each decoded into its rows; no model, no document.
Status BareReads(Core& c, const Org& o, const std::string& dev, bool gateway) {
  const Context& ctx = Context::Background();
  return c.DB->Snapshot(ctx, o.id, [&](store::Tx& tx) -> Status {
    const std::string& org = o.id;
    db::Org row = KORVEL_TRY(db::GetOrg(ctx, tx, NamedOrg(org)));
    db::Device d =
        KORVEL_TRY(db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(dev)}));
    benchmark::DoNotOptimize(KORVEL_TRY(db::GetCurrentTrustDoc(ctx, tx, tx.Org())));
    benchmark::DoNotOptimize(KORVEL_TRY(Settings(ctx, tx)));
    benchmark::DoNotOptimize(KORVEL_TRY(db::GetGeneration(ctx, tx, org)));
    benchmark::DoNotOptimize(
        KORVEL_TRY(db::GetLatestCertForDevice(ctx, tx, {.org_id = tx.Org(), .device_id = dev})));
    benchmark::DoNotOptimize(KORVEL_TRY(db::ListCAs(ctx, tx, org)));
    benchmark::DoNotOptimize(KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org())));
    const OrgID oid = KORVEL_TRY(ids::Known<OrgID>("org id", org));
    benchmark::DoNotOptimize(KORVEL_TRY(c.Edge->PlacedInstances(ctx, tx, oid)));
    benchmark::DoNotOptimize(KORVEL_TRY(c.Edge->SiteRelays(ctx, tx, oid)));
    benchmark::DoNotOptimize(KORVEL_TRY(db::ListBlocklist(ctx, tx, org)));
    benchmark::DoNotOptimize(KORVEL_TRY(db::ListFirewallRules(ctx, tx, org)));
    benchmark::DoNotOptimize(KORVEL_TRY(db::ListNetZones(ctx, tx, org)));
    benchmark::DoNotOptimize(
        KORVEL_TRY(db::ListProfiles(ctx, tx, std::optional<std::string>(org))));
    benchmark::DoNotOptimize(KORVEL_TRY(db::ListSites(ctx, tx, org)));
    benchmark::DoNotOptimize(KORVEL_TRY(db::ListNatMappings(ctx, tx, org)));
    benchmark::DoNotOptimize(KORVEL_TRY(db::ListEgressRows(ctx, tx, org)));
    if (!gateway) {  // the names document
      benchmark::DoNotOptimize(KORVEL_TRY(db::ListNames(ctx, tx, tx.Org())));
      benchmark::DoNotOptimize(KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org())));
      benchmark::DoNotOptimize(KORVEL_TRY(db::ListNatMappings(ctx, tx, org)));
      return Ok();
    }
    const std::string site = d.site_id.value_or("");
    for (int doc = 0; doc < 2; ++doc) {  // the NAT64 and nft documents
      benchmark::DoNotOptimize(KORVEL_TRY(db::GetSite(ctx, tx, {.org_id = tx.Org(), .id = site})));
      benchmark::DoNotOptimize(KORVEL_TRY(db::ListNatMappings(ctx, tx, org)));
    }
    if (row.v4_prefix) {
      benchmark::DoNotOptimize(KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org())));
      benchmark::DoNotOptimize(KORVEL_TRY(db::ListReservations(ctx, tx, tx.Org())));
    }
    return Ok();
  });
}

void BM_BareReads(benchmark::State& state) {
  Setup& s = Shared();
  const Org& o = s.orgs.at(int(state.range(1)));
  const bool gateway = state.range(0) == 1;
  for (auto _ : state)
    if (Status st = BareReads(s.core, o, gateway ? o.gateway : o.endpoint, gateway); !st)
      return state.SkipWithError(st.error().text().c_str());
  state.SetLabel(gateway ? "gateway" : "endpoint");
}

// One org-wide wave: every device of the org rendered once, one after
// another, with the caps of its kind.
void BM_Wave(benchmark::State& state) {
  Setup& s = Shared();
  const Org& o = s.orgs.at(int(state.range(0)));
  for (auto _ : state)
    for (const std::string& dev : o.devices)
      benchmark::DoNotOptimize(
          RenderOrDie(s, o, dev, dev == o.gateway ? kGatewayCaps : kEndpointCaps));
  state.counters["renders"] = double(o.devices.size());
}

// The endpoint's documents as the machine holds them after its last apply.
protocol::Have Held(const Snapshot& snap) {
  protocol::Have h{.trust = snap.TrustEpoch};
  for (const Rendered& d : snap.Docs) {
    std::string fp = protocol::ContentFP(d.Content);
    if (d.Kind == DocKind::kCert) h.cert = fp;
    if (d.Kind == DocKind::kConfig) h.config = fp;
    if (d.Kind == DocKind::kNames) h.names = fp;
  }
  return h;
}

void BM_SealUnchanged(benchmark::State& state) {
  Setup& s = Shared();
  const Org& o = s.orgs.at(100);
  const Snapshot snap = RenderOrDie(s, o, o.endpoint, kEndpointCaps);
  const protocol::Have have = Held(snap);
  for (auto _ : state) {
    auto sealed = SealDocs(s.core, Context::Background(), snap, have);
    if (!sealed) return state.SkipWithError(sealed.error().text().c_str());
    if (!sealed->empty()) return state.SkipWithError("sealed a document the machine holds");
  }
  state.SetItemsProcessed(state.iterations() * int64_t(snap.Docs.size()));
}

void BM_BareContentFP(benchmark::State& state) {
  Setup& s = Shared();
  const Org& o = s.orgs.at(100);
  const Snapshot snap = RenderOrDie(s, o, o.endpoint, kEndpointCaps);
  for (auto _ : state)
    for (const Rendered& d : snap.Docs) benchmark::DoNotOptimize(protocol::ContentFP(d.Content));
  state.SetItemsProcessed(state.iterations() * int64_t(snap.Docs.size()));
}

// A config the machine doesn't hold, new content every time (a comment
// line appended), so each seal writes a generation and signs.
void BM_SealChangedConfig(benchmark::State& state) {
  Setup& s = Shared();
  const Org& o = s.orgs.at(100);
  Snapshot snap = RenderOrDie(s, o, o.endpoint, kEndpointCaps);
  const protocol::Have have = Held(snap);
  Rendered* config = nullptr;
  for (Rendered& d : snap.Docs)
    if (d.Kind == DocKind::kConfig) config = &d;
  if (!config) return state.SkipWithError("no config rendered");
  const Bytes base = config->Content;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    config->Content = base;
    const std::string tail = fmt::format("\n# {}\n", ++n);
    config->Content.insert(config->Content.end(), tail.begin(), tail.end());
    state.ResumeTiming();
    auto sealed = SealDocs(s.core, Context::Background(), snap, have);
    if (!sealed) return state.SkipWithError(sealed.error().text().c_str());
    if (sealed->size() != 1) return state.SkipWithError("want one sealed document");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareEd25519Sign(benchmark::State& state) {
  Setup& s = Shared();
  const Org& o = s.orgs.at(100);
  const Snapshot snap = RenderOrDie(s, o, o.endpoint, kEndpointCaps);
  auto key = protocol::testing::RandomEd25519();
  Bytes content;
  for (const Rendered& d : snap.Docs)
    if (d.Kind == DocKind::kConfig) content = d.Content;
  for (auto _ : state) {
    auto sig = key->Sign(content);
    if (!sig) return state.SkipWithError(sig.error().text().c_str());
    benchmark::DoNotOptimize(*sig);
  }
  state.SetItemsProcessed(state.iterations());
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {0, 1})
    for (int64_t n : {100, 1000, 10000}) b->Args({kind, n});
}

BENCHMARK(BM_RenderDevice)->Apply(Sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReads)->Apply(Sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wave)->Arg(100)->Arg(1000)->Iterations(2)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_SealUnchanged)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareContentFP)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealChangedConfig)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEd25519Sign)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::core
