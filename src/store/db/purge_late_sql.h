// The statement texts of store/db/purge_late.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/purge_late.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Finds the deleted orgs and tracks which late phases each one's deletion has been through, and
// trims one org's records through a database function. A phase locks the deletion, does its
// deletes and then adds its record, all in one transaction, since the row lock ends with it.
inline constexpr One<std::string> GetDatabaseUser{R"sql(-- name: GetDatabaseUser :one
SELECT current_user::text
)sql"};

inline constexpr Many<std::string> ListDeletedOrgIDs{R"sql(-- name: ListDeletedOrgIDs :many
SELECT id
FROM orgs
WHERE status = 'deleted'
ORDER BY id
)sql"};

// Descending order puts NULLs first in PostgreSQL, so without NULLS LAST a deletion with no
// purged_at would win over a dated one. OF d locks the deletion row and leaves the joined orgs row
// unlocked.
inline constexpr One<LatePurgeDeletionRow, std::string> LockLatePurgeDeletion{
    R"sql(-- name: LockLatePurgeDeletion :one
SELECT d.id, d.purged_at, d.late_purges::text AS late_purges
FROM org_deletions d
JOIN orgs o ON o.id = d.org_id
WHERE d.org_id = $1 AND d.state = 'deleted' AND o.status = 'deleted'
ORDER BY d.purged_at DESC NULLS LAST
LIMIT 1
FOR UPDATE OF d
)sql"};

// Joining jsonb objects merges their top-level keys: {"a": 1} with phase b keeps a and adds b,
// while phase a again replaces the old record of a.
inline constexpr ExecRows<AddLatePurgeParams> AddLatePurge{R"sql(-- name: AddLatePurge :execrows
UPDATE org_deletions
SET late_purges = late_purges || jsonb_build_object($2::text, $3::jsonb)
WHERE id = $1
)sql"};

inline constexpr Many<std::string> ListDirectoryOrgIDs{R"sql(-- name: ListDirectoryOrgIDs :many
SELECT org_id
FROM org_handles
ORDER BY org_id
)sql"};

inline constexpr One<std::string, std::string> RetentionTrimOrg{
    R"sql(-- name: RetentionTrimOrg :one
SELECT retention_trim($1)::text
)sql"};

}  // namespace korvel::store::db::sql
