// What accepting a signed request's counter costs: acceptKey in its own
// transaction (the key row recorded if absent, locked, the 64-wide window
// stepped and stored) next to a transaction of the bare one-row UPDATE it
// ends with, from 8 threads on one key (every call waits for the key's row
// lock: the one-key ceiling) and from 8 threads on 8 keys, in the same run.
// Counters are drawn from one sequence per key, so each is accepted once;
// "replays" counts calls whose counter fell out of the window behind
// faster threads (expected 0). Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "core/access/access.h"
#include "core/core.h"
#include "core/service/errors.h"
#include "core_bench_db.h"
#include "protocol/answers.h"
#include "protocol/verify.h"
#include "store/db/instance.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
constexpr int kKeys = 8;

struct Key {
  protocol::Verified req;  // ctr and nonce are set per call
  std::atomic<uint64_t> next{1};
};

struct Env {
  Core core;
  std::array<Key, kKeys> keys;
  std::string error;
};

Env& Shared() {
  return bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase&) -> Status {
    for (Key& k : e.keys) {
      k.req.Key = {.Alg = "ed25519", .Raw = RandomBytes(32)};
      k.req.Env.kid = k.req.Key.Kid();
      k.req.Env.alg = "ed25519";
      // The first call records the key, as a device's first request does.
      k.req.Common.ctr = 0;
      k.req.Common.nonce = B64UrlEncode(RandomBytes(16));
      KORVEL_TRY(e.core.DB->Unscoped(Context::Background(), [&](store::Tx& tx) {
        return acceptKey(Context::Background(), tx, k.req, "tpm");
      }));
    }
    return Ok();
  });
}

// One acceptKey transaction for key k; false when its counter was a
// replay, an error for anything else.
Result<bool> Accept(Env& e, Key& k) {
  protocol::Verified req = k.req;
  req.Common.ctr = k.next.fetch_add(1);
  req.Common.nonce = B64UrlEncode(RandomBytes(16));
  Status st = e.core.DB->Unscoped(Context::Background(), [&](store::Tx& tx) {
    return acceptKey(Context::Background(), tx, req, "tpm");
  });
  if (st) return true;
  const auto* pe = As<protocol::ProtoError>(st.error());
  if (pe && pe->Code == protocol::kCodeReplay) return false;
  return Fail(st.error());
}

Status Bare(Env& e, Key& k) {
  auto hwm = static_cast<int64_t>(k.next.fetch_add(1));
  return e.core.DB->Unscoped(Context::Background(), [&](store::Tx& tx) {
    return db::Do(Context::Background(), tx, db::SetIdentityKeyCounter,
                  {.kid = k.req.Env.kid, .ctr_hwm = hwm, .ctr_bitmap = 1});
  });
}

Key& KeyOf(Env& e, const benchmark::State& state, bool one_key) {
  return e.keys[one_key ? 0 : state.thread_index() % kKeys];
}

void BM_AcceptKey(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Key& k = KeyOf(e, state, state.range(0) == 1);
  int64_t replays = 0;
  for (auto _ : state) {
    Result<bool> ok = Accept(e, k);
    if (!ok) return state.SkipWithError(ok.error().text().c_str());
    if (!*ok) ++replays;
  }
  state.counters["replays"] = static_cast<double>(replays);
  state.SetItemsProcessed(state.iterations());
}

void BM_BareCounterUpdate(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Key& k = KeyOf(e, state, state.range(0) == 1);
  for (auto _ : state)
    if (Status st = Bare(e, k); !st) return state.SkipWithError(st.error().text().c_str());
  state.SetItemsProcessed(state.iterations());
}

// Argument: the number of keys the 8 threads share (1 or 8).
BENCHMARK(BM_AcceptKey)->ArgName("keys")->Arg(1)->Arg(8)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareCounterUpdate)->ArgName("keys")->Arg(1)->Arg(8)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace korvel::core
