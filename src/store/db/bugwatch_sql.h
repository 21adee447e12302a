// The statement texts of store/db/bugwatch.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/bugwatch.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Moves filed reports through the watch: ListBugsToWatch finds the pending ones, MarkBugWatched
// stores an outcome, and ReleaseBugWatch returns some held ones to pending. Both updates repeat
// their source state in WHERE, so a report that changed after it was read is left alone. The count
// here and ListBugsNeedingPerson share one condition, which must be changed in both.
inline constexpr One<int32_t, std::string> CountBugsNeedingPerson{
    R"sql(-- name: CountBugsNeedingPerson :one
SELECT count(*)::int
FROM bug_reports
WHERE org_id = $1
  AND ((status = 'filed' AND watch_state = 'needs_person')
       OR (status = 'queued' AND last_error IN ('scan_refused', 'unfileable')))
)sql"};

// Reads the columns that ReleaseBugWatch tests again, as they may change between the two
// statements.
inline constexpr One<GetBugReleasableRow, OrgAndId> GetBugReleasable{
    R"sql(-- name: GetBugReleasable :one
SELECT status, watch_state, watch_reason, last_error, needs_person
FROM bug_reports
WHERE org_id = $1 AND id = $2
)sql"};

// Leaves out reports that are duplicates themselves, so a link made from this list does not start
// a chain. For an unknown id the subquery is NULL and no row comes back.
inline constexpr Many<ListBugWatchCandidatesRow, ListBugWatchCandidatesParams>
    ListBugWatchCandidates{R"sql(-- name: ListBugWatchCandidates :many
SELECT r.id, r.title
FROM bug_reports r
WHERE r.org_id = $1
  AND r.id <> $2
  AND r.dup_of IS NULL
  AND r.title IS NOT NULL
  AND r.status IN ('filed', 'triaged', 'in_fix', 'fixed_beta')
  AND r.created_at <= (SELECT s.created_at FROM bug_reports s WHERE s.org_id = $1 AND s.id = $2)
ORDER BY r.created_at DESC, r.id DESC
LIMIT $3
)sql"};

inline constexpr Many<ListBugWatchDaysRow, Date> ListBugWatchDays{
    R"sql(-- name: ListBugWatchDays :many
SELECT day, calls
FROM bug_watch_days
WHERE day >= $1::date
ORDER BY day
)sql"};

// prefilter comes from the first matching audit line; a missing line or key gives '[]'.
inline constexpr Many<ListBugWatchStatusRow, ListBugWatchStatusParams> ListBugWatchStatus{
    R"sql(-- name: ListBugWatchStatus :many
SELECT r.id,
       r.created_at,
       r.status,
       r.watch_state,
       coalesce(r.watch_reason, '')::text AS watch_reason,
       coalesce(r.last_error, '')::text AS last_error,
       r.filing_attempts,
       r.needs_person,
       coalesce(r.dup_of, '')::text AS dup_of,
       coalesce(r.fixed_in, '')::text AS fixed_in,
       (r.issue_number IS NOT NULL) AS issue,
       (r.foreign_edit_at IS NOT NULL) AS edited,
       coalesce((SELECT a.detail->'prefilter'
                 FROM audit a
                 WHERE a.org_id = r.org_id AND a.verb = 'bug submit' AND a.subject = r.id
                 ORDER BY a.id
                 LIMIT 1), '[]'::jsonb)::text AS prefilter
FROM bug_reports r
WHERE r.org_id = $1 AND r.created_at >= $2
ORDER BY r.created_at, r.id
)sql"};

inline constexpr Many<std::string, OrgAndLimit> ListBugsNeedingPerson{
    R"sql(-- name: ListBugsNeedingPerson :many
SELECT id
FROM bug_reports
WHERE org_id = $1
  AND ((status = 'filed' AND watch_state = 'needs_person')
       OR (status = 'queued' AND last_error IN ('scan_refused', 'unfileable')))
ORDER BY created_at, id
LIMIT $2
)sql"};

// Edited reports are returned too, with a flag for the caller to act on. A report stays in the
// list until its status or watch_state changes.
inline constexpr Many<ListBugsToWatchRow, OrgAndLimit> ListBugsToWatch{
    R"sql(-- name: ListBugsToWatch :many
SELECT id, issue_number, (foreign_edit_at IS NOT NULL) AS edited, needs_person
FROM bug_reports
WHERE org_id = $1
  AND status = 'filed'
  AND watch_state = 'pending'
  AND issue_number IS NOT NULL
ORDER BY created_at, id
LIMIT $2
)sql"};

// Only 'cased' moves the report on to 'triaged'; the other outcomes leave it 'filed' but no longer
// pending. dup_of is always overwritten, so an absent value clears it.
inline constexpr ExecRows<MarkBugWatchedParams> MarkBugWatched{
    R"sql(-- name: MarkBugWatched :execrows
UPDATE bug_reports
SET watch_state = $3,
    watch_reason = $4,
    dup_of = $5,
    watched_at = now(),
    status = CASE WHEN $3 = 'cased' THEN 'triaged' ELSE status END
WHERE org_id = $1 AND id = $2 AND status = 'filed' AND watch_state = 'pending'
)sql"};

// An absent or outdated reason matches nothing and returns 0. The reason is cleared on release, so
// repeating the call also returns 0.
inline constexpr ExecRows<ReleaseBugWatchParams> ReleaseBugWatch{
    R"sql(-- name: ReleaseBugWatch :execrows
UPDATE bug_reports
SET watch_state = 'pending',
    watch_reason = NULL,
    watched_at = NULL
WHERE org_id = $1
  AND id = $2
  AND status = 'filed'
  AND watch_state = 'needs_person'
  AND watch_reason = $3
  AND watch_reason IN ('fence', 'refusal', 'truncated', 'invalid_answer')
  AND needs_person = false
)sql"};

// With cap 1, the first call inserts 1; the second meets the existing row, finds 1 < 1 false and
// returns 0.
inline constexpr ExecRows<TakeBugWatchCallParams> TakeBugWatchCall{
    R"sql(-- name: TakeBugWatchCall :execrows
INSERT INTO bug_watch_days (day, calls)
SELECT $1::date, 1
WHERE $2::integer > 0
ON CONFLICT (day) DO UPDATE
SET calls = bug_watch_days.calls + 1
WHERE bug_watch_days.calls < $2::integer
)sql"};

}  // namespace korvel::store::db::sql
