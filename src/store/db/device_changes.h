// The device verbs' own statements: the approval record an approve leaves
// for the signer, dropping a never-certified device's address leases,
// whether a device runs as a hosted instance (on another org's edge host,
// or placed at all), and the leases a restore reads and frees.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct InsertDeviceApprovalParams {
  std::string id;
  std::string org_id;
  json::RawJson subject;
  std::string actor;
  Time decided_at{};
};
BOOST_DESCRIBE_STRUCT(InsertDeviceApprovalParams, (), (id, org_id, subject, actor, decided_at))

// Requested and decided by the one actor at once.
inline constexpr Exec<InsertDeviceApprovalParams> InsertDeviceApproval{
    R"sql(-- name: InsertDeviceApproval :exec
INSERT INTO approvals (id, org_id, kind, subject, requested_by, state, decided_by, decided_at)
VALUES ($1, $2, 'device', $3, $4, 'approved', $4, $5)
)sql"};

// The addresses go back to the pool at once, without a hold.
inline constexpr Exec<OrgAndId> DeleteDeviceLeases{R"sql(-- name: DeleteDeviceLeases :exec
DELETE FROM addr_leases
WHERE org_id = $1 AND device_id = $2
)sql"};

// A placement of the org names the device and its edge host is another org's.
inline constexpr One<bool, OrgAndId> DeviceHostedElsewhere{
    R"sql(-- name: DeviceHostedElsewhere :one
SELECT EXISTS (
  SELECT 1 FROM edge_placements p
  JOIN edge_hosts h ON h.device_id = p.host_id
  WHERE p.org_id = $1 AND p.device_id = $2 AND h.org_id <> p.org_id)
)sql"};

// Any placement of the org names the device (whoever's edge host it is on).
inline constexpr One<bool, OrgAndId> DeviceHasPlacement{R"sql(-- name: DeviceHasPlacement :one
SELECT EXISTS (SELECT 1 FROM edge_placements WHERE org_id = $1 AND device_id = $2)
)sql"};

struct DeviceLeaseAtParams {
  std::string org_id;
  IPAddr addr;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(DeviceLeaseAtParams, (), (org_id, addr, device_id))

// The device's leases of that address (0 or 1): a restore needs its own
// address still held for it.
inline constexpr One<int64_t, DeviceLeaseAtParams> CountDeviceLeaseAt{
    R"sql(-- name: CountDeviceLeaseAt :one
SELECT count(*) FROM addr_leases
WHERE org_id = $1 AND addr = $2 AND device_id = $3
)sql"};

// A restored device's leases are its own again: the reaper leaves them.
inline constexpr Exec<OrgAndId> ClearDeviceLeaseHolds{R"sql(-- name: ClearDeviceLeaseHolds :exec
UPDATE addr_leases SET held_until = NULL
WHERE org_id = $1 AND device_id = $2
)sql"};

}  // namespace korvel::store::db
