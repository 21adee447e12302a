// What the predecessor import costs control.
//
// Import: Importer::Import of a generated export of 2,000 devices (20 sites,
// 100 NAT rows, 2,000 names, a 2,000-line ledger) through the real `korvel
// signer` (anchor, CA and 2,000 certificates), next to the same device,
// lease, entity, site, NAT, name and ledger rows written as plain INSERTs in
// one org transaction. Each iteration imports a fresh org with its own CA
// (an org takes in one predecessor CA); making the export is not timed.
//
// Render: RenderV1 of one device of that org, next to the bare reads of its
// projection (the same queries in one snapshot, decoded, nothing built), and
// the native RenderDevice of the same device beside it.
//
// Verify: Importer::Verify of that org against its export carrying every
// device's served configuration, next to yaml-cpp parsing those files alone.
//
// Needs swtpm and KORVEL_TEST_PG.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <string>

#include "base/gcc_warnings.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/init_access.h"
#include "core/access/tech_live.h"
#include "core/bundle/v0import.h"
#include "core/core.h"
#include "core/docs/render.h"
#include "core/edge/init_edge.h"
#include "core/ports/v0_renderer.h"
#include "core_bench_db.h"
#include "core_signer.h"
#include "importv0/importer.h"
#include "importv0/project.h"
#include "importv0/render.h"
#include "importv0/testing/export_gen.h"
#include "importv0/verify.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"
#include "render/dadaze/yaml.h"
#include "render/profile/v0compat.h"
#include "signer/import/records.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/importv0.h"
#include "store/db/instance.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::importv0 {
namespace {

namespace db = store::db;

using core::bench::Die;

// Times import, render and verify work against plain baselines, with everything hanging off one
// Setup that Shared() builds on first use. The import and insert runs draw a fresh number from
// that Setup for every iteration and turn it into a new org, while the render, read and verify
// runs reuse the single org imported during setup. BM_RenderV1 and BM_NativeRender swap the
// renderer on the shared core and leave it in place, so each sets its own before its loop. The
// code after a Die call uses the result as if it had succeeded, so it relies on Die not returning.
constexpr int kDevices = 2000;

struct Setup : core::bench::SignerCore {
  // Shared by BM_Import and BM_PlainInserts, which both use 100 + serial as n, so no two of their
  // orgs get the same handle or 10.n.0.0/16, and none meets the rendered org at n = 60.
  int serial = 0;
  std::string org, device;  // the rendered org and device
  Export exp;               // its export, with every device's served config
};

// The export of one org: 2,000 devices over 10.<n>.0.0/16, 20 sites of 5
// NAT rows each, a name and a ledger line per device.
Export MakeExport(Setup& s, const std::string& handle, int n) {
  // n is an address octet here and is also cut to uint8_t, so it must stay at or below 255.
  // Counting from 100, that leaves room for 156 orgs in one process.
  testing::ExportGen g(fmt::format("b{}", n), fmt::format("10.{}.0.0/16", n), uint8_t(n));
  // The signer makes the import key under this handle, and its ref and public half must be in the
  // generator before Write puts the export on disk. Callers pass the same handle on when they
  // import the result.
  signer::ImportKeyResp key;
  if (Status st = s.signer->Operator().Call(Context::Background(), "CreateImportKey",
                                            signer::ImportKeyReq{.handle = handle}, &key);
      !st)
    Die("CreateImportKey", st.error());
  g.import_ref = key.ref;
  g.import_pub = key.public_;
  for (int i = 0; i < kDevices; ++i) {
    // 200 devices share each third octet, which keeps the last octet within 1 to 200: i = 0 gives
    // 10.n.1.1, i = 406 gives 10.n.3.7 and i = 1999 gives 10.n.10.200.
    const std::string ip = fmt::format("10.{}.{}.{}", n, 1 + i / 200, 1 + i % 200);
    // The last argument is a run of JSON members without the enclosing braces. Taking i % 10
    // spreads the devices over ten groups of 200.
    g.AddDevice(ip, "user-device", "active",
                fmt::format(R"("name":"d{}","groups":["g{}"],"agent_os":"linux")", i, i % 10));
    g.names.push_back(fmt::format(R"({{"row":{{"RowKey":"host-{}","overlay_ip":"{}"}}}})", i, ip));
    // The fingerprint is i itself as 32 zero-padded hex digits, so it is unique per device: i =
    // 255 ends in ff after 30 zeros.
    g.ledger.push_back(fmt::format(
        R"({{"pubkey_fp":"{:032x}","dadaze_ip":"{}","issuance_path":"renewal"}})", i, ip));
  }
  for (int site = 0; site < 20; ++site) {
    g.sites.push_back(fmt::format(
        R"({{"row":{{"RowKey":"s{0}","site_lan_cidrs":["192.168.{0}.0/24"],"nat_slice":"100.100.{0}.0/24"}}}})",
        site));
    for (int k = 0; k < 5; ++k)
      g.nat.push_back(fmt::format(
          R"({{"row":{{"PartitionKey":"{}|s{}","RowKey":"100.100.{}.{}","lan_ip":"192.168.{}.{}","ports":[443]}}}})",
          g.slug, site, site, 10 + k, site, 10 + k));
  }
  // The random suffix keeps benchmark processes that run at the same time out of each other's
  // directories.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("korvel-bench-" + HexEncode(RandomBytes(6))))
          .string();
  if (Status st = g.Write(dir); !st) Die("write", st.error());
  // Reading the written files back gives the benchmarks an Export as the real reader produces it.
  // The directory goes before the result is checked, so a failed Read leaves no files behind, and
  // the Export can't depend on the files afterwards.
  auto e = Read(dir);
  std::filesystem::remove_all(dir);
  if (!e) Die("Read", e.error());
  return *e;
}

// The static is initialised by whichever benchmark runs first, so a filtered run still gets its
// setup. Callers must call this before their timing loop, or the first one would time the whole
// setup. The Setup is never freed.
Setup& Shared() {
  KORVEL_GCC_IGNORE("-Wmaybe-uninitialized")  // g++ 12 misreads the wiring's cleanup
  static Setup* s = [] {
    auto* s = new Setup;
    Context ctx = Context::Background();
    core::bench::StartSignerCore(
        *s, {.urls = {"https://control.example"}, .parts = {core::InitAccess, core::InitEdge}});
    core::Core& c = s->core;
    // The rendered org: one import, its CA listed in a trust document.
    Export e = MakeExport(*s, "render", 60);
    // The handle has to match the one given to MakeExport above, and BM_Verify names it again.
    auto r = Importer(c).Import(ctx, e, "render", std::nullopt, false, "");
    if (!r) Die("Import", r.error());
    s->org = r->org;
    s->exp = e;
    // What the predecessor served: each device's configuration as this
    // system renders it, so Verify compares all of them.
    Status served = c.DB->Snapshot(ctx, s->org, [&](store::Tx& tx) -> Status {
      // One projection serves all the devices, so every served file describes the same state of
      // the org.
      Projected pr = KORVEL_TRY(Project(ctx, tx));
      auto prof = KORVEL_TRY(render::profile::V0Compat());
      for (const auto& [id, d] : pr.Devices) {
        auto m = KORVEL_TRY(RenderEndpoint(prof, pr.Org, d));
        // The key is the file's path within the export, such as config/10.60.3.7.yml, so two
        // devices with one address would overwrite each other.
        s->exp.Served["config/" + d.IP + ".yml"] = KORVEL_TRY(render::dadaze::YAML(m));
      }
      return Ok();
    });
    if (!served) Die("served", served.error());
    // The epoch stands both in the sealed document and in the row inserted below; change them
    // together. The row is written straight through the admin URL, with the envelope's text stored
    // as UTF-8 bytes.
    protocol::TrustDoc t{.pv = 1, .org = s->org, .epoch = 1};
    t.cas.push_back({.ca_sha = r->ca->ca_sha, .state = "active"});
    auto env =
        protocol::Seal(*protocol::testing::SeededEd25519(9), "trust", json::Marshal(t), false);
    if (!env) Die("seal", env.error());
    if (Status st = core::bench::Sql(
            s->db.admin_url,
            fmt::format("INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) "
                        "VALUES ('{}', 1, convert_to('{}', 'UTF8'), 'ctl_test1', 'current')",
                        s->org, env->Marshal()));
        !st)
      Die("trust", st.error());
    Status st = c.DB->InOrg(ctx, s->org, [&](store::Tx& tx) -> Status {
      auto id = KORVEL_TRY(db::ImportV0DeviceAt(
          ctx, tx, {.org_id = tx.Org(), .v4_addr = *IPAddr::Parse("10.60.3.7")}));
      s->device = id.at(0);
      return Ok();
    });
    if (!st) Die("device", st.error());
    return s;
  }();
  KORVEL_GCC_IGNORE_END
  return *s;
}

void BM_Import(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    // Building the export includes signer calls and file writes, so the clock stands still until
    // it is in memory.
    state.PauseTiming();
    const int n = 100 + s.serial++;
    const std::string handle = fmt::format("imp{}", n);
    Export e = MakeExport(s, handle, n);
    state.ResumeTiming();
    auto r = Importer(s.core).Import(Context::Background(), e, handle, std::nullopt, false, "");
    // An import can return a report and still not be ok; that counts as a failure too, and the
    // message is then the number of problems.
    if (!r || !r->ok)
      Die("Import", r ? NewError(fmt::format("{}", r->problems.size())) : r.error());
  }
}

// The same rows as plain statements in one org transaction of a fresh org.
void BM_PlainInserts(benchmark::State& state) {
  Setup& s = Shared();
  Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    const int n = 100 + s.serial++;
    const std::string handle = fmt::format("ins{}", n);
    Export e = MakeExport(s, handle, n);
    // Planning and creating the org happen off the clock, which leaves only the transaction below
    // as the baseline. BM_Import hands over just the export, so any planning is part of its time.
    auto p = MakePlan(e, Now());
    if (!p) Die("plan", p.error());
    auto org = core::CreateImportedOrg(
        s.core, ctx,
        {.Handle = handle, .V4Prefix = p->CIDR, .Slug = e.Org.slug, .Actor = "system:bench"});
    if (!org) Die("org", org.error());
    state.ResumeTiming();
    Status st = s.core.DB->InOrg(ctx, org->id, [&](store::Tx& tx) -> Status {
      // Read for the org's v6 prefix, from which the device addresses below are built.
      const db::Org row = KORVEL_TRY(db::GetOrg(ctx, tx, NamedOrg(org->id)));
      int i = 0;
      for (const PlannedDevice& d : p->Devices) {
        // The order follows the references: the key before the device that names its kid, then the
        // leases and the entity that name the device's id.
        KORVEL_TRY(db::InsertIdentityKeyIfAbsent(
            ctx, tx, {.kid = d.Key.Kid(), .alg = d.Key.Alg, .pub = d.Key.Raw}));
        const std::string id = NewID("dev");
        auto v6 = IPAddr::Parse(fmt::format("{}", row.v6_prefix.Addr().String()));
        // The address is the prefix's base with byte 8 set to 1 and i in the last two bytes, high
        // byte first. For i = 300 these are 1 and 44, so the address ends in 100:0:0:12c. Two
        // bytes keep addresses distinct for up to 65,536 devices.
        std::array<uint8_t, 16> b = v6->As16();
        b[8] = 1;
        b[14] = uint8_t(i >> 8);
        b[15] = uint8_t(i);
        ++i;
        KORVEL_TRY(db::InsertDevice(ctx, tx,
                                    {.id = id,
                                     .org_id = tx.Org(),
                                     .kid = d.Key.Kid(),
                                     .kind = d.Kind,
                                     .name = d.Name,
                                     .hostname = d.Hostname,
                                     .status = Text(d.Status),
                                     .groups = d.Groups,
                                     .zone = d.Zone,
                                     .posture = d.Posture,
                                     .profiles = d.Profiles,
                                     .v6_addr = IPAddr::V6(b),
                                     .v4_addr = d.IP,
                                     .host_pub = d.HostPub,
                                     .agent = {json::Marshal(d.Agent)}}));
        // Each device takes two leases, one per address family, so 2,000 devices make 4,000 lease
        // rows.
        KORVEL_TRY(db::InsertAddrLease(
            ctx, tx,
            {.org_id = tx.Org(), .addr = IPAddr::V6(b), .device_id = id, .purpose = "endpoint"}));
        KORVEL_TRY(db::InsertAddrLease(
            ctx, tx, {.org_id = tx.Org(), .addr = d.IP, .device_id = id, .purpose = "endpoint"}));
        KORVEL_TRY(db::ImportV0InsertEntity(ctx, tx,
                                            {.org_id = tx.OrgID,
                                             .v4_addr = d.IP,
                                             .device_id = id,
                                             .disposition = "device",
                                             .row = {rowJSON(d.Row)}}));
      }
      for (const RowLine& site : e.Sites) {
        const std::string key = str(site.row, "RowKey");
        KORVEL_TRY(db::ImportV0InsertSite(
            ctx, tx, {.org_id = tx.OrgID, .id = key, .lan_cidrs = {}, .nat_slice = std::nullopt}));
      }
      for (const RowLine& nat : e.NAT) {
        // Takes the site id from behind the bar, so a key ending in |s3 gives s3, the id its site
        // was inserted under above. Without a bar, find returns npos, npos + 1 wraps to 0 and the
        // whole key is used.
        std::string pk = str(nat.row, "PartitionKey");
        KORVEL_TRY(db::ImportV0InsertNat(ctx, tx,
                                         {.org_id = tx.OrgID,
                                          .id = "nat-" + str(nat.row, "RowKey"),
                                          .site_id = pk.substr(pk.find('|') + 1),
                                          .nat_ip = *IPAddr::Parse(str(nat.row, "RowKey")),
                                          .lan_ip = *IPAddr::Parse(str(nat.row, "lan_ip")),
                                          .zone = "resource"}));
      }
      // Numbers the ledger lines from 0 in export order.
      int32_t k = 0;
      for (const Row& l : e.Ledger)
        KORVEL_TRY(db::ImportV0InsertLedger(ctx, tx,
                                            {.org_id = tx.OrgID,
                                             .n = k++,
                                             .line = {rowJSON(l)},
                                             .pubkey_fp = str(l, "pubkey_fp"),
                                             .issuance_path = "renewal"}));
      for (const PlannedName& nm : p->Names)
        KORVEL_TRY(db::ImportV0InsertName(
            ctx, tx, {.org_id = tx.OrgID, .label = nm.Label, .target = "device:x"}));
      return Ok();
    });
    if (!st) Die("inserts", st.error());
  }
}

void BM_RenderV1(benchmark::State& state) {
  Setup& s = Shared();
  Context ctx = Context::Background();
  // Set on every call because BM_NativeRender puts another renderer on the same core; this way the
  // two can run in either order.
  s.core.V0Render = std::make_shared<V1Renderer>();
  for (auto _ : state) {
    core::Snapshot snap;
    if (Status st =
            core::RenderDevice(s.core, ctx, ParsedOrg(s.org), ParsedDevice(s.device), {}, snap);
        !st)
      Die("RenderDevice", st.error());
    benchmark::DoNotOptimize(snap);
  }
}

// The hook alone in one snapshot, as the renderer calls it.
void BM_RenderV1Hook(benchmark::State& state) {
  Setup& s = Shared();
  Context ctx = Context::Background();
  // The block's body is just x, so this run holds only as long as RenderV1 doesn't decode the
  // certificates it is given.
  const std::vector<std::string> pems = {
      "-----BEGIN DADAZE CERT-----\nx\n-----END DADAZE CERT-----\n"};
  for (auto _ : state) {
    // Opening the snapshot is timed, as it is in BM_ProjectionBareReads, so the two differ by the
    // work done inside it.
    Status st = s.core.DB->Snapshot(ctx, s.org, [&](store::Tx& tx) -> Status {
      benchmark::DoNotOptimize(KORVEL_TRY(RenderV1(ctx, tx, s.device, pems, {})));
      return Ok();
    });
    if (!st) Die("RenderV1", st.error());
  }
}

void BM_ProjectionBareReads(benchmark::State& state) {
  Setup& s = Shared();
  Context ctx = Context::Background();
  for (auto _ : state) {
    Status st = s.core.DB->Snapshot(ctx, s.org, [&](store::Tx& tx) -> Status {
      // This list has to follow the queries Project makes: one added there but not here would show
      // up as building cost. Each result goes to DoNotOptimize so that its decoding isn't dropped.
      benchmark::DoNotOptimize(KORVEL_TRY(db::ProjectV0Org(ctx, tx, s.org)));
      benchmark::DoNotOptimize(KORVEL_TRY(db::ProjectV0Profiles(ctx, tx, s.org)));
      benchmark::DoNotOptimize(KORVEL_TRY(db::ProjectV0NativeBlocklist(ctx, tx, s.org)));
      benchmark::DoNotOptimize(KORVEL_TRY(db::ProjectV0Gateways(ctx, tx, s.org)));
      benchmark::DoNotOptimize(KORVEL_TRY(db::ListSites(ctx, tx, s.org)));
      benchmark::DoNotOptimize(KORVEL_TRY(db::ListNatMappings(ctx, tx, s.org)));
      benchmark::DoNotOptimize(KORVEL_TRY(db::ListEgressRows(ctx, tx, s.org)));
      benchmark::DoNotOptimize(KORVEL_TRY(db::ProjectV0Catalog(ctx, tx, s.org)));
      benchmark::DoNotOptimize(KORVEL_TRY(db::ProjectV0Devices(ctx, tx, s.org)));
      return Ok();
    });
    if (!st) Die("reads", st.error());
  }
}

void BM_NativeRender(benchmark::State& state) {
  Setup& s = Shared();
  Context ctx = Context::Background();
  s.core.V0Render = core::ports::NoV0Renderer();
  for (auto _ : state) {
    core::Snapshot snap;
    if (Status st =
            core::RenderDevice(s.core, ctx, ParsedOrg(s.org), ParsedDevice(s.device), {}, snap);
        !st)
      Die("RenderDevice", st.error());
    benchmark::DoNotOptimize(snap);
  }
}

// Verify of the 2,000-device org against its export with every served
// configuration; each run stores its report row.
void BM_Verify(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    VerifyReport r;
    if (Status st = Importer(s.core).Verify(Context::Background(), s.exp, "render", &r); !st)
      Die("Verify", st.error());
    benchmark::DoNotOptimize(r);
  }
  // Shows how many files each run compared. Setup adds one per projected device, so a figure below
  // 2,000 means the timing covers less than the full org.
  state.counters["served"] = double(s.exp.Served.size());
}

// yaml-cpp parsing the same served files, nothing else.
void BM_ParseServedYAML(benchmark::State& state) {
  // One iteration parses the whole set of files, the same unit as one iteration of BM_Verify.
  Setup& s = Shared();
  for (auto _ : state)
    for (const auto& [name, text] : s.exp.Served) benchmark::DoNotOptimize(YAML::Load(text));
}

// Much of the work happens in the database and signer, outside this process's CPU time, hence real
// time. The fixed count also limits how many orgs are made: three here and three below use n = 100
// to 105 in a single repetition, and neither benchmark deletes its orgs.
BENCHMARK(BM_Import)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainInserts)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderV1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderV1Hook)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectionBareReads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeRender)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseServedYAML)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::importv0
