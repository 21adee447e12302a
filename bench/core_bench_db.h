// Shared by the core benchmarks: the one environment of a benchmark file,
// SQL as a given login, and the server's own count of the transactions a
// database has seen.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/core.h"
#include "store/conn.h"
#include "store/db/instance.h"
#include "store/db/orgs.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::core::bench {

// A fresh migrated database, with c.DB opened on it as the control login
// (the pool's default size, at least 4, one per CPU). Refused when
// KORVEL_TEST_PG names no server.
inline Result<store::testing::TestDatabase> BenchDatabase(Core& c) {
  if (store::testing::ServerUrl().empty()) return Fail("KORVEL_TEST_PG is not set");
  store::testing::TestDatabase d = KORVEL_TRY(store::testing::NewDatabase());
  store::Store s = KORVEL_TRY(store::Store::Open(Context::Background(), d.control_url));
  c.DB = std::make_shared<store::Store>(std::move(s));
  return d;
}

// A benchmark file's one environment, made on first use: a Core opened on
// a fresh migrated database (BenchDatabase), then setup(env, database). A
// failure is kept in env.error, which each benchmark reports by skipping.
// Env has the members `core` and `error`.
template <class Env, class Setup>
Env& SharedEnv(Setup setup) {
  static Env* env = [&] {
    auto* e = new Env;
    Status st = [&]() -> Status {
      store::testing::TestDatabase d = KORVEL_TRY(BenchDatabase(e->core));
      return setup(*e, d);
    }();
    if (!st) e->error = st.error().text();
    return e;
  }();
  return *env;
}

// The rows of an active org a benchmark seeds first: its handle, the org
// (display name its handle, the IPv6 /48 and an optional IPv4 range) and
// its generation row.
inline std::string ActiveOrgSQL(const std::string& id, const std::string& handle,
                                const std::string& v6, const std::string& v4 = "") {
  return "INSERT INTO org_handles (org_id, handle) VALUES ('" + id + "', '" + handle + "');" +
         "INSERT INTO orgs (id, handle, display_name, v6_prefix, v4_prefix, status) VALUES ('" +
         id + "', '" + handle + "', '" + handle + "', '" + v6 + "', " +
         (v4.empty() ? std::string("NULL") : "'" + v4 + "'") + ", 'active');" +
         "INSERT INTO generations (org_id) VALUES ('" + id + "');";
}

// A key id for seeded rows: "k" and n's 26 digits as the letters a-j.
inline std::string Kid(int n) {
  std::string s = fmt::format("{:026d}", n);
  for (char& ch : s) ch = static_cast<char>('a' + (ch - '0'));
  return "k" + s;
}

// A bare walk of the instance's orgs, what a pass over every org costs at
// the least: the directory read, then each org's row in a transaction of
// its own.
inline Status WalkOrgs(Core& c) {
  const Context& ctx = Context::Background();
  namespace db = store::db;
  std::vector<db::ListOrgHandlesRow> dir;
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    dir = KORVEL_TRY(db::ListOrgHandles(ctx, tx));
    return Ok();
  }));
  for (const db::ListOrgHandlesRow& o : dir)
    KORVEL_TRY(c.DB->InOrg(ctx, o.org_id, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::GetOrg(ctx, tx, o.org_id));
      return Ok();
    }));
  return Ok();
}

// Runs sql (one or more statements) over a connection of its own.
inline Status Sql(const std::string& url, const std::string& sql) {
  auto c = store::Conn::Connect(Context::Background(), url);
  if (!c) return Fail(c.error());
  return (*c)->ExecSimple(Context::Background(), sql);
}

// Transactions the server has seen end in this database. Backends report
// theirs when they exit, so callers close their pool first.
inline Result<int64_t> Ended(const std::string& url) {
  auto c = store::Conn::Connect(Context::Background(), url);
  if (!c) return Fail(c.error());
  auto rows = (*c)->Query(Context::Background(),
                          "SELECT (xact_commit + xact_rollback)::text FROM pg_stat_database "
                          "WHERE datname = current_database()");
  if (!rows) return Fail(rows.error());
  if (!rows->Next()) return Fail("no stats row");
  std::string v;
  KORVEL_TRY(rows->Scan(&v));
  return std::stoll(v);
}

}  // namespace korvel::core::bench
