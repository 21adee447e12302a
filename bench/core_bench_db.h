// Shared by the core benchmarks: SQL as a given login, and the server's own
// count of the transactions a database has seen.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/conn.h"

namespace korvel::core::bench {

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
