// The statement texts of store/db/handles.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/handles.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Holds the SQL behind a handle's release and its undo, across orgs, org_handles and the tables
// that can block or delay them. The blocks are read by org for statements but by handle for
// delegations.
inline constexpr One<ReleaseBlocksRow, OrgHandleParams> GetReleaseBlocks{
    R"sql(-- name: GetReleaseBlocks :one
SELECT (SELECT count(*) FROM registry_statements WHERE org_id = $1) AS statements,
       EXISTS (SELECT 1 FROM dns_delegations WHERE handle = $2 AND state <> 'removed') AS delegated
)sql"};

inline constexpr Exec<OrgID> SetOrgHandleReleased{R"sql(-- name: SetOrgHandleReleased :exec
UPDATE orgs SET handle_released_at = now()
WHERE id = $1
)sql"};

// Matching the handle makes a repeat harmless: the first run leaves NULL, which equals nothing, so
// the second reports 0.
inline constexpr ExecRows<OrgHandleParams> ForgetDirectoryHandle{
    R"sql(-- name: ForgetDirectoryHandle :execrows
UPDATE org_handles SET handle = NULL
WHERE org_id = $1 AND handle = $2
)sql"};

inline constexpr One<SignerRetireStateRow, OrgID> GetSignerRetireState{
    R"sql(-- name: GetSignerRetireState :one
SELECT state, deletion_id
FROM signer_org_retire
WHERE org_id = $1
)sql"};

// GROUP BY matters: without it, max() over no deletions would still return one row, of NULLs.
inline constexpr One<RecreateAfterRow, OrgID> GetRecreateAfter{
    R"sql(-- name: GetRecreateAfter :one
SELECT max(started_at) + interval '86400 seconds' AS after,
       max(started_at) + interval '86400 seconds' > now() AS future
FROM org_deletions
WHERE org_id = $1
GROUP BY org_id
)sql"};

// The old release time is not tested, so 1 means that id and handle matched, even if nothing had
// been released.
inline constexpr ExecRows<OrgHandleParams> UnreleaseOrgHandle{
    R"sql(-- name: UnreleaseOrgHandle :execrows
UPDATE orgs SET handle_released_at = NULL
WHERE id = $1 AND handle = $2
)sql"};

inline constexpr ExecRows<OrgHandleParams> RestoreDirectoryHandle{
    R"sql(-- name: RestoreDirectoryHandle :execrows
UPDATE org_handles SET handle = $2
WHERE org_id = $1 AND handle IS NULL
)sql"};

}  // namespace korvel::store::db::sql
