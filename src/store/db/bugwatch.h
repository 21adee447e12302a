// The bug watch query file: the watch's cursor over filed reports, its
// duplicate candidates and marks, the release of held reports, the needs-person
// backlog, the instance's daily cap on model calls and the status view. Each
// statement is one constant descriptor, run with Do() of store/db/statement.h;
// nothing else is kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/db/bug_status_codec.h"
#include "store/db/params.h"
#include "store/db/statement.h"
#include "store/value.h"

namespace korvel::store::db {

struct GetBugReleasableRow {
  BugStatus status{};
  std::string watch_state;
  std::optional<std::string> watch_reason;
  std::optional<std::string> last_error;
  bool needs_person = false;
  bool operator==(const GetBugReleasableRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetBugReleasableRow, (),
                      (status, watch_state, watch_reason, last_error, needs_person))

struct ListBugWatchCandidatesParams {
  std::string org_id;
  std::string id;  // the report being watched
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListBugWatchCandidatesParams, (), (org_id, id, limit))

struct ListBugWatchCandidatesRow {
  std::string id;
  std::optional<std::string> title;
  bool operator==(const ListBugWatchCandidatesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListBugWatchCandidatesRow, (), (id, title))

struct ListBugWatchDaysRow {
  Date day;
  int32_t calls = 0;
  bool operator==(const ListBugWatchDaysRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListBugWatchDaysRow, (), (day, calls))

struct ListBugWatchStatusParams {
  std::string org_id;
  Time created_at{};  // the first moment of the view
};
BOOST_DESCRIBE_STRUCT(ListBugWatchStatusParams, (), (org_id, created_at))

// Absent values read as empty text.
struct ListBugWatchStatusRow {
  std::string id;
  Time created_at{};
  std::string status;
  std::string watch_state;
  std::string watch_reason;
  std::string last_error;
  int32_t filing_attempts = 0;
  bool needs_person = false;
  std::string dup_of;
  std::string fixed_in;
  bool issue = false;     // an issue number is stored
  bool edited = false;    // a foreign edit was seen
  std::string prefilter;  // JSON text of the submit's pre-filter hits, "[]" for none
  bool operator==(const ListBugWatchStatusRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListBugWatchStatusRow, (),
                      (id, created_at, status, watch_state, watch_reason, last_error,
                       filing_attempts, needs_person, dup_of, fixed_in, issue, edited, prefilter))

struct ListBugsToWatchRow {
  std::string id;
  std::optional<int32_t> issue_number;
  bool edited = false;
  bool needs_person = false;
  bool operator==(const ListBugsToWatchRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListBugsToWatchRow, (), (id, issue_number, edited, needs_person))

struct MarkBugWatchedParams {
  std::string org_id;
  std::string id;
  std::string watch_state;  // "cased", "needs_person" or "dropped_edited"
  std::optional<std::string> watch_reason;
  std::optional<std::string> dup_of;
};
BOOST_DESCRIBE_STRUCT(MarkBugWatchedParams, (), (org_id, id, watch_state, watch_reason, dup_of))

struct ReleaseBugWatchParams {
  std::string org_id;
  std::string id;
  std::optional<std::string> watch_reason;  // the reason the releaser read
};
BOOST_DESCRIBE_STRUCT(ReleaseBugWatchParams, (), (org_id, id, watch_reason))

struct TakeBugWatchCallParams {
  Date day;         // the watch's calendar day
  int32_t cap = 0;  // the daily cap
};
BOOST_DESCRIBE_STRUCT(TakeBugWatchCallParams, (), (day, cap))

inline constexpr One<int32_t, std::string> CountBugsNeedingPerson{
    R"sql(-- name: CountBugsNeedingPerson :one
SELECT count(*)::int
FROM bug_reports
WHERE org_id = $1
  AND ((status = 'filed' AND watch_state = 'needs_person')
       OR (status = 'queued' AND last_error IN ('scan_refused', 'unfileable')))
)sql"};

inline constexpr One<GetBugReleasableRow, OrgAndId> GetBugReleasable{
    R"sql(-- name: GetBugReleasable :one
SELECT status, watch_state, watch_reason, last_error, needs_person
FROM bug_reports
WHERE org_id = $1 AND id = $2
)sql"};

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

// Both return 0 when the report has left the state (or reason) they name.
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

// Only the reason the releaser read, only a releasable one, and never while
// the intake's pre-filter holds the report for a person.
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

// 1 when a call was taken, 0 when the cap is not positive or reached.
// One atomic upsert: concurrent callers never take more calls than the cap.
inline constexpr ExecRows<TakeBugWatchCallParams> TakeBugWatchCall{
    R"sql(-- name: TakeBugWatchCall :execrows
INSERT INTO bug_watch_days (day, calls)
SELECT $1::date, 1
WHERE $2::integer > 0
ON CONFLICT (day) DO UPDATE
SET calls = bug_watch_days.calls + 1
WHERE bug_watch_days.calls < $2::integer
)sql"};

}  // namespace korvel::store::db
