// What the live-mint check costs at each tech check-in and long-poll:
// LiveTechMint for a live mint on a device this org approved itself (the
// mint row, the blocklist, the key's block and the device row, four reads)
// in its own org transaction, next to an org transaction of the one bare
// GetTechMint read it starts with. One thread and 8 threads on 8 mints, in
// the same run. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "core/access/tech_live.h"
#include "core/core.h"
#include "core_bench_db.h"
#include "store/db/tech.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
constexpr int kMints = 8;

struct Mint {
  std::string id, kid;
  std::optional<KeyID> key;  // kid's id
};

struct Env {
  Core core;
  std::string org = "org_bench";
  std::array<Mint, kMints> mints;
  std::string error;
};

// An org, and kMints people each with an approved tech device and one
// live mint on it.
Status Seed(Env& e, const std::string& admin_url) {
  std::string sql = fmt::format(
      "INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'bench');"
      "INSERT INTO orgs (id, handle, display_name, v6_prefix, status) VALUES "
      "('{0}', 'bench', 'Bench', 'fd00:1::/48', 'active');"
      "INSERT INTO generations (org_id) VALUES ('{0}');",
      e.org);
  for (int i = 0; i < kMints; ++i) {
    Mint& m = e.mints[i];
    m.id = NewID("tmt");
    m.kid = fmt::format("k{}", Base32EncodeLower(RandomBytes(20)).substr(0, 26));
    m.key = KeyID::Parse(m.kid);
    std::string user = NewID("usr");
    sql += fmt::format(
        "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{1}', 'ed25519', '\\x01');"
        "INSERT INTO users (id, display_name, ident) VALUES ('{2}', 'P', '{2}@example.com');"
        "INSERT INTO tech_devices (org_id, kid, user_id, status, name) VALUES "
        "('{0}', '{1}', '{2}', 'approved', 'pc');"
        "INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, reason, id, "
        "state, v6_addr) VALUES ('{0}', '{2}', '{1}', '{3}', now(), now() + interval '10 hours', "
        "'bench', '{4}', 'live', 'fd00:1:2::{5:x}');",
        e.org, m.kid, user, HexEncode(RandomBytes(32)), m.id, 256 + i);
  }
  return bench::Sql(admin_url, sql);
}

Env& Shared() {
  return bench::SharedEnv<Env>(
      [](Env& e, const store::testing::TestDatabase& d) { return Seed(e, d.admin_url); });
}

const Mint& MintOf(Env& e, const benchmark::State& state) {
  return e.mints[state.thread_index() % kMints];
}

void BM_LiveTechMint(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Mint& m = MintOf(e, state);
  const Context& ctx = Context::Background();
  for (auto _ : state) {
    Time now = Clock(e.core);
    Status st = e.core.DB->InOrg(ctx, e.org, [&](store::Tx& tx) -> Status {
      Result<db::TechMint> live =
          LiveTechMint(e.core, ctx, tx, m.id, *m.key, nullptr, nullptr, now);
      if (!live) return Fail(live.error());
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareGetTechMint(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Mint& m = MintOf(e, state);
  const Context& ctx = Context::Background();
  for (auto _ : state) {
    Status st = e.core.DB->InOrg(ctx, e.org, [&](store::Tx& tx) -> Status {
      Result<db::TechMint> row = db::GetTechMint(ctx, tx, {.org_id = tx.Org(), .id = m.id});
      if (!row) return Fail(row.error());
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LiveTechMint)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareGetTechMint)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace korvel::core
