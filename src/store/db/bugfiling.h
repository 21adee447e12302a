// The bug filing query file: the filing job's claims, outcomes and refusals on
// queued reports, its duplicate targets and cross-org counts, and the edit
// check's marks on filed issues. Each statement is one constant descriptor, run
// with Do() of store/db/statement.h; nothing else is kept, so thread-safety is
// the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct ClaimBugFilingParams {
  std::string org_id;
  std::string id;
  std::optional<Time> next_attempt_at;
  int32_t filing_attempts = 0;  // the count as read; the claim fails when it moved
};
BOOST_DESCRIBE_STRUCT(ClaimBugFilingParams, (), (org_id, id, next_attempt_at, filing_attempts))

struct CountBugReportersParams {
  std::string org_id;
  std::string id;       // the duplicate target
  std::string column3;  // the new report's reporter
};
BOOST_DESCRIBE_STRUCT(CountBugReportersParams, (), (org_id, id, column3))

struct FailBugFilingParams {
  std::string org_id;
  std::string id;
  std::optional<std::string> last_error;
  std::optional<Time> next_attempt_at;
};
BOOST_DESCRIBE_STRUCT(FailBugFilingParams, (), (org_id, id, last_error, next_attempt_at))

struct FindBugDupTargetParams {
  std::string org_id;
  std::optional<std::string> fingerprint;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(FindBugDupTargetParams, (), (org_id, fingerprint, id))

struct FindBugDupTargetRow {
  std::string id;
  std::optional<int32_t> issue_number;
  bool operator==(const FindBugDupTargetRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(FindBugDupTargetRow, (), (id, issue_number))

struct ListBugXorgRow {
  std::string id;
  std::string xorg_fingerprint;
  int32_t xorg_count = 0;
  bool operator==(const ListBugXorgRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListBugXorgRow, (), (id, xorg_fingerprint, xorg_count))

struct ListBugsToEditCheckRow {
  std::string id;
  std::optional<int32_t> issue_number;
  bool operator==(const ListBugsToEditCheckRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListBugsToEditCheckRow, (), (id, issue_number))

struct ListBugsToFileParams {
  std::string org_id;
  std::optional<Time> next_attempt_at;  // now
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListBugsToFileParams, (), (org_id, next_attempt_at, limit))

struct ListBugsToFileRow {
  std::string id;
  std::string reporter;
  json::RawJson report;
  std::string fingerprint;
  bool needs_person = false;
  int32_t filing_attempts = 0;
  std::optional<std::string> last_error;
  Time created_at{};
  bool operator==(const ListBugsToFileRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListBugsToFileRow, (),
                      (id, reporter, report, fingerprint, needs_person, filing_attempts, last_error,
                       created_at))

struct ListBugsWithdrawnInFlightRow {
  std::string id;
  Time created_at{};
  bool operator==(const ListBugsWithdrawnInFlightRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListBugsWithdrawnInFlightRow, (), (id, created_at))

struct MarkBugFoldedParams {
  std::string org_id;
  std::string id;
  std::optional<std::string> dup_of;
};
BOOST_DESCRIBE_STRUCT(MarkBugFoldedParams, (), (org_id, id, dup_of))

struct MarkBugForeignEditParams {
  std::string org_id;
  std::string id;
  std::optional<Time> foreign_edit_at;
};
BOOST_DESCRIBE_STRUCT(MarkBugForeignEditParams, (), (org_id, id, foreign_edit_at))

struct RefuseBugFilingParams {
  std::string org_id;
  std::string id;
  std::optional<std::string> last_error;  // "unfileable" or "scan_refused"
};
BOOST_DESCRIBE_STRUCT(RefuseBugFilingParams, (), (org_id, id, last_error))

struct SetBugXorgCountParams {
  std::string org_id;
  std::string id;
  int32_t xorg_count = 0;
};
BOOST_DESCRIBE_STRUCT(SetBugXorgCountParams, (), (org_id, id, xorg_count))

struct SettleBugWithdrawnParams {
  std::string org_id;
  std::string id;
  int32_t column3 = 0;  // the issue number found, or 0
};
BOOST_DESCRIBE_STRUCT(SettleBugWithdrawnParams, (), (org_id, id, column3))

// 1 when this caller holds the attempt, 0 when another claimed it first.
// A compare-and-set on filing_attempts: of two runners that read the same
// report, only one takes the attempt.
inline constexpr ExecRows<ClaimBugFilingParams> ClaimBugFiling{
    R"sql(-- name: ClaimBugFiling :execrows
UPDATE bug_reports
SET filing_attempts = filing_attempts + 1,
    next_attempt_at = $3,
    last_error = 'in_flight'
WHERE org_id = $1
  AND id = $2
  AND status = 'queued'
  AND report IS NOT NULL
  AND filing_attempts = $4
)sql"};

inline constexpr One<int32_t, CountBugReportersParams> CountBugReporters{
    R"sql(-- name: CountBugReporters :one
SELECT count(DISTINCT reporter)::integer
FROM (
  SELECT reporter
  FROM bug_reports
  WHERE org_id = $1
    AND (id = $2 OR dup_of = $2)
    AND status NOT IN ('withdrawn', 'removed')
  UNION ALL
  SELECT $3::text
) AS reporters
)sql"};

inline constexpr Exec<FailBugFilingParams> FailBugFiling{R"sql(-- name: FailBugFiling :exec
UPDATE bug_reports
SET last_error = $3,
    next_attempt_at = $4
WHERE org_id = $1 AND id = $2 AND status = 'queued'
)sql"};

// kErrNoRows when the org has no filed report to fold into.
inline constexpr One<FindBugDupTargetRow, FindBugDupTargetParams> FindBugDupTarget{
    R"sql(-- name: FindBugDupTarget :one
SELECT id, issue_number
FROM bug_reports
WHERE org_id = $1
  AND fingerprint = $2
  AND id <> $3
  AND dup_of IS NULL
  AND issue_number IS NOT NULL
  AND status IN ('filed', 'triaged', 'in_fix', 'fixed_beta')
ORDER BY created_at, id
LIMIT 1
)sql"};

// In no set order.
inline constexpr Many<ListBugXorgRow, std::string> ListBugXorg{R"sql(-- name: ListBugXorg :many
SELECT id, xorg_fingerprint::text, xorg_count
FROM bug_reports
WHERE org_id = $1
  AND status NOT IN ('withdrawn', 'removed')
  AND xorg_fingerprint IS NOT NULL
)sql"};

inline constexpr Many<ListBugsToEditCheckRow, std::string> ListBugsToEditCheck{
    R"sql(-- name: ListBugsToEditCheck :many
SELECT id, issue_number
FROM bug_reports
WHERE org_id = $1
  AND issue_number IS NOT NULL
  AND dup_of IS NULL
  AND foreign_edit_at IS NULL
  AND status IN ('filed', 'triaged', 'in_fix', 'fixed_beta', 'fixed')
ORDER BY created_at, id
)sql"};

// Reports refused for a person ("scan_refused", "unfileable") are never due.
inline constexpr Many<ListBugsToFileRow, ListBugsToFileParams> ListBugsToFile{
    R"sql(-- name: ListBugsToFile :many
SELECT id, reporter::text, report, fingerprint::text, needs_person, filing_attempts, last_error,
       created_at
FROM bug_reports
WHERE org_id = $1
  AND status = 'queued'
  AND report IS NOT NULL
  AND (next_attempt_at IS NULL OR next_attempt_at <= $2)
  AND (last_error IS NULL OR last_error NOT IN ('scan_refused', 'unfileable'))
ORDER BY created_at, id
LIMIT $3
)sql"};

inline constexpr Many<ListBugsWithdrawnInFlightRow, std::string> ListBugsWithdrawnInFlight{
    R"sql(-- name: ListBugsWithdrawnInFlight :many
SELECT id, created_at
FROM bug_reports
WHERE org_id = $1
  AND status = 'withdrawn'
  AND issue_number IS NULL
  AND last_error IN ('in_flight', 'unknown_outcome')
ORDER BY created_at, id
)sql"};

inline constexpr ExecRows<MarkBugFoldedParams> MarkBugFolded{R"sql(-- name: MarkBugFolded :execrows
UPDATE bug_reports
SET status = 'filed',
    dup_of = $3,
    report = NULL,
    last_error = NULL,
    next_attempt_at = NULL
WHERE org_id = $1 AND id = $2 AND status = 'queued'
)sql"};

inline constexpr ExecRows<MarkBugForeignEditParams> MarkBugForeignEdit{
    R"sql(-- name: MarkBugForeignEdit :execrows
UPDATE bug_reports
SET foreign_edit_at = $3
WHERE org_id = $1 AND id = $2 AND foreign_edit_at IS NULL
)sql"};

inline constexpr Exec<RefuseBugFilingParams> RefuseBugFiling{R"sql(-- name: RefuseBugFiling :exec
UPDATE bug_reports
SET last_error = $3,
    needs_person = true,
    next_attempt_at = NULL
WHERE org_id = $1 AND id = $2 AND status = 'queued'
)sql"};

// An unchanged count writes nothing, so the row's update time stays.
inline constexpr Exec<SetBugXorgCountParams> SetBugXorgCount{R"sql(-- name: SetBugXorgCount :exec
UPDATE bug_reports
SET xorg_count = $3
WHERE org_id = $1 AND id = $2 AND xorg_count <> $3
)sql"};

inline constexpr ExecRows<SettleBugWithdrawnParams> SettleBugWithdrawn{
    R"sql(-- name: SettleBugWithdrawn :execrows
UPDATE bug_reports
SET issue_number = CASE WHEN $3::integer > 0 THEN $3::integer ELSE issue_number END,
    last_error = NULL
WHERE org_id = $1 AND id = $2 AND status = 'withdrawn'
)sql"};

}  // namespace korvel::store::db
