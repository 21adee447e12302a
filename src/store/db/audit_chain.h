// The core's audit and generation statements beside audit.h's: the chain
// head and the detail normalised in one round trip, the generation notice,
// the span of a time range, the anchors' checkpoints and the dropped-chain
// mark of a deleted org. Each statement is one constant descriptor, run with
// Do() of store/db/statement.h; nothing else is kept, so thread-safety is
// the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct AuditHeadAndDetailParams {
  std::string org_id;
  std::string detail;  // JSON text
};
BOOST_DESCRIBE_STRUCT(AuditHeadAndDetailParams, (), (org_id, detail))

// hash: the org's newest line's hash, absent before the first line;
// detail: the given JSON text in the database's jsonb form.
struct AuditHeadAndDetailRow {
  std::optional<Bytes> hash;
  std::string detail;
  bool operator==(const AuditHeadAndDetailRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(AuditHeadAndDetailRow, (), (hash, detail))

struct AuditSpanParams {
  std::string org_id;
  Time ts{};    // start, included
  Time ts_2{};  // end, excluded
};
BOOST_DESCRIBE_STRUCT(AuditSpanParams, (), (org_id, ts, ts_2))

// first_id and last_id are 0 and both hashes absent when no line lies in
// the range.
struct AuditSpanRow {
  int64_t rows = 0;
  int64_t first_id = 0;
  int64_t last_id = 0;
  std::optional<Bytes> first_prev_hash;
  std::optional<Bytes> last_hash;
  bool operator==(const AuditSpanRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(AuditSpanRow, (), (rows, first_id, last_id, first_prev_hash, last_hash))

// key: the org id under which the anchors hold their values.
struct ListAuditAnchorValuesParams {
  std::string key;
  Time ts{};    // start, included
  Time ts_2{};  // end, excluded
};
BOOST_DESCRIBE_STRUCT(ListAuditAnchorValuesParams, (), (key, ts, ts_2))

// A jsonb cast refuses a detail that is not JSON, failing the transaction.
inline constexpr One<AuditHeadAndDetailRow, AuditHeadAndDetailParams> AuditHeadAndDetail{
    R"sql(-- name: AuditHeadAndDetail :one
SELECT (SELECT hash FROM audit WHERE org_id = $1 ORDER BY id DESC LIMIT 1) AS hash,
       $2::jsonb::text AS detail
)sql"};

// Delivered only when the transaction commits; identical notices of one
// transaction are folded into one. pg_notify gives no value, so the
// statement answers the number of notices queued (1).
inline constexpr One<int64_t, std::string> NotifyGeneration{R"sql(-- name: NotifyGeneration :one
SELECT count(*) FROM (SELECT pg_notify('korvel_gen', $1)) AS n
)sql"};

inline constexpr One<AuditSpanRow, AuditSpanParams> AuditSpanOf{R"sql(-- name: AuditSpanOf :one
WITH r AS (
  SELECT count(*) AS n, min(id) AS lo, max(id) AS hi
  FROM audit
  WHERE org_id = $1 AND ts >= $2 AND ts < $3
)
SELECT r.n, coalesce(r.lo, 0)::bigint, coalesce(r.hi, 0)::bigint, f.prev_hash, l.hash
FROM r
LEFT JOIN audit f ON f.org_id = $1 AND f.id = r.lo
LEFT JOIN audit l ON l.org_id = $1 AND l.id = r.hi
)sql"};

// The distinct values the instance's audit anchors hold under the key.
inline constexpr Many<std::string, ListAuditAnchorValuesParams> ListAuditAnchorValues{
    R"sql(-- name: ListAuditAnchorValues :many
SELECT DISTINCT detail ->> $1
FROM audit
WHERE org_id IS NULL AND verb = 'audit.anchor' AND ts >= $2 AND ts < $3
  AND detail ->> $1 IS NOT NULL
)sql"};

// The "at" of the "12m" late purge of the org's latest deleted deletion
// that has one; no rows when the chain was never dropped.
inline constexpr One<std::string, std::string> GetAuditDroppedAt{
    R"sql(-- name: GetAuditDroppedAt :one
SELECT coalesce(late_purges -> '12m' ->> 'at', '')
FROM org_deletions
WHERE org_id = $1 AND state = 'deleted' AND late_purges -> '12m' IS NOT NULL
ORDER BY started_at DESC
LIMIT 1
)sql"};

}  // namespace korvel::store::db
