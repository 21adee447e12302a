// The registry allocator's append on a 10,000-entry log, next to reading the
// same rows bare. An append folds the whole registry from the database on
// every call (nothing is cached), then seals one entry through the TPM-held
// key; the fold alone is measured too, so the three figures show where the
// time goes. Each append seals gseq 10000 again: the head file is removed
// between iterations, outside the timing.
//
// Needs swtpm and a PostgreSQL cluster in KORVEL_TEST_PG (a superuser URL,
// as scripts/pg-scratch prints it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/key.h"
#include "registry/delegation.h"
#include "registry/entry.h"
#include "registry/testing/log.h"
#include "signer/allocator/append.h"
#include "signer/allocator/fold.h"
#include "signer/custody/records.h"
#include "signer/envelope/envelope.h"
#include "signer/escrow/file_escrow.h"
#include "signer/instance_keys.h"
#include "signer/service.h"
#include "signer/tpm/kek.h"
#include "signer/tpm/testing/pcr.h"
#include "signer_setup.h"
#include "store/db/registry.h"
#include "store/testing/fixture.h"

namespace korvel::signer {
namespace {

using bench::Die;

namespace reg = registry;
constexpr int kEntries = 10000;

struct Setup {
  bench::Custody custody;
  std::shared_ptr<store::Store> db;
  Service s;
  std::string next;  // a statement for gseq kEntries
};

// Stores the log's statements and entries as the registry server does.
void StoreLog(const Context& ctx, const store::Store& control, const reg::testing::Log& log) {
  Status st = control.InInstance(ctx, [&](store::Tx& tx) -> Status {
    for (const auto& [hash, env] : log.statements) {
      reg::Parsed p = KORVEL_TRY(reg::ParseStatement(env));
      std::optional<Bytes> oprev;
      if (p.St.oprev) oprev = B64UrlDecode(*p.St.oprev);
      KORVEL_TRY(store::db::InsertRegistryStatement(
          ctx, tx,
          {.hash = *B64UrlDecode(hash),
           .org_id = NamedOrg(p.St.org),
           .type = p.St.type,
           .oseq = p.St.oseq,
           .oprev = oprev,
           .body = p.Body,
           .sigs = json::RawJson{json::Marshal(p.Env.sigs.value_or(std::vector<reg::Sig>{}))}}));
    }
    for (const std::string& raw : log.entries) {
      reg::ParsedEntry e = KORVEL_TRY(reg::ParseEntry(raw));
      std::optional<Bytes> gprev;
      if (e.E.gprev) gprev = B64UrlDecode(*e.E.gprev);
      KORVEL_TRY(store::db::InsertRegistryEntry(ctx, tx,
                                                {.gseq = e.E.gseq,
                                                 .gprev = gprev,
                                                 .statement_hash = *B64UrlDecode(e.E.statement),
                                                 .ts = *ParseRFC3339(e.E.ts),
                                                 .envelope = ToBytes(raw),
                                                 .allocator_sig = *B64UrlDecode(e.Env.s)}));
    }
    return Ok();
  });
  if (!st) Die("store the log", st.error());
}

Setup& Shared() {
  static Setup* s = [] {
    auto* s = new Setup;
    Context ctx = Context::Background();
    if (store::testing::ServerUrl().empty()) {
      fprintf(stderr, "KORVEL_TEST_PG is not set\n");
      std::exit(1);
    }
    auto database = store::testing::NewDatabase();
    if (!database) Die("database", database.error());
    auto st = store::Store::Open(ctx, database->signer_url);
    if (!st) Die("store", st.error());
    s->db = std::make_shared<store::Store>(std::move(*st));
    auto control = store::Store::Open(ctx, database->control_url);
    if (!control) Die("control store", control.error());
    auto records = std::make_shared<StoreRecords>(s->db.get());
    s->custody = bench::MakeCustody("korvel-alloc-bench-", records);
    // The setup lives for the whole run; the swtpm must not outlive it.
    std::atexit([] { Shared().custody.tpm.reset(); });
    s->s.DB = s->db;
    s->s.Backend = s->custody.env;
    s->s.Sealer = s->custody.env;
    s->s.Records = records;
    s->s.Cfg.Allocator = true;
    if (Status started = s->s.Start(ctx); !started) Die("Start", started.error());
    auto keys = InitInstanceKeys(s->s, ctx);
    if (!keys) Die("instance keys", keys.error());

    // A log of kEntries sealed by an earlier allocator key; the signer's key
    // takes over at gseq kEntries.
    reg::testing::Log log;
    log.Append(log.Next(reg::kTypeParentBlock, std::string(reg::kOperatorOrg),
                        reg::testing::Payload(reg::ParentBlockPayload{"fd14::/16", {}, {}})));
    log.Append(log.OrgStatement("org_a", "acme"));
    while (log.entries.size() < kEntries)
      log.Append(log.Next(reg::kTypeGrantExists, "org_a", "{}"));
    StoreLog(ctx, *control, log);
    control->Close();
    auto alloc_pub = keys->at("registry-allocator").pub;
    auto d = reg::SealDelegation(*log.root, 2, protocol::Kid("ed25519", alloc_pub),
                                 B64UrlEncode(alloc_pub), kEntries, reg::testing::kNotAfter);
    if (!d) Die("delegation", d.error());
    std::vector<Bytes> delegations{ToBytes(log.delegations[0]), ToBytes(*d)};
    std::filesystem::create_directories(s->custody.dir + "/alloc");
    s->s.Alloc = AllocatorState{
        .Root = log.root->Public(), .Delegations = delegations, .Dir = s->custody.dir + "/alloc"};
    s->next = log.Next(reg::kTypeGrantExists, "org_a", "{}");
    return s;
  }();
  return *s;
}

void BM_AllocatorAppend(benchmark::State& state) {
  Setup& s = Shared();
  Context ctx = Context::Background();
  AllocatorAppendReq req{.envelope = ToBytes(s.next)};
  const std::string head = s.s.Alloc->Dir + "/allocator.head";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(head);
    state.ResumeTiming();
    auto r = AllocatorAppend(s.s, ctx, req);
    if (!r) state.SkipWithError(r.error().text().c_str());
    if (r && r->gseq != kEntries) state.SkipWithError("wrong gseq");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AllocatorAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FoldRegistry(benchmark::State& state) {
  Setup& s = Shared();
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto f = foldRegistry(s.s, ctx);
    if (!f) state.SkipWithError(f.error().text().c_str());
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_FoldRegistry)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadRowsBare(benchmark::State& state) {
  Setup& s = Shared();
  Context ctx = Context::Background();
  for (auto _ : state) {
    size_t n = 0;
    Status st = s.db->InInstance(ctx, [&](store::Tx& tx) -> Status {
      auto e = KORVEL_TRY(store::db::ListRegistryEntries(ctx, tx));
      auto r = KORVEL_TRY(store::db::ListRegistryStatements(ctx, tx));
      n = e.size() + r.size();
      return Ok();
    });
    if (!st) state.SkipWithError(st.error().text().c_str());
    if (n != 2 * kEntries) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ReadRowsBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel::signer

BENCHMARK_MAIN();
