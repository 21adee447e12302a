// The device API check-in's own queries: whether a key's device was
// archived out of the org, and the step that completes a hand-off.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <cstdint>

#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// Archived rows of the org whose device carried this key id.
inline constexpr One<int64_t, OrgAndKid> CountArchivedDevicesByKid{
    R"sql(-- name: CountArchivedDevicesByKid :one
SELECT count(*) FROM devices_archive
WHERE org_id = $1 AND row->>'kid' = $2
)sql"};

// A device still on the bridge transport moves to v1 and is no longer
// ready for a hand-off; any other device is left as it is.
inline constexpr Exec<OrgAndId> CompleteDeviceHandoff{
    R"sql(-- name: CompleteDeviceHandoff :exec
UPDATE devices SET transport = 'v1', handoff_ready = false
WHERE org_id = $1 AND id = $2 AND transport = 'bridge'
)sql"};

}  // namespace korvel::store::db
