// The statement texts of store/db/issuance.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/issuance.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr Many<SignerPlacedHostAddrsRow, std::string> SignerPlacedHostAddrs{
    R"sql(-- name: SignerPlacedHostAddrs :many
SELECT h.public_v4, h.public_v6
FROM edge_placements p
JOIN edge_hosts h ON h.device_id = p.host_id
WHERE p.org_id = $1 AND p.device_id IS NOT NULL
ORDER BY h.device_id, p.id
)sql"};

inline constexpr One<SignerIdentityKeyRow, std::string> SignerEdgeHostKey{
    R"sql(-- name: SignerEdgeHostKey :one
SELECT k.alg, k.pub
FROM identity_keys k
WHERE k.kid = $1 AND k.status = 'active'
  AND EXISTS (SELECT 1 FROM edge_hosts h WHERE h.kid = k.kid)
)sql"};

inline constexpr One<int64_t, SignerV0RawBlockedParams> SignerV0RawBlocked{
    R"sql(-- name: SignerV0RawBlocked :one
SELECT count(*)
FROM v0_blocklist_raw
WHERE org_id = $1 AND form = $2 AND entry = $3
)sql"};

}  // namespace korvel::store::db::sql
