// The bug filing query file: the filing job's claims, outcomes and refusals on
// queued reports, its duplicate targets and cross-org counts, and the edit
// check's marks on filed issues. Each statement is one typed function, written
// at build time from its text in store/db/bugfiling_sql.h; nothing else is
// kept, so thread-safety is the executor's.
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
#include "store/conn.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct ClaimBugFilingParams {
  OrgID org_id;
  std::string id;
  std::optional<Time> next_attempt_at;
  int32_t filing_attempts = 0;  // the count as read; the claim fails when it moved
};
BOOST_DESCRIBE_STRUCT(ClaimBugFilingParams, (), (org_id, id, next_attempt_at, filing_attempts))

struct CountBugReportersParams {
  OrgID org_id;
  std::string id;       // the duplicate target
  std::string column3;  // the new report's reporter
};
BOOST_DESCRIBE_STRUCT(CountBugReportersParams, (), (org_id, id, column3))

struct FailBugFilingParams {
  OrgID org_id;
  std::string id;
  std::optional<std::string> last_error;
  std::optional<Time> next_attempt_at;
};
BOOST_DESCRIBE_STRUCT(FailBugFilingParams, (), (org_id, id, last_error, next_attempt_at))

struct FindBugDupTargetParams {
  OrgID org_id;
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
  OrgID org_id;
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
  OrgID org_id;
  std::string id;
  std::optional<std::string> dup_of;
};
BOOST_DESCRIBE_STRUCT(MarkBugFoldedParams, (), (org_id, id, dup_of))

struct MarkBugForeignEditParams {
  OrgID org_id;
  std::string id;
  std::optional<Time> foreign_edit_at;
};
BOOST_DESCRIBE_STRUCT(MarkBugForeignEditParams, (), (org_id, id, foreign_edit_at))

struct RefuseBugFilingParams {
  OrgID org_id;
  std::string id;
  std::optional<std::string> last_error;  // "unfileable" or "scan_refused"
};
BOOST_DESCRIBE_STRUCT(RefuseBugFilingParams, (), (org_id, id, last_error))

struct SetBugXorgCountParams {
  OrgID org_id;
  std::string id;
  int32_t xorg_count = 0;
};
BOOST_DESCRIBE_STRUCT(SetBugXorgCountParams, (), (org_id, id, xorg_count))

struct SettleBugWithdrawnParams {
  OrgID org_id;
  std::string id;
  int32_t column3 = 0;  // the issue number found, or 0
};
BOOST_DESCRIBE_STRUCT(SettleBugWithdrawnParams, (), (org_id, id, column3))

// 1 when this caller holds the attempt, 0 when another claimed it first.
// A compare-and-set on filing_attempts: of two runners that read the same
// report, only one takes the attempt.
Result<int64_t> ClaimBugFiling(const Context& ctx, DBTX& db, const ClaimBugFilingParams& args);

Result<int32_t> CountBugReporters(const Context& ctx, DBTX& db,
                                  const CountBugReportersParams& args);

Status FailBugFiling(const Context& ctx, DBTX& db, const FailBugFilingParams& args);

// kErrNoRows when the org has no filed report to fold into.
Result<FindBugDupTargetRow> FindBugDupTarget(const Context& ctx, DBTX& db,
                                             const FindBugDupTargetParams& args);

// In no set order.
Result<std::vector<ListBugXorgRow>> ListBugXorg(const Context& ctx, DBTX& db,
                                                const std::string& args);

Result<std::vector<ListBugsToEditCheckRow>> ListBugsToEditCheck(const Context& ctx, DBTX& db,
                                                                const std::string& args);

// Reports refused for a person ("scan_refused", "unfileable") are never due.
Result<std::vector<ListBugsToFileRow>> ListBugsToFile(const Context& ctx, DBTX& db,
                                                      const ListBugsToFileParams& args);

Result<std::vector<ListBugsWithdrawnInFlightRow>> ListBugsWithdrawnInFlight(const Context& ctx,
                                                                            DBTX& db,
                                                                            const OrgID& args);

Result<int64_t> MarkBugFolded(const Context& ctx, DBTX& db, const MarkBugFoldedParams& args);

Result<int64_t> MarkBugForeignEdit(const Context& ctx, DBTX& db,
                                   const MarkBugForeignEditParams& args);

Status RefuseBugFiling(const Context& ctx, DBTX& db, const RefuseBugFilingParams& args);

// An unchanged count writes nothing, so the row's update time stays.
Status SetBugXorgCount(const Context& ctx, DBTX& db, const SetBugXorgCountParams& args);

Result<int64_t> SettleBugWithdrawn(const Context& ctx, DBTX& db,
                                   const SettleBugWithdrawnParams& args);

}  // namespace korvel::store::db
