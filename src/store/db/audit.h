// The audit query file: the org's hash-chained audit lines, appended under the
// org's audit lock and read back as the chain, filtered pages and counts. Each
// statement is one constant descriptor, run with Do() of store/db/statement.h;
// nothing else is kept, so thread-safety is the executor's.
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
#include "store/db/models_fed.h"
#include "store/db/statement.h"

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

inline constexpr One<int64_t, CountAuditSinceParams> CountAuditSince{
    R"sql(-- name: CountAuditSince :one
SELECT count(*)
FROM audit
WHERE org_id = $1 AND verb = $2 AND subject = $3 AND ts > $4
)sql"};

// kErrNoRows when the org has no line yet.
inline constexpr One<GetAuditHeadRow, std::optional<std::string>> GetAuditHead{
    R"sql(-- name: GetAuditHead :one
SELECT id, hash
FROM audit
WHERE org_id = $1
ORDER BY id DESC
LIMIT 1
)sql"};

// The new line's id.
inline constexpr One<int64_t, InsertAuditParams> InsertAudit{R"sql(-- name: InsertAudit :one
INSERT INTO audit (org_id, ts, actor, verb, subject, detail, prev_hash, hash)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
RETURNING id
)sql"};

inline constexpr Many<Audit, ListAuditParams> ListAudit{R"sql(-- name: ListAudit :many
SELECT id, org_id, ts, actor, verb, subject, detail, prev_hash, hash, created_at, updated_at
FROM audit
WHERE org_id = $1 AND id > $2
ORDER BY id
LIMIT $3
)sql"};

inline constexpr Many<Audit, ListAuditFilteredParams> ListAuditFiltered{
    R"sql(-- name: ListAuditFiltered :many
SELECT id, org_id, ts, actor, verb, subject, detail, prev_hash, hash, created_at, updated_at
FROM audit
WHERE org_id = $1
  AND ($2::text = '' OR actor = $2::text)
  AND ($3::text = '' OR verb = $3::text OR starts_with(verb, $3 || '.'))
  AND ts >= $4 AND ts < $5
  AND id > $6 AND id < $7
ORDER BY CASE WHEN $8::boolean THEN id ELSE -id END
LIMIT $9
)sql"};

inline constexpr Many<Audit, ListGrantAuditParams> ListGrantAudit{
    R"sql(-- name: ListGrantAudit :many
SELECT id, org_id, ts, actor, verb, subject, detail, prev_hash, hash, created_at, updated_at
FROM audit
WHERE org_id = $1 AND subject = ANY($2::text[]) AND verb = ANY($3::text[])
ORDER BY id
)sql"};

}  // namespace korvel::store::db
