// The bug watch query file: the watch's cursor over filed reports, its
// duplicate candidates and marks, the release of held reports, the needs-person
// backlog, the instance's daily cap on model calls and the status view. Each
// statement is one typed function, written at build time from its text in
// store/db/bugwatch_sql.h; nothing else is kept, so thread-safety is the
// executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bug_status.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/params.h"
#include "store/value.h"

namespace korvel::store::db {

struct GetBugReleasableRow {
  BugStatus status{};
  BugWatchState watch_state{};
  std::optional<std::string> watch_reason;
  std::optional<std::string> last_error;
  bool needs_person = false;
  bool operator==(const GetBugReleasableRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetBugReleasableRow, (),
                      (status, watch_state, watch_reason, last_error, needs_person))

struct ListBugWatchCandidatesParams {
  OrgID org_id;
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
  OrgID org_id;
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
  OrgID org_id;
  std::string id;
  std::string watch_state;  // "cased", "needs_person" or "dropped_edited"
  std::optional<std::string> watch_reason;
  std::optional<std::string> dup_of;
};
BOOST_DESCRIBE_STRUCT(MarkBugWatchedParams, (), (org_id, id, watch_state, watch_reason, dup_of))

struct ReleaseBugWatchParams {
  OrgID org_id;
  std::string id;
  std::optional<std::string> watch_reason;  // the reason the releaser read
};
BOOST_DESCRIBE_STRUCT(ReleaseBugWatchParams, (), (org_id, id, watch_reason))

struct TakeBugWatchCallParams {
  Date day;         // the watch's calendar day
  int32_t cap = 0;  // the daily cap
};
BOOST_DESCRIBE_STRUCT(TakeBugWatchCallParams, (), (day, cap))

Result<int32_t> CountBugsNeedingPerson(const Context& ctx, DBTX& db, const std::string& args);

Result<GetBugReleasableRow> GetBugReleasable(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<std::vector<ListBugWatchCandidatesRow>> ListBugWatchCandidates(
    const Context& ctx, DBTX& db, const ListBugWatchCandidatesParams& args);

Result<std::vector<ListBugWatchDaysRow>> ListBugWatchDays(const Context& ctx, DBTX& db,
                                                          const Date& args);

Result<std::vector<ListBugWatchStatusRow>> ListBugWatchStatus(const Context& ctx, DBTX& db,
                                                              const ListBugWatchStatusParams& args);

Result<std::vector<std::string>> ListBugsNeedingPerson(const Context& ctx, DBTX& db,
                                                       const OrgAndLimit& args);

Result<std::vector<ListBugsToWatchRow>> ListBugsToWatch(const Context& ctx, DBTX& db,
                                                        const OrgAndLimit& args);

// Both return 0 when the report has left the state (or reason) they name.
Result<int64_t> MarkBugWatched(const Context& ctx, DBTX& db, const MarkBugWatchedParams& args);

// Only the reason the releaser read, only a releasable one, and never while
// the intake's pre-filter holds the report for a person.
Result<int64_t> ReleaseBugWatch(const Context& ctx, DBTX& db, const ReleaseBugWatchParams& args);

// 1 when a call was taken, 0 when the cap is not positive or reached.
// One atomic upsert: concurrent callers never take more calls than the cap.
Result<int64_t> TakeBugWatchCall(const Context& ctx, DBTX& db, const TakeBugWatchCallParams& args);

}  // namespace korvel::store::db
