// The bugs query file: an org's bug reports through intake, listing,
// withdrawal, the filed and fixed marks and removal, and the instance's daily
// intake counter. Each statement is one typed function, written at build time
// from its text in store/db/bugs_sql.h; nothing else is kept, so thread-safety
// is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bug_status.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"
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
  OrgID org_id;
  std::optional<std::string> dup_of;
};
BOOST_DESCRIBE_STRUCT(CountBugDupsParams, (), (org_id, dup_of))

struct CountBugReportsSinceParams {
  OrgID org_id;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(CountBugReportsSinceParams, (), (org_id, created_at))

struct FindBugByFingerprintParams {
  OrgID org_id;
  std::optional<std::string> fingerprint;
  std::string id;  // the new report, never found itself
};
BOOST_DESCRIBE_STRUCT(FindBugByFingerprintParams, (), (org_id, fingerprint, id))

// The report document is present only while the report is queued, so it
// reads as absent on every later status.
struct GetBugReportRow {
  OrgID org_id;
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

// reporter and device_id (the sending device's key) are NULL only where a
// test shows the table's refusal: intake sends '' for the operator's report.
struct InsertBugReportParams {
  OrgID org_id;
  std::string id;
  std::optional<EmptyIfNone<PersonID>> reporter;
  std::optional<EmptyIfNone<KeyID>> device_id;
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
  OrgID org_id;
  EmptyIfNone<PersonID> column2;  // the reporter filter; '' for every reporter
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
  OrgID org_id;
  std::string id;
  std::optional<int32_t> issue_number;
};
BOOST_DESCRIBE_STRUCT(MarkBugFiledParams, (), (org_id, id, issue_number))

struct MarkBugFixedParams {
  OrgID org_id;
  std::string id;
  std::string status;  // "fixed_beta" or "fixed"
  std::optional<std::string> fixed_in;
};
BOOST_DESCRIBE_STRUCT(MarkBugFixedParams, (), (org_id, id, status, fixed_in))

// 1 when the report was counted on the day, 0 when the cap is not
// positive or the day has reached it.
// One atomic upsert: concurrent submits never push a day past the cap.
Result<int64_t> AcceptBugIntake(const Context& ctx, DBTX& db, const AcceptBugIntakeParams& args);

Result<int64_t> CountActorAuditSince(const Context& ctx, DBTX& db,
                                     const CountActorAuditSinceParams& args);

Result<int64_t> CountBugDups(const Context& ctx, DBTX& db, const CountBugDupsParams& args);

Result<int64_t> CountBugReportsSince(const Context& ctx, DBTX& db,
                                     const CountBugReportsSinceParams& args);

// The oldest other live report with the fingerprint; kErrNoRows for none.
Result<std::string> FindBugByFingerprint(const Context& ctx, DBTX& db,
                                         const FindBugByFingerprintParams& args);

Result<GetBugReportRow> GetBugReport(const Context& ctx, DBTX& db, const OrgAndId& args);

Status InsertBugReport(const Context& ctx, DBTX& db, const InsertBugReportParams& args);

Result<std::vector<ListBugIntakeDaysRow>> ListBugIntakeDays(const Context& ctx, DBTX& db,
                                                            const Date& args);

Result<std::vector<ListBugReportsRow>> ListBugReports(const Context& ctx, DBTX& db,
                                                      const ListBugReportsParams& args);

// Each status change returns 0 when the report has left its source states.
Result<int64_t> MarkBugFiled(const Context& ctx, DBTX& db, const MarkBugFiledParams& args);

// closed_at keeps the time the report first became "fixed".
Result<int64_t> MarkBugFixed(const Context& ctx, DBTX& db, const MarkBugFixedParams& args);

Result<int64_t> MarkBugRemoved(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<int64_t> WithdrawBugReport(const Context& ctx, DBTX& db, const OrgAndId& args);

}  // namespace korvel::store::db
