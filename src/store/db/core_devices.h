// The device verbs' own statements: the approval record an approve leaves
// for the signer, dropping a never-certified device's address leases, and
// whether a device runs as a hosted instance on another org's edge host.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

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

}  // namespace korvel::store::db
