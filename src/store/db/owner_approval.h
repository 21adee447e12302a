// Deciding approvals: the conditional updates that approve an Owner
// approval (still pending, not yet expired) or deny any approval (still
// pending), both at the service's time, the Owner credential key that checks
// an approving assertion, and the pending tech-device request a denial
// takes away. Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "store/db/models_access.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct ApproveAnchorUseParams {
  std::string org_id;
  std::string id;
  std::string decided_by;
  JsonBytea decision;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(ApproveAnchorUseParams, (), (org_id, id, decided_by, decision, now))

struct DenyApprovalAtParams {
  std::string org_id;
  std::string id;
  std::string decided_by;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(DenyApprovalAtParams, (), (org_id, id, decided_by, now))

struct OwnerCredentialKeyParams {
  std::string org_id;
  Bytes credential_id;
};
BOOST_DESCRIBE_STRUCT(OwnerCredentialKeyParams, (), (org_id, credential_id))

// Changes no row once the approval was decided or has expired, so of two
// concurrent decisions one wins.
inline constexpr ExecRows<ApproveAnchorUseParams> ApproveAnchorUse{
    R"sql(-- name: ApproveAnchorUse :execrows
UPDATE approvals
SET state = 'approved', decided_by = $3, decision = $4, decided_at = $5
WHERE org_id = $1
  AND id = $2
  AND kind = 'anchor-use'
  AND state = 'pending'
  AND (expires_at IS NULL OR expires_at > $5)
)sql"};

// Expiry isn't checked: an expired pending approval can still be denied.
inline constexpr ExecRows<DenyApprovalAtParams> DenyApprovalAt{
    R"sql(-- name: DenyApprovalAt :execrows
UPDATE approvals
SET state = 'denied', decided_by = $3, decided_at = $4
WHERE org_id = $1 AND id = $2 AND state = 'pending'
)sql"};

inline constexpr One<Bytes, OwnerCredentialKeyParams> OwnerCredentialKey{
    R"sql(-- name: OwnerCredentialKey :one
SELECT public_key FROM owner_credentials WHERE org_id = $1 AND credential_id = $2
)sql"};

inline constexpr ExecRows<OrgKidAndUser> DeletePendingTechDevice{
    R"sql(-- name: DeletePendingTechDevice :execrows
DELETE FROM tech_devices WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND status = 'pending'
)sql"};

}  // namespace korvel::store::db
