// The statement texts of store/db/deletion_status.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/deletion_status.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<OpenDeletionRow, std::string> GetOpenDeletion{
    R"sql(-- name: GetOpenDeletion :one
SELECT d.id, d.class, d.reason, d.ticket, d.started_by, d.state, d.started_at, d.purge_after,
       d.prev_status, o.handle
FROM org_deletions d
JOIN orgs o ON o.id = d.org_id
WHERE d.org_id = $1 AND d.state IN ('leaving', 'purging')
)sql"};

inline constexpr One<OpenDeletionRow, std::string> LockOpenDeletion{
    R"sql(-- name: LockOpenDeletion :one
SELECT d.id, d.class, d.reason, d.ticket, d.started_by, d.state, d.started_at, d.purge_after,
       d.prev_status, o.handle
FROM org_deletions d
JOIN orgs o ON o.id = d.org_id
WHERE d.org_id = $1 AND d.state IN ('leaving', 'purging')
FOR UPDATE OF d
)sql"};

inline constexpr One<OrgStatus, OrgID> GetOrgStatus{R"sql(-- name: GetOrgStatus :one
SELECT status
FROM orgs
WHERE id = $1
)sql"};

inline constexpr One<int64_t, EmptyIfNone<OrgID>> CountHomePeople{
    R"sql(-- name: CountHomePeople :one
SELECT count(*)
FROM users
WHERE home_org = $1 AND removed_at IS NULL
)sql"};

}  // namespace korvel::store::db::sql
