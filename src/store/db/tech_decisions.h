// Tech device decisions: approving an approval at the service's time (still
// pending, not yet expired) and clearing a blocked computer's pending tech
// device rows of every person. Constant descriptors run with Do() of
// store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "store/db/models_access.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct ApproveApprovalAtParams {
  std::string org_id;
  std::string id;
  std::string decided_by;
  JsonBytea decision;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(ApproveApprovalAtParams, (), (org_id, id, decided_by, decision, now))

// Changes no row once the approval was decided or has expired at now, so of
// two concurrent decisions one wins.
inline constexpr ExecRows<ApproveApprovalAtParams> ApproveApprovalAt{
    R"sql(-- name: ApproveApprovalAt :execrows
UPDATE approvals
SET state = 'approved', decided_by = $3, decision = $4, decided_at = $5
WHERE org_id = $1
  AND id = $2
  AND state = 'pending'
  AND (expires_at IS NULL OR expires_at > $5)
)sql"};

// Approved and revoked rows stay: only requests go with the block.
inline constexpr ExecRows<OrgAndKid> DeletePendingTechDevicesOfKid{
    R"sql(-- name: DeletePendingTechDevicesOfKid :execrows
DELETE FROM tech_devices WHERE org_id = $1 AND kid = $2 AND status = 'pending'
)sql"};

}  // namespace korvel::store::db
