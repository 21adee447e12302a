#include "store/db/bugs.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// One atomic upsert: concurrent submits never push a day past the cap.
constexpr std::string_view kAcceptBugIntake = R"sql(-- name: AcceptBugIntake :execrows
INSERT INTO bug_intake_days (day, accepted)
SELECT $1::date, 1
WHERE $2::integer > 0
ON CONFLICT (day) DO UPDATE
SET accepted = bug_intake_days.accepted + 1
WHERE bug_intake_days.accepted < $2::integer
)sql";

constexpr std::string_view kCountActorAuditSince = R"sql(-- name: CountActorAuditSince :one
SELECT count(*)
FROM audit
WHERE org_id = $1 AND actor = $2 AND verb = $3 AND ts >= $4
)sql";

constexpr std::string_view kCountBugDups = R"sql(-- name: CountBugDups :one
SELECT count(*)
FROM bug_reports
WHERE org_id = $1 AND dup_of = $2
)sql";

constexpr std::string_view kCountBugReportsSince = R"sql(-- name: CountBugReportsSince :one
SELECT count(*)
FROM bug_reports
WHERE org_id = $1 AND created_at >= $2
)sql";

constexpr std::string_view kFindBugByFingerprint = R"sql(-- name: FindBugByFingerprint :one
SELECT id
FROM bug_reports
WHERE org_id = $1
  AND fingerprint = $2
  AND id <> $3
  AND status NOT IN ('withdrawn', 'removed')
ORDER BY created_at, id
LIMIT 1
)sql";

constexpr std::string_view kGetBugReport = R"sql(-- name: GetBugReport :one
SELECT org_id, id, reporter, device_id, title, report, needs_person, status, fingerprint,
       issue_number, dup_of, fixed_in, closed_at, removed_at, created_at, updated_at
FROM bug_reports
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kInsertBugReport = R"sql(-- name: InsertBugReport :exec
INSERT INTO bug_reports
  (org_id, id, reporter, device_id, title, report, needs_person, fingerprint, xorg_fingerprint)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
)sql";

constexpr std::string_view kListBugIntakeDays = R"sql(-- name: ListBugIntakeDays :many
SELECT day, accepted
FROM bug_intake_days
WHERE day >= $1::date
ORDER BY day
)sql";

constexpr std::string_view kListBugReports = R"sql(-- name: ListBugReports :many
SELECT r.id, r.reporter, r.status, r.title, r.created_at, r.fixed_in, r.dup_of,
       (SELECT count(*) FROM bug_reports d WHERE d.org_id = r.org_id AND d.dup_of = r.id)
         AS dup_count_org
FROM bug_reports r
WHERE r.org_id = $1
  AND r.status <> 'removed'
  AND ($2::text = '' OR r.reporter = $2::text)
ORDER BY r.created_at DESC, r.id DESC
LIMIT $3
)sql";

constexpr std::string_view kMarkBugFiled = R"sql(-- name: MarkBugFiled :execrows
UPDATE bug_reports
SET status = 'filed',
    issue_number = $3,
    report = NULL,
    last_error = NULL,
    next_attempt_at = NULL
WHERE org_id = $1 AND id = $2 AND status = 'queued'
)sql";

// closed_at keeps the time the report first became "fixed".
constexpr std::string_view kMarkBugFixed = R"sql(-- name: MarkBugFixed :execrows
UPDATE bug_reports
SET status = $3,
    fixed_in = $4,
    closed_at = CASE WHEN $3 = 'fixed' THEN coalesce(closed_at, now()) ELSE closed_at END
WHERE org_id = $1 AND id = $2 AND status IN ('filed', 'triaged', 'in_fix', 'fixed_beta')
)sql";

constexpr std::string_view kMarkBugRemoved = R"sql(-- name: MarkBugRemoved :execrows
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
)sql";

constexpr std::string_view kWithdrawBugReport = R"sql(-- name: WithdrawBugReport :execrows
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
)sql";

}  // namespace

Result<int64_t> BugsQueries::AcceptBugIntake(const Context& ctx, const AcceptBugIntakeParams& arg) {
  return ExecRows(ctx, db(), kAcceptBugIntake, ParamsOf(arg));
}
Result<int64_t> BugsQueries::CountActorAuditSince(const Context& ctx,
                                                  const CountActorAuditSinceParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kCountActorAuditSince, ParamsOf(arg));
}
Result<int64_t> BugsQueries::CountBugDups(const Context& ctx, const CountBugDupsParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kCountBugDups, ParamsOf(arg));
}
Result<int64_t> BugsQueries::CountBugReportsSince(const Context& ctx,
                                                  const CountBugReportsSinceParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kCountBugReportsSince, ParamsOf(arg));
}
Result<std::string> BugsQueries::FindBugByFingerprint(const Context& ctx,
                                                      const FindBugByFingerprintParams& arg) {
  return QueryOne<std::string>(ctx, db(), kFindBugByFingerprint, ParamsOf(arg));
}
Result<GetBugReportRow> BugsQueries::GetBugReport(const Context& ctx,
                                                  const GetBugReportParams& arg) {
  return QueryOne<GetBugReportRow>(ctx, db(), kGetBugReport, ParamsOf(arg));
}
Status BugsQueries::InsertBugReport(const Context& ctx, const InsertBugReportParams& arg) {
  return ExecOnly(ctx, db(), kInsertBugReport, ParamsOf(arg));
}
Result<std::vector<ListBugIntakeDaysRow>> BugsQueries::ListBugIntakeDays(const Context& ctx,
                                                                         const Date& first_day) {
  return QueryMany<ListBugIntakeDaysRow>(ctx, db(), kListBugIntakeDays, Args(first_day));
}
Result<std::vector<ListBugReportsRow>> BugsQueries::ListBugReports(
    const Context& ctx, const ListBugReportsParams& arg) {
  return QueryMany<ListBugReportsRow>(ctx, db(), kListBugReports, ParamsOf(arg));
}
Result<int64_t> BugsQueries::MarkBugFiled(const Context& ctx, const MarkBugFiledParams& arg) {
  return ExecRows(ctx, db(), kMarkBugFiled, ParamsOf(arg));
}
Result<int64_t> BugsQueries::MarkBugFixed(const Context& ctx, const MarkBugFixedParams& arg) {
  return ExecRows(ctx, db(), kMarkBugFixed, ParamsOf(arg));
}
Result<int64_t> BugsQueries::MarkBugRemoved(const Context& ctx, const MarkBugRemovedParams& arg) {
  return ExecRows(ctx, db(), kMarkBugRemoved, ParamsOf(arg));
}
Result<int64_t> BugsQueries::WithdrawBugReport(const Context& ctx,
                                               const WithdrawBugReportParams& arg) {
  return ExecRows(ctx, db(), kWithdrawBugReport, ParamsOf(arg));
}

const std::vector<NamedStatement>& BugsQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"AcceptBugIntake", kAcceptBugIntake},
      {"CountActorAuditSince", kCountActorAuditSince},
      {"CountBugDups", kCountBugDups},
      {"CountBugReportsSince", kCountBugReportsSince},
      {"FindBugByFingerprint", kFindBugByFingerprint},
      {"GetBugReport", kGetBugReport},
      {"InsertBugReport", kInsertBugReport},
      {"ListBugIntakeDays", kListBugIntakeDays},
      {"ListBugReports", kListBugReports},
      {"MarkBugFiled", kMarkBugFiled},
      {"MarkBugFixed", kMarkBugFixed},
      {"MarkBugRemoved", kMarkBugRemoved},
      {"WithdrawBugReport", kWithdrawBugReport},
  };
  return all;
}

}  // namespace korvel::store::db
