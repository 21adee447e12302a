// The bug removal query file: the reports the removal job takes out of the
// issue tracker (withdrawn ones, and those closed before the cut-off) and the
// duplicates that go with them. Each statement is one constant descriptor, run
// with Do() of store/db/statement.h; nothing else is kept, so thread-safety is
// the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct ListBugDupsOfParams {
  std::string org_id;
  std::optional<std::string> dup_of;
};
BOOST_DESCRIBE_STRUCT(ListBugDupsOfParams, (), (org_id, dup_of))

struct ListBugsToRemoveParams {
  std::string org_id;
  std::optional<Time> closed_at;  // the cut-off; absent: withdrawn reports alone
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListBugsToRemoveParams, (), (org_id, closed_at, limit))

struct ListBugsToRemoveRow {
  std::string id;
  std::optional<int32_t> issue_number;
  std::optional<std::string> dup_of;
  std::string status;
  bool operator==(const ListBugsToRemoveRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListBugsToRemoveRow, (), (id, issue_number, dup_of, status))

inline constexpr Many<std::string, ListBugDupsOfParams> ListBugDupsOf{
    R"sql(-- name: ListBugDupsOf :many
SELECT id
FROM bug_reports
WHERE org_id = $1 AND dup_of = $2 AND status <> 'removed'
ORDER BY created_at, id
)sql"};

// A withdrawn report whose filing may still have made an issue waits until
// the filing job has settled it.
inline constexpr Many<ListBugsToRemoveRow, ListBugsToRemoveParams> ListBugsToRemove{
    R"sql(-- name: ListBugsToRemove :many
SELECT id, issue_number, dup_of, status
FROM bug_reports
WHERE org_id = $1
  AND status <> 'removed'
  AND (status = 'withdrawn' OR (closed_at IS NOT NULL AND closed_at <= $2))
  AND NOT (status = 'withdrawn'
           AND issue_number IS NULL
           AND coalesce(last_error, '') IN ('in_flight', 'unknown_outcome'))
ORDER BY created_at, id
LIMIT $3
)sql"};

}  // namespace korvel::store::db
