// The statement texts of store/db/bugfiling.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/bugfiling.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Couples each SQL text on bug_reports with its parameter and row types, and each one is limited
// to a single org by $1. A queued report is read by ListBugsToFile, and the filing_attempts value
// read there must come back as $4 of ClaimBugFiling, so of two claims with the same count only one
// updates the row. The claim leaves 'in_flight' until a later statement replaces or clears it. A
// report withdrawn in that state goes through ListBugsWithdrawnInFlight and SettleBugWithdrawn
// instead.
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

// UNION ALL adds the reporter in $3 to the stored ones before DISTINCT, so an unknown target still
// gives 1 and a reporter already in the group is not counted twice.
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

// A NULL fingerprint equals nothing and so finds no row. Requiring dup_of to be NULL keeps
// duplicates one level deep, and id breaks ties in created_at.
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

// With a NULL $2 the time comparison is never true, leaving only rows without next_attempt_at. The
// explicit last_error IS NULL is needed because NULL NOT IN (...) is not true. An 'in_flight' row
// returns once its time has passed, so an abandoned claim is retried.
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

inline constexpr Many<ListBugsWithdrawnInFlightRow, OrgID> ListBugsWithdrawnInFlight{
    R"sql(-- name: ListBugsWithdrawnInFlight :many
SELECT id, created_at
FROM bug_reports
WHERE org_id = $1
  AND status = 'withdrawn'
  AND issue_number IS NULL
  AND last_error IN ('in_flight', 'unknown_outcome')
ORDER BY created_at, id
)sql"};

// issue_number stays untouched, since the issue belongs to the report named in dup_of.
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

// A NULL next_attempt_at counts as due, so only last_error keeps the row off ListBugsToFile; it
// must be one of the two values excluded there.
inline constexpr Exec<RefuseBugFilingParams> RefuseBugFiling{R"sql(-- name: RefuseBugFiling :exec
UPDATE bug_reports
SET last_error = $3,
    needs_person = true,
    next_attempt_at = NULL
WHERE org_id = $1 AND id = $2 AND status = 'queued'
)sql"};

// The <> test skips the write when the count is unchanged.
inline constexpr Exec<SetBugXorgCountParams> SetBugXorgCount{R"sql(-- name: SetBugXorgCount :exec
UPDATE bug_reports
SET xorg_count = $3
WHERE org_id = $1 AND id = $2 AND xorg_count <> $3
)sql"};

// Zero or a negative $3 keeps the stored issue number, while last_error is cleared either way,
// which takes the row off ListBugsWithdrawnInFlight.
inline constexpr ExecRows<SettleBugWithdrawnParams> SettleBugWithdrawn{
    R"sql(-- name: SettleBugWithdrawn :execrows
UPDATE bug_reports
SET issue_number = CASE WHEN $3::integer > 0 THEN $3::integer ELSE issue_number END,
    last_error = NULL
WHERE org_id = $1 AND id = $2 AND status = 'withdrawn'
)sql"};

}  // namespace korvel::store::db::sql
