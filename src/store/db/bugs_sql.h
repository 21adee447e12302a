// The statement texts of store/db/bugs.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/bugs.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Holds each statement as a constant whose template arguments name the parameters it binds and,
// for reads, the row it returns. Every statement but the two on the daily intake counter is
// limited to one org by $1. The updates carry their allowed source states in WHERE, so a refused
// change is zero rows, not an error. The intake counter inserts 1 for a new day and then adds one
// while below the cap: with cap 2, three calls change 1, 1 and 0 rows.
inline constexpr ExecRows<AcceptBugIntakeParams> AcceptBugIntake{
    R"sql(-- name: AcceptBugIntake :execrows
INSERT INTO bug_intake_days (day, accepted)
SELECT $1::date, 1
WHERE $2::integer > 0
ON CONFLICT (day) DO UPDATE
SET accepted = bug_intake_days.accepted + 1
WHERE bug_intake_days.accepted < $2::integer
)sql"};

inline constexpr One<int64_t, CountActorAuditSinceParams> CountActorAuditSince{
    R"sql(-- name: CountActorAuditSince :one
SELECT count(*)
FROM audit
WHERE org_id = $1 AND actor = $2 AND verb = $3 AND ts >= $4
)sql"};

inline constexpr One<int64_t, CountBugDupsParams> CountBugDups{R"sql(-- name: CountBugDups :one
SELECT count(*)
FROM bug_reports
WHERE org_id = $1 AND dup_of = $2
)sql"};

inline constexpr One<int64_t, CountBugReportsSinceParams> CountBugReportsSince{
    R"sql(-- name: CountBugReportsSince :one
SELECT count(*)
FROM bug_reports
WHERE org_id = $1 AND created_at >= $2
)sql"};

// An absent fingerprint matches no row, because a comparison with NULL is not true. The id breaks
// ties on created_at, so the answer is stable.
inline constexpr One<std::string, FindBugByFingerprintParams> FindBugByFingerprint{
    R"sql(-- name: FindBugByFingerprint :one
SELECT id
FROM bug_reports
WHERE org_id = $1
  AND fingerprint = $2
  AND id <> $3
  AND status NOT IN ('withdrawn', 'removed')
ORDER BY created_at, id
LIMIT 1
)sql"};

inline constexpr One<GetBugReportRow, OrgAndId> GetBugReport{R"sql(-- name: GetBugReport :one
SELECT org_id, id, reporter, device_id, title, report, needs_person, status, fingerprint,
       issue_number, dup_of, fixed_in, closed_at, removed_at, created_at, updated_at
FROM bug_reports
WHERE org_id = $1 AND id = $2
)sql"};

// Columns not named here take the table's defaults; a new report thus starts out as 'queued'.
inline constexpr Exec<InsertBugReportParams> InsertBugReport{R"sql(-- name: InsertBugReport :exec
INSERT INTO bug_reports
  (org_id, id, reporter, device_id, title, report, needs_person, fingerprint, xorg_fingerprint)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
)sql"};

inline constexpr Many<ListBugIntakeDaysRow, Date> ListBugIntakeDays{
    R"sql(-- name: ListBugIntakeDays :many
SELECT day, accepted
FROM bug_intake_days
WHERE day >= $1::date
ORDER BY day
)sql"};

// The subquery counts duplicates of every status, even removed ones that the list leaves out.
// Withdrawn reports have a NULL reporter and so drop out of a list filtered by reporter.
inline constexpr Many<ListBugReportsRow, ListBugReportsParams> ListBugReports{
    R"sql(-- name: ListBugReports :many
SELECT r.id, r.reporter, r.status, r.title, r.created_at, r.fixed_in, r.dup_of,
       (SELECT count(*) FROM bug_reports d WHERE d.org_id = r.org_id AND d.dup_of = r.id)
         AS dup_count_org
FROM bug_reports r
WHERE r.org_id = $1
  AND r.status <> 'removed'
  AND ($2::text = '' OR r.reporter = $2::text)
ORDER BY r.created_at DESC, r.id DESC
LIMIT $3
)sql"};

// Only a queued report matches, so a second filing cannot replace the stored issue number. The
// report body is dropped in the same update.
inline constexpr ExecRows<MarkBugFiledParams> MarkBugFiled{R"sql(-- name: MarkBugFiled :execrows
UPDATE bug_reports
SET status = 'filed',
    issue_number = $3,
    report = NULL,
    last_error = NULL,
    next_attempt_at = NULL
WHERE org_id = $1 AND id = $2 AND status = 'queued'
)sql"};

// 'fixed_beta' is a source state so that a beta fix can later become 'fixed'. coalesce keeps an
// earlier closed_at.
inline constexpr ExecRows<MarkBugFixedParams> MarkBugFixed{R"sql(-- name: MarkBugFixed :execrows
UPDATE bug_reports
SET status = $3,
    fixed_in = $4,
    closed_at = CASE WHEN $3 = 'fixed' THEN coalesce(closed_at, now()) ELSE closed_at END
WHERE org_id = $1 AND id = $2 AND status IN ('filed', 'triaged', 'in_fix', 'fixed_beta')
)sql"};

// Keeps issue_number, dup_of and closed_at, so a removed duplicate still counts for its target. A
// withdrawn report can still be removed.
inline constexpr ExecRows<OrgAndId> MarkBugRemoved{R"sql(-- name: MarkBugRemoved :execrows
UPDATE bug_reports
SET status = 'removed',
    removed_at = now(),
    report = NULL,
    title = NULL,
    reporter = NULL,
    device_id = NULL,
    fingerprint = NULL,
    xorg_fingerprint = NULL,
    needs_person = false
WHERE org_id = $1 AND id = $2 AND status <> 'removed'
)sql"};

// Clearing the fingerprint, besides the status, keeps the row out of later fingerprint searches.
inline constexpr ExecRows<OrgAndId> WithdrawBugReport{R"sql(-- name: WithdrawBugReport :execrows
UPDATE bug_reports
SET status = 'withdrawn',
    report = NULL,
    title = NULL,
    reporter = NULL,
    device_id = NULL,
    fingerprint = NULL,
    xorg_fingerprint = NULL,
    needs_person = false
WHERE org_id = $1 AND id = $2 AND status NOT IN ('withdrawn', 'removed')
)sql"};

}  // namespace korvel::store::db::sql
