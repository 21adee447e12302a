// The core's audit and generation statements beside audit.h's: the chain head
// and the detail normalised in one round trip, the generation notice, the span
// of a time range, the anchors' checkpoints and the dropped-chain mark of a
// deleted org. Each statement is one typed function, written at build time from
// its text in store/db/audit_chain_sql.h; nothing else is kept, so
// thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct AuditHeadAndDetailParams {
  EmptyIfNone<OrgID> org_id;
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
  OrgID org_id;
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
Result<AuditHeadAndDetailRow> AuditHeadAndDetail(const Context& ctx, DBTX& db,
                                                 const AuditHeadAndDetailParams& args);

// Delivered only when the transaction commits; identical notices of one
// transaction are folded into one. pg_notify gives no value, so the
// statement answers the number of notices queued (1).
Result<int64_t> NotifyGeneration(const Context& ctx, DBTX& db, const EmptyIfNone<OrgID>& args);

Result<AuditSpanRow> AuditSpanOf(const Context& ctx, DBTX& db, const AuditSpanParams& args);

// The distinct values the instance's audit anchors hold under the key.
Result<std::vector<std::string>> ListAuditAnchorValues(const Context& ctx, DBTX& db,
                                                       const ListAuditAnchorValuesParams& args);

// The "at" of the "12m" late purge of the org's latest deleted deletion
// that has one; no rows when the chain was never dropped.
Result<std::string> GetAuditDroppedAt(const Context& ctx, DBTX& db, const std::string& args);

}  // namespace korvel::store::db
