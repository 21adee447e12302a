#include "store/db/bugwatch.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

constexpr std::string_view kCountBugsNeedingPerson = R"sql(-- name: CountBugsNeedingPerson :one
SELECT count(*)::int
FROM bug_reports
WHERE org_id = $1
  AND ((status = 'filed' AND watch_state = 'needs_person')
       OR (status = 'queued' AND last_error IN ('scan_refused', 'unfileable')))
)sql";

constexpr std::string_view kGetBugReleasable = R"sql(-- name: GetBugReleasable :one
SELECT status, watch_state, watch_reason, last_error, needs_person
FROM bug_reports
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kListBugWatchCandidates = R"sql(-- name: ListBugWatchCandidates :many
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
)sql";

constexpr std::string_view kListBugWatchDays = R"sql(-- name: ListBugWatchDays :many
SELECT day, calls
FROM bug_watch_days
WHERE day >= $1::date
ORDER BY day
)sql";

constexpr std::string_view kListBugWatchStatus = R"sql(-- name: ListBugWatchStatus :many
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
)sql";

constexpr std::string_view kListBugsNeedingPerson = R"sql(-- name: ListBugsNeedingPerson :many
SELECT id
FROM bug_reports
WHERE org_id = $1
  AND ((status = 'filed' AND watch_state = 'needs_person')
       OR (status = 'queued' AND last_error IN ('scan_refused', 'unfileable')))
ORDER BY created_at, id
LIMIT $2
)sql";

constexpr std::string_view kListBugsToWatch = R"sql(-- name: ListBugsToWatch :many
SELECT id, issue_number, (foreign_edit_at IS NOT NULL) AS edited, needs_person
FROM bug_reports
WHERE org_id = $1
  AND status = 'filed'
  AND watch_state = 'pending'
  AND issue_number IS NOT NULL
ORDER BY created_at, id
LIMIT $2
)sql";

constexpr std::string_view kMarkBugWatched = R"sql(-- name: MarkBugWatched :execrows
UPDATE bug_reports
SET watch_state = $3,
    watch_reason = $4,
    dup_of = $5,
    watched_at = now(),
    status = CASE WHEN $3 = 'cased' THEN 'triaged' ELSE status END
WHERE org_id = $1 AND id = $2 AND status = 'filed' AND watch_state = 'pending'
)sql";

// Only the reason the releaser read, only a releasable one, and never while
// the intake's pre-filter holds the report for a person.
constexpr std::string_view kReleaseBugWatch = R"sql(-- name: ReleaseBugWatch :execrows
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
)sql";

// One atomic upsert: concurrent callers never take more calls than the cap.
constexpr std::string_view kTakeBugWatchCall = R"sql(-- name: TakeBugWatchCall :execrows
INSERT INTO bug_watch_days (day, calls)
SELECT $1::date, 1
WHERE $2::integer > 0
ON CONFLICT (day) DO UPDATE
SET calls = bug_watch_days.calls + 1
WHERE bug_watch_days.calls < $2::integer
)sql";

}  // namespace

Result<int32_t> BugwatchQueries::CountBugsNeedingPerson(const Context& ctx,
                                                        const std::string& org_id) {
  return QueryOne<int32_t>(ctx, db(), kCountBugsNeedingPerson, Args(org_id));
}
Result<GetBugReleasableRow> BugwatchQueries::GetBugReleasable(const Context& ctx,
                                                              const GetBugReleasableParams& arg) {
  return QueryOne<GetBugReleasableRow>(ctx, db(), kGetBugReleasable, ParamsOf(arg));
}
Result<std::vector<ListBugWatchCandidatesRow>> BugwatchQueries::ListBugWatchCandidates(
    const Context& ctx, const ListBugWatchCandidatesParams& arg) {
  return QueryMany<ListBugWatchCandidatesRow>(ctx, db(), kListBugWatchCandidates, ParamsOf(arg));
}
Result<std::vector<ListBugWatchDaysRow>> BugwatchQueries::ListBugWatchDays(const Context& ctx,
                                                                           const Date& first_day) {
  return QueryMany<ListBugWatchDaysRow>(ctx, db(), kListBugWatchDays, Args(first_day));
}
Result<std::vector<ListBugWatchStatusRow>> BugwatchQueries::ListBugWatchStatus(
    const Context& ctx, const ListBugWatchStatusParams& arg) {
  return QueryMany<ListBugWatchStatusRow>(ctx, db(), kListBugWatchStatus, ParamsOf(arg));
}
Result<std::vector<std::string>> BugwatchQueries::ListBugsNeedingPerson(
    const Context& ctx, const ListBugsNeedingPersonParams& arg) {
  return QueryMany<std::string>(ctx, db(), kListBugsNeedingPerson, ParamsOf(arg));
}
Result<std::vector<ListBugsToWatchRow>> BugwatchQueries::ListBugsToWatch(
    const Context& ctx, const ListBugsToWatchParams& arg) {
  return QueryMany<ListBugsToWatchRow>(ctx, db(), kListBugsToWatch, ParamsOf(arg));
}
Result<int64_t> BugwatchQueries::MarkBugWatched(const Context& ctx,
                                                const MarkBugWatchedParams& arg) {
  return ExecRows(ctx, db(), kMarkBugWatched, ParamsOf(arg));
}
Result<int64_t> BugwatchQueries::ReleaseBugWatch(const Context& ctx,
                                                 const ReleaseBugWatchParams& arg) {
  return ExecRows(ctx, db(), kReleaseBugWatch, ParamsOf(arg));
}
Result<int64_t> BugwatchQueries::TakeBugWatchCall(const Context& ctx,
                                                  const TakeBugWatchCallParams& arg) {
  return ExecRows(ctx, db(), kTakeBugWatchCall, ParamsOf(arg));
}

const std::vector<NamedStatement>& BugwatchQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"CountBugsNeedingPerson", kCountBugsNeedingPerson},
      {"GetBugReleasable", kGetBugReleasable},
      {"ListBugWatchCandidates", kListBugWatchCandidates},
      {"ListBugWatchDays", kListBugWatchDays},
      {"ListBugWatchStatus", kListBugWatchStatus},
      {"ListBugsNeedingPerson", kListBugsNeedingPerson},
      {"ListBugsToWatch", kListBugsToWatch},
      {"MarkBugWatched", kMarkBugWatched},
      {"ReleaseBugWatch", kReleaseBugWatch},
      {"TakeBugWatchCall", kTakeBugWatchCall},
  };
  return all;
}

}  // namespace korvel::store::db
