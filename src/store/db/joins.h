// What the joins list and the admin-and-tech pairs read and change beyond
// the shared access queries: a denied tech-device request of one join, an
// approval locked for its decision, and the removal of a person's pending
// admin-device request.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "store/db/models_access.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct DeniedTechApprovalParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::string join_id;  // "" matches a subject without one
};
BOOST_DESCRIBE_STRUCT(DeniedTechApprovalParams, (), (org_id, kid, user_id, join_id))

// The computer name in the subject of the latest denied "tech-device"
// approval of that kid, person and join ("" when the subject has none);
// kErrNoRows when none was denied.
inline constexpr One<std::string, DeniedTechApprovalParams> DeniedTechApprovalName{
    R"sql(-- name: DeniedTechApprovalName :one
SELECT coalesce(subject->>'name', '')::text
FROM approvals
WHERE org_id = $1
  AND kind = 'tech-device'
  AND state = 'denied'
  AND subject->>'kid' = $2::text
  AND subject->>'user' = $3::text
  AND coalesce(subject->>'join', '') = $4::text
ORDER BY decided_at DESC NULLS LAST, created_at DESC
LIMIT 1
)sql"};

// The approval, its row locked for the rest of the transaction: deciders of
// one pair then queue on it rather than deadlocking over the tech device.
inline constexpr One<Approval, OrgAndId> GetApprovalForUpdate{
    R"sql(-- name: GetApprovalForUpdate :one
SELECT id, org_id, kind, subject, requested_by, state, decided_by, decided_at, created_at,
       updated_at, decision, expires_at
FROM approvals
WHERE org_id = $1 AND id = $2
FOR UPDATE
)sql"};

// Removes the person's admin device only while it is still a pending request.
inline constexpr ExecRows<OrgKidAndUser> DeletePendingAdminDevice{
    R"sql(-- name: DeletePendingAdminDevice :execrows
DELETE FROM admin_devices
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND status = 'pending'
)sql"};

}  // namespace korvel::store::db
