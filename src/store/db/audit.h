// The audit query file: the org's hash-chained audit lines, appended under the
// org's audit lock and read back as the chain, filtered pages and counts. Each
// statement is one typed function, written at build time from its text in
// store/db/audit_sql.h; nothing else is kept, so thread-safety is the
// executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/models_fed.h"

namespace korvel::store::db {

struct CountAuditSinceParams {
  std::optional<std::string> org_id;
  std::string verb;
  std::string subject;
  Time ts{};  // lines stamped strictly later count
};
BOOST_DESCRIBE_STRUCT(CountAuditSinceParams, (), (org_id, verb, subject, ts))

struct GetAuditHeadRow {
  int64_t id = 0;
  Bytes hash;
  bool operator==(const GetAuditHeadRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetAuditHeadRow, (), (id, hash))

struct InsertAuditParams {
  std::optional<std::string> org_id;
  Time ts{};
  std::string actor;
  std::string verb;
  std::string subject;
  json::RawJson detail;
  std::optional<Bytes> prev_hash;  // absent on the org's first line
  Bytes hash;
};
BOOST_DESCRIBE_STRUCT(InsertAuditParams, (),
                      (org_id, ts, actor, verb, subject, detail, prev_hash, hash))

struct ListAuditParams {
  std::optional<std::string> org_id;
  int64_t id = 0;  // the last id already read
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListAuditParams, (), (org_id, id, limit))

struct ListAuditFilteredParams {
  std::optional<std::string> org_id;
  std::string column2;   // the actor, or empty for any
  std::string column3;   // a verb or a verb family, or empty for any
  Time ts{};             // start of the window, included
  Time ts_2{};           // end of the window, excluded
  int64_t id = 0;        // lower id bound, excluded
  int64_t id_2 = 0;      // upper id bound, excluded
  bool column8 = false;  // true: ascending ids; false: newest first
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListAuditFilteredParams, (),
                      (org_id, column2, column3, ts, ts_2, id, id_2, column8, limit))

struct ListGrantAuditParams {
  std::optional<std::string> org_id;
  std::vector<std::string> column2;  // the subjects
  std::vector<std::string> column3;  // the verbs
};
BOOST_DESCRIBE_STRUCT(ListGrantAuditParams, (), (org_id, column2, column3))

Result<int64_t> CountAuditSince(const Context& ctx, DBTX& db, const CountAuditSinceParams& args);

// kErrNoRows when the org has no line yet.
Result<GetAuditHeadRow> GetAuditHead(const Context& ctx, DBTX& db,
                                     const std::optional<std::string>& args);

// The new line's id.
Result<int64_t> InsertAudit(const Context& ctx, DBTX& db, const InsertAuditParams& args);

Result<std::vector<Audit>> ListAudit(const Context& ctx, DBTX& db, const ListAuditParams& args);

Result<std::vector<Audit>> ListAuditFiltered(const Context& ctx, DBTX& db,
                                             const ListAuditFilteredParams& args);

Result<std::vector<Audit>> ListGrantAudit(const Context& ctx, DBTX& db,
                                          const ListGrantAuditParams& args);

}  // namespace korvel::store::db
