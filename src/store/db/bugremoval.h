// The bug removal query file: the reports the removal job takes out of the
// issue tracker (withdrawn ones, and those closed before the cut-off) and the
// duplicates that go with them. Each statement is one typed function, written
// at build time from its text in store/db/bugremoval_sql.h; nothing else is
// kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct ListBugDupsOfParams {
  OrgID org_id;
  std::optional<std::string> dup_of;
};
BOOST_DESCRIBE_STRUCT(ListBugDupsOfParams, (), (org_id, dup_of))

struct ListBugsToRemoveParams {
  OrgID org_id;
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

Result<std::vector<std::string>> ListBugDupsOf(const Context& ctx, DBTX& db,
                                               const ListBugDupsOfParams& args);

// A withdrawn report whose filing may still have made an issue waits until
// the filing job has settled it.
Result<std::vector<ListBugsToRemoveRow>> ListBugsToRemove(const Context& ctx, DBTX& db,
                                                          const ListBugsToRemoveParams& args);

}  // namespace korvel::store::db
