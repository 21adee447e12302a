// The statement texts of store/db/placement_codes.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/placement_codes.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<EnrolPlacementRow, EnrolPlacementParams> GetEnrolPlacement{
    R"sql(-- name: GetEnrolPlacement :one
SELECT id, v6_addr, v4_addr, device_id
FROM edge_placements
WHERE org_id = $1 AND id = $2 AND code_hash = $3
)sql"};

inline constexpr Exec<RedeemPlacementParams> RedeemPlacement{
    R"sql(-- name: RedeemPlacement :exec
UPDATE edge_placements
SET device_id = $3, live_since = NULL, code = NULL, code_hash = NULL, code_expires = NULL
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<SetJoinCodeHostSigParams> SetJoinCodeHostSig{
    R"sql(-- name: SetJoinCodeHostSig :exec
UPDATE join_codes SET host_sig = $3
WHERE org_id = $1 AND hash = $2
)sql"};

}  // namespace korvel::store::db::sql
