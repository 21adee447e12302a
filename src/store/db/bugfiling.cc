#include "store/db/bugfiling.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// A compare-and-set on filing_attempts: of two runners that read the same
// report, only one takes the attempt.
constexpr std::string_view kClaimBugFiling = R"sql(-- name: ClaimBugFiling :execrows
UPDATE bug_reports
SET filing_attempts = filing_attempts + 1,
    next_attempt_at = $3,
    last_error = 'in_flight'
WHERE org_id = $1
  AND id = $2
  AND status = 'queued'
  AND report IS NOT NULL
  AND filing_attempts = $4
)sql";

constexpr std::string_view kCountBugReporters = R"sql(-- name: CountBugReporters :one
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
)sql";

constexpr std::string_view kFailBugFiling = R"sql(-- name: FailBugFiling :exec
UPDATE bug_reports
SET last_error = $3,
    next_attempt_at = $4
WHERE org_id = $1 AND id = $2 AND status = 'queued'
)sql";

constexpr std::string_view kFindBugDupTarget = R"sql(-- name: FindBugDupTarget :one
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
)sql";

constexpr std::string_view kListBugXorg = R"sql(-- name: ListBugXorg :many
SELECT id, xorg_fingerprint::text, xorg_count
FROM bug_reports
WHERE org_id = $1
  AND status NOT IN ('withdrawn', 'removed')
  AND xorg_fingerprint IS NOT NULL
)sql";

constexpr std::string_view kListBugsToEditCheck = R"sql(-- name: ListBugsToEditCheck :many
SELECT id, issue_number
FROM bug_reports
WHERE org_id = $1
  AND issue_number IS NOT NULL
  AND dup_of IS NULL
  AND foreign_edit_at IS NULL
  AND status IN ('filed', 'triaged', 'in_fix', 'fixed_beta', 'fixed')
ORDER BY created_at, id
)sql";

// Reports refused for a person ("scan_refused", "unfileable") are never due.
constexpr std::string_view kListBugsToFile = R"sql(-- name: ListBugsToFile :many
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
)sql";

constexpr std::string_view kListBugsWithdrawnInFlight =
    R"sql(-- name: ListBugsWithdrawnInFlight :many
SELECT id, created_at
FROM bug_reports
WHERE org_id = $1
  AND status = 'withdrawn'
  AND issue_number IS NULL
  AND last_error IN ('in_flight', 'unknown_outcome')
ORDER BY created_at, id
)sql";

constexpr std::string_view kMarkBugFolded = R"sql(-- name: MarkBugFolded :execrows
UPDATE bug_reports
SET status = 'filed',
    dup_of = $3,
    report = NULL,
    last_error = NULL,
    next_attempt_at = NULL
WHERE org_id = $1 AND id = $2 AND status = 'queued'
)sql";

constexpr std::string_view kMarkBugForeignEdit = R"sql(-- name: MarkBugForeignEdit :execrows
UPDATE bug_reports
SET foreign_edit_at = $3
WHERE org_id = $1 AND id = $2 AND foreign_edit_at IS NULL
)sql";

constexpr std::string_view kRefuseBugFiling = R"sql(-- name: RefuseBugFiling :exec
UPDATE bug_reports
SET last_error = $3,
    needs_person = true,
    next_attempt_at = NULL
WHERE org_id = $1 AND id = $2 AND status = 'queued'
)sql";

// An unchanged count writes nothing, so the row's update time stays.
constexpr std::string_view kSetBugXorgCount = R"sql(-- name: SetBugXorgCount :exec
UPDATE bug_reports
SET xorg_count = $3
WHERE org_id = $1 AND id = $2 AND xorg_count <> $3
)sql";

constexpr std::string_view kSettleBugWithdrawn = R"sql(-- name: SettleBugWithdrawn :execrows
UPDATE bug_reports
SET issue_number = CASE WHEN $3::integer > 0 THEN $3::integer ELSE issue_number END,
    last_error = NULL
WHERE org_id = $1 AND id = $2 AND status = 'withdrawn'
)sql";

}  // namespace

Result<int64_t> BugfilingQueries::ClaimBugFiling(const Context& ctx,
                                                 const ClaimBugFilingParams& arg) {
  return ExecRows(ctx, db(), kClaimBugFiling, ParamsOf(arg));
}
Result<int32_t> BugfilingQueries::CountBugReporters(const Context& ctx,
                                                    const CountBugReportersParams& arg) {
  return QueryOne<int32_t>(ctx, db(), kCountBugReporters, ParamsOf(arg));
}
Status BugfilingQueries::FailBugFiling(const Context& ctx, const FailBugFilingParams& arg) {
  return ExecOnly(ctx, db(), kFailBugFiling, ParamsOf(arg));
}
Result<FindBugDupTargetRow> BugfilingQueries::FindBugDupTarget(const Context& ctx,
                                                               const FindBugDupTargetParams& arg) {
  return QueryOne<FindBugDupTargetRow>(ctx, db(), kFindBugDupTarget, ParamsOf(arg));
}
Result<std::vector<ListBugXorgRow>> BugfilingQueries::ListBugXorg(const Context& ctx,
                                                                  const std::string& org_id) {
  return QueryMany<ListBugXorgRow>(ctx, db(), kListBugXorg, Args(org_id));
}
Result<std::vector<ListBugsToEditCheckRow>> BugfilingQueries::ListBugsToEditCheck(
    const Context& ctx, const std::string& org_id) {
  return QueryMany<ListBugsToEditCheckRow>(ctx, db(), kListBugsToEditCheck, Args(org_id));
}
Result<std::vector<ListBugsToFileRow>> BugfilingQueries::ListBugsToFile(
    const Context& ctx, const ListBugsToFileParams& arg) {
  return QueryMany<ListBugsToFileRow>(ctx, db(), kListBugsToFile, ParamsOf(arg));
}
Result<std::vector<ListBugsWithdrawnInFlightRow>> BugfilingQueries::ListBugsWithdrawnInFlight(
    const Context& ctx, const std::string& org_id) {
  return QueryMany<ListBugsWithdrawnInFlightRow>(ctx, db(), kListBugsWithdrawnInFlight,
                                                 Args(org_id));
}
Result<int64_t> BugfilingQueries::MarkBugFolded(const Context& ctx,
                                                const MarkBugFoldedParams& arg) {
  return ExecRows(ctx, db(), kMarkBugFolded, ParamsOf(arg));
}
Result<int64_t> BugfilingQueries::MarkBugForeignEdit(const Context& ctx,
                                                     const MarkBugForeignEditParams& arg) {
  return ExecRows(ctx, db(), kMarkBugForeignEdit, ParamsOf(arg));
}
Status BugfilingQueries::RefuseBugFiling(const Context& ctx, const RefuseBugFilingParams& arg) {
  return ExecOnly(ctx, db(), kRefuseBugFiling, ParamsOf(arg));
}
Status BugfilingQueries::SetBugXorgCount(const Context& ctx, const SetBugXorgCountParams& arg) {
  return ExecOnly(ctx, db(), kSetBugXorgCount, ParamsOf(arg));
}
Result<int64_t> BugfilingQueries::SettleBugWithdrawn(const Context& ctx,
                                                     const SettleBugWithdrawnParams& arg) {
  return ExecRows(ctx, db(), kSettleBugWithdrawn, ParamsOf(arg));
}

const std::vector<NamedStatement>& BugfilingQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"ClaimBugFiling", kClaimBugFiling},
      {"CountBugReporters", kCountBugReporters},
      {"FailBugFiling", kFailBugFiling},
      {"FindBugDupTarget", kFindBugDupTarget},
      {"ListBugXorg", kListBugXorg},
      {"ListBugsToEditCheck", kListBugsToEditCheck},
      {"ListBugsToFile", kListBugsToFile},
      {"ListBugsWithdrawnInFlight", kListBugsWithdrawnInFlight},
      {"MarkBugFolded", kMarkBugFolded},
      {"MarkBugForeignEdit", kMarkBugForeignEdit},
      {"RefuseBugFiling", kRefuseBugFiling},
      {"SetBugXorgCount", kSetBugXorgCount},
      {"SettleBugWithdrawn", kSettleBugWithdrawn},
  };
  return all;
}

}  // namespace korvel::store::db
