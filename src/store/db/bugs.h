// The bugs query file: an org's bug reports through intake, listing,
// withdrawal, the filed and fixed marks and removal, and the instance's daily
// intake counter. Each statement is one constant descriptor, run with Do() of
// store/db/statement.h; nothing else is kept, so thread-safety is the
// executor's.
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
#include "store/db/bug_status_codec.h"
#include "store/db/params.h"
#include "store/db/statement.h"
#include "store/value.h"

namespace korvel::store::db {

struct AcceptBugIntakeParams {
  Date day;         // the UTC day
  int32_t cap = 0;  // the instance's daily cap
};
BOOST_DESCRIBE_STRUCT(AcceptBugIntakeParams, (), (day, cap))

struct CountActorAuditSinceParams {
  std::optional<std::string> org_id;
  std::string actor;
  std::string verb;
  Time ts{};  // lines stamped at or after it count
};
BOOST_DESCRIBE_STRUCT(CountActorAuditSinceParams, (), (org_id, actor, verb, ts))

struct CountBugDupsParams {
  std::string org_id;
  std::optional<std::string> dup_of;
};
BOOST_DESCRIBE_STRUCT(CountBugDupsParams, (), (org_id, dup_of))

struct CountBugReportsSinceParams {
  std::string org_id;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(CountBugReportsSinceParams, (), (org_id, created_at))

struct FindBugByFingerprintParams {
  std::string org_id;
  std::optional<std::string> fingerprint;
  std::string id;  // the new report, never found itself
};
BOOST_DESCRIBE_STRUCT(FindBugByFingerprintParams, (), (org_id, fingerprint, id))

// The report document is present only while the report is queued, so it
// reads as absent on every later status.
struct GetBugReportRow {
  std::string org_id;
  std::string id;
  std::optional<std::string> reporter;
  std::optional<std::string> device_id;
  std::optional<std::string> title;
  std::optional<json::RawJson> report;
  bool needs_person = false;
  BugStatus status{};
  std::optional<std::string> fingerprint;
  std::optional<int32_t> issue_number;
  std::optional<std::string> dup_of;
  std::optional<std::string> fixed_in;
  std::optional<Time> closed_at;
  std::optional<Time> removed_at;
  Time created_at{};
  Time updated_at{};
  bool operator==(const GetBugReportRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetBugReportRow, (),
                      (org_id, id, reporter, device_id, title, report, needs_person, status,
                       fingerprint, issue_number, dup_of, fixed_in, closed_at, removed_at,
                       created_at, updated_at))

struct InsertBugReportParams {
  std::string org_id;
  std::string id;
  std::optional<std::string> reporter;
  std::optional<std::string> device_id;
  std::optional<std::string> title;
  json::RawJson report;
  bool needs_person = false;
  std::optional<std::string> fingerprint;
  std::optional<std::string> xorg_fingerprint;
};
BOOST_DESCRIBE_STRUCT(InsertBugReportParams, (),
                      (org_id, id, reporter, device_id, title, report, needs_person, fingerprint,
                       xorg_fingerprint))

struct ListBugIntakeDaysRow {
  Date day;
  int32_t accepted = 0;
  bool operator==(const ListBugIntakeDaysRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListBugIntakeDaysRow, (), (day, accepted))

struct ListBugReportsParams {
  std::string org_id;
  std::string column2;  // the reporter filter; empty for none
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListBugReportsParams, (), (org_id, column2, limit))

struct ListBugReportsRow {
  std::string id;
  std::optional<std::string> reporter;
  std::string status;
  std::optional<std::string> title;
  Time created_at{};
  std::optional<std::string> fixed_in;
  std::optional<std::string> dup_of;
  int64_t dup_count_org = 0;  // the org's reports, of any status, that duplicate this one
  bool operator==(const ListBugReportsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListBugReportsRow, (),
                      (id, reporter, status, title, created_at, fixed_in, dup_of, dup_count_org))

struct MarkBugFiledParams {
  std::string org_id;
  std::string id;
  std::optional<int32_t> issue_number;
};
BOOST_DESCRIBE_STRUCT(MarkBugFiledParams, (), (org_id, id, issue_number))

struct MarkBugFixedParams {
  std::string org_id;
  std::string id;
  std::string status;  // "fixed_beta" or "fixed"
  std::optional<std::string> fixed_in;
};
BOOST_DESCRIBE_STRUCT(MarkBugFixedParams, (), (org_id, id, status, fixed_in))

// 1 when the report was counted on the day, 0 when the cap is not
// positive or the day has reached it.
// One atomic upsert: concurrent submits never push a day past the cap.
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

// The oldest other live report with the fingerprint; kErrNoRows for none.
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

// Each status change returns 0 when the report has left its source states.
inline constexpr ExecRows<MarkBugFiledParams> MarkBugFiled{R"sql(-- name: MarkBugFiled :execrows
UPDATE bug_reports
SET status = 'filed',
    issue_number = $3,
    report = NULL,
    last_error = NULL,
    next_attempt_at = NULL
WHERE org_id = $1 AND id = $2 AND status = 'queued'
)sql"};

// closed_at keeps the time the report first became "fixed".
inline constexpr ExecRows<MarkBugFixedParams> MarkBugFixed{R"sql(-- name: MarkBugFixed :execrows
UPDATE bug_reports
SET status = $3,
    fixed_in = $4,
    closed_at = CASE WHEN $3 = 'fixed' THEN coalesce(closed_at, now()) ELSE closed_at END
WHERE org_id = $1 AND id = $2 AND status IN ('filed', 'triaged', 'in_fix', 'fixed_beta')
)sql"};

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

}  // namespace korvel::store::db
