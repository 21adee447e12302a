// The statement texts of store/db/bugremoval.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/bugremoval.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr Many<std::string, ListBugDupsOfParams> ListBugDupsOf{
    R"sql(-- name: ListBugDupsOf :many
SELECT id
FROM bug_reports
WHERE org_id = $1 AND dup_of = $2 AND status <> 'removed'
ORDER BY created_at, id
)sql"};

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

}  // namespace korvel::store::db::sql
