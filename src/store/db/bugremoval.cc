#include "store/db/bugremoval.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

constexpr std::string_view kListBugDupsOf = R"sql(-- name: ListBugDupsOf :many
SELECT id
FROM bug_reports
WHERE org_id = $1 AND dup_of = $2 AND status <> 'removed'
ORDER BY created_at, id
)sql";

// A withdrawn report whose filing may still have made an issue waits until
// the filing job has settled it.
constexpr std::string_view kListBugsToRemove = R"sql(-- name: ListBugsToRemove :many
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
)sql";

}  // namespace

Result<std::vector<std::string>> BugremovalQueries::ListBugDupsOf(const Context& ctx,
                                                                  const ListBugDupsOfParams& arg) {
  return QueryMany<std::string>(ctx, db(), kListBugDupsOf, ParamsOf(arg));
}
Result<std::vector<ListBugsToRemoveRow>> BugremovalQueries::ListBugsToRemove(
    const Context& ctx, const ListBugsToRemoveParams& arg) {
  return QueryMany<ListBugsToRemoveRow>(ctx, db(), kListBugsToRemove, ParamsOf(arg));
}

const std::vector<NamedStatement>& BugremovalQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"ListBugDupsOf", kListBugDupsOf},
      {"ListBugsToRemove", kListBugsToRemove},
  };
  return all;
}

}  // namespace korvel::store::db
