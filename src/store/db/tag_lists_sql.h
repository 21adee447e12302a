// The statement texts of store/db/tag_lists.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/statement.h"
#include "store/db/tag_lists.h"

namespace korvel::store::db::sql {

inline constexpr Many<std::string, LockNamesParams> KeyShareGroupRows{
    R"sql(-- name: KeyShareGroupRows :many
SELECT name
FROM groups
WHERE org_id = $1 AND name = ANY($2::text[])
ORDER BY name COLLATE "C"
FOR KEY SHARE
)sql"};

inline constexpr Many<JoinCode, ListLiveJoinCodesParams> ListLiveJoinCodes{
    R"sql(-- name: ListLiveJoinCodes :many
SELECT hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, used, expires_at,
       require_approval, bound_kind, bound_name, revoked, created_at, updated_at, creator_role,
       bound_host, placement_id, host_sig, bound_site
FROM join_codes
WHERE org_id = $1 AND NOT revoked AND used < cap AND expires_at > $2
ORDER BY created_at
)sql"};

inline constexpr Many<CertTagsRow, std::string> ListCurrentCertTags{
    R"sql(-- name: ListCurrentCertTags :many
SELECT device_id, groups
FROM issued_certs
WHERE org_id = $1 AND state IN ('staged', 'live') AND device_id IS NOT NULL
ORDER BY not_after
)sql"};

}  // namespace korvel::store::db::sql
