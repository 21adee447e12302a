// What resolving a session costs: ResolveSession for a person whose home
// org is the acting org and whose admin device there is approved, next to
// the bare GetSession read it starts with, from 1 and 8 threads. Each
// thread uses its own session (a session's last_seen row is its own
// client's). The "tx" counter is the number of database transactions one
// call runs, counted by the server. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/random.h"
#include "core/core.h"
#include "core/people/session_length.h"
#include "core_bench_db.h"
#include "store/conn.h"
#include "store/db/models_people.h"
#include "store/db/users.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::core {
namespace {

namespace db = store::db;
// As many sessions as the largest thread count registered below, so thread_index() % kSessions
// never gives two threads of one run the same session. Raise it along with the Threads() values.
constexpr int kSessions = 8;
// Spreads stray transactions thin: one that lands between the two readings moves the result by
// only 1/200, or 0.005.
constexpr int kCountedCalls = 200;

struct Sess {
  std::string token, kid;
};

struct Env {
  Core core;
  std::string org = "org_bsess";
  std::vector<Sess> sessions;
  std::string admin_url, control_url;
  double resolve_tx = 0, read_tx = 0;
  std::string error;
};

using bench::Sql;

using bench::Ended;

// Transactions per call of fn over a pool of its own, less what opening
// and closing that pool costs.
Result<double> TxPerCall(Env& e, const std::function<Status(Core&)>& fn) {
  // Makes the given number of calls on a new pool and returns how far the server's count moved.
  // The pool is closed before the second reading because its backends report as they exit.
  auto run = [&](int calls) -> Result<int64_t> {
    int64_t before = KORVEL_TRY(Ended(e.admin_url));
    auto s = store::Store::Open(Context::Background(), e.control_url);
    if (!s) return Fail(s.error());
    // A Core holding nothing but this pool, so that fn's transactions run here and not on the
    // shared one. fn can't count on any other part of Core being set up.
    Core c;
    c.DB = std::make_shared<store::Store>(std::move(*s));
    for (int i = 0; i < calls; ++i) KORVEL_TRY(fn(c));
    c.DB->Close();
    // Give the exiting backends time to report.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int64_t after = KORVEL_TRY(Ended(e.admin_url));
    return after - before;
  };
  // The run with no calls measures the overhead alone. With base 6 and many 806, the result is
  // (806 - 6) / 200 = 4 transactions per call.
  int64_t base = KORVEL_TRY(run(0));
  int64_t many = KORVEL_TRY(run(kCountedCalls));
  return static_cast<double>(many - base) / kCountedCalls;
}

// Writes one org and, for each session, a person at home there, an approved admin device and a
// session opened with that device's kid. The ids must agree across these rows, or Resolve's
// approval test fails.
Status Seed(Env& e) {
  KORVEL_TRY(Sql(e.admin_url,
                 fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'bsess');"
                             "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                             "('{0}', 'bsess', 'Bench sessions', 'fd00:b5::/48');"
                             "INSERT INTO generations (org_id) VALUES ('{0}')",
                             e.org)));
  Time now = Clock(e.core);
  for (int i = 0; i < kSessions; ++i) {
    std::string user = NewID("usr");
    // "k" and 26 of [a-z2-7], as the table checks.
    std::string kid = "kbenchsession" + std::string(14, 'a' + i);
    KORVEL_TRY(Sql(
        e.admin_url,
        fmt::format("INSERT INTO users (id, display_name, home_org, ident) VALUES "
                    "('{0}', 'Person {2}', '{1}', 'p{2}@example.com');"
                    "INSERT INTO role_bindings (org_id, user_id, role, source) VALUES "
                    "('{1}', '{0}', 'admin', 'direct');"
                    "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{3}', 'ed25519', '\\x01');"
                    "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES "
                    "('{1}', '{3}', '{0}', 'approved', 'laptop')",
                    user, e.org, i, kid)));
    // The row gets SessionID(token); the token itself is kept in Sess, since Resolve and Read both
    // start from it.
    Sess s{.token = B64UrlEncode(RandomBytes(32)), .kid = kid};
    db::InsertSessionParams p{.id = SessionID(s.token),
                              .user_id = user,
                              .org_ids = {e.org},
                              .kid = kid,
                              .amr = {"passkey"},
                              .expires_at = now + std::chrono::hours(16),
                              .last_seen = now,
                              .passkey_at = now};
    KORVEL_TRY(e.core.DB->Unscoped(Context::Background(), [&](store::Tx& tx) -> Status {
      return db::InsertSession(Context::Background(), tx, p);
    }));
    e.sessions.push_back(std::move(s));
  }
  return Ok();
}

Status Resolve(Core& c, const Env& e, const Sess& s) {
  auto p =
      ResolveSession(c, Context::Background(), s.token, KeyID::Parse(s.kid), OrgID::Parse(e.org));
  if (!p) return Fail(p.error());
  // Stops the benchmark if the seeded device isn't approved, so that it can't time a different
  // path under the same name.
  if (!p->DeviceApproved) return Fail("the bench's device isn't approved");
  return Ok();
}

Status Read(Core& c, const Sess& s) {
  return c.DB->Unscoped(Context::Background(), [&](store::Tx& tx) -> Status {
    db::Session row = KORVEL_TRY(db::GetSession(Context::Background(), tx, SessionID(s.token)));
    // A missing row shows as an empty id, which is made an error so that a lookup finding nothing
    // isn't timed.
    return row.id.empty() ? Fail("no session") : Ok();
  });
}

Env& Shared() {
  return bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase& d) -> Status {
    e.admin_url = d.admin_url;
    e.control_url = d.control_url;
    // Seed comes first because both counts use its first session. Counting during set-up keeps the
    // extra pools and waits out of the timed loops.
    KORVEL_TRY(Seed(e));
    const Sess& first = e.sessions[0];
    e.resolve_tx = KORVEL_TRY(TxPerCall(e, [&](Core& c) { return Resolve(c, e, first); }));
    e.read_tx = KORVEL_TRY(TxPerCall(e, [&](Core& c) { return Read(c, first); }));
    return Ok();
  });
}

void BM_GetSession(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Sess& s = e.sessions[state.thread_index() % kSessions];
  for (auto _ : state)
    if (Status st = Read(e.core, s); !st) return state.SkipWithError(st.error().text().c_str());
  // Google Benchmark adds counters up over the threads. kAvgThreads divides by their number, so 8
  // threads each reporting 4 show 4 and not 32.
  state.counters["tx"] = benchmark::Counter(e.read_tx, benchmark::Counter::kAvgThreads);
}
// Wall time, because a call waits on the database and CPU time would leave that wait out.
BENCHMARK(BM_GetSession)->Threads(1)->Threads(8)->UseRealTime();

void BM_ResolveSession(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Sess& s = e.sessions[state.thread_index() % kSessions];
  for (auto _ : state)
    if (Status st = Resolve(e.core, e, s); !st)
      return state.SkipWithError(st.error().text().c_str());
  state.counters["tx"] = benchmark::Counter(e.resolve_tx, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ResolveSession)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace korvel::core
