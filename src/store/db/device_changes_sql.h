// The statement texts of store/db/device_changes.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/device_changes.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Five parameters fill eight columns, with $4 bound to both requested_by and decided_by. The row
// is born 'approved', so it is at no point a pending request.
inline constexpr Exec<InsertDeviceApprovalParams> InsertDeviceApproval{
    R"sql(-- name: InsertDeviceApproval :exec
INSERT INTO approvals (id, org_id, kind, subject, requested_by, state, decided_by, decided_at)
VALUES ($1, $2, 'device', $3, $4, 'approved', $4, $5)
)sql"};

// The rows are removed outright, so ClearDeviceLeaseHolds has nothing left to restore afterwards.
inline constexpr Exec<OrgDevice> DeleteDeviceLeases{R"sql(-- name: DeleteDeviceLeases :exec
DELETE FROM addr_leases
WHERE org_id = $1 AND device_id = $2
)sql"};

// The inner join drops a placement whose host has no edge_hosts row. Such a device answers false
// here but true in DeviceHasPlacement.
inline constexpr One<bool, OrgAndId> DeviceHostedElsewhere{
    R"sql(-- name: DeviceHostedElsewhere :one
SELECT EXISTS (
  SELECT 1 FROM edge_placements p
  JOIN edge_hosts h ON h.device_id = p.host_id
  WHERE p.org_id = $1 AND p.device_id = $2 AND h.org_id <> p.org_id)
)sql"};

// EXISTS answers false for an unknown device, so a missing row is not a case callers meet.
inline constexpr One<bool, OrgAndId> DeviceHasPlacement{R"sql(-- name: DeviceHasPlacement :one
SELECT EXISTS (SELECT 1 FROM edge_placements WHERE org_id = $1 AND device_id = $2)
)sql"};

// held_until is not tested, so a lease under a hold still counts. An address that has since gone
// to another device counts 0.
inline constexpr One<int64_t, DeviceLeaseAtParams> CountDeviceLeaseAt{
    R"sql(-- name: CountDeviceLeaseAt :one
SELECT count(*) FROM addr_leases
WHERE org_id = $1 AND addr = $2 AND device_id = $3
)sql"};

// This frees all of the device's leases, not just the address that CountDeviceLeaseAt checked.
// Repeating it changes nothing.
inline constexpr Exec<OrgAndId> ClearDeviceLeaseHolds{R"sql(-- name: ClearDeviceLeaseHolds :exec
UPDATE addr_leases SET held_until = NULL
WHERE org_id = $1 AND device_id = $2
)sql"};

}  // namespace korvel::store::db::sql
