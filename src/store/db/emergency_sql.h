// The statement texts of store/db/emergency.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/emergency.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Follows an emergency key from its insert to its end, which is either spent or retired. The
// statements that act on an active key share one test, used_at IS NULL AND retired_at IS NULL, so
// whichever of spend and retire takes effect first, the other no longer matches. A NULL home_org
// is a row with an empty optional, which differs from a user who is not found.
inline constexpr One<std::optional<std::string>, PersonID> UserHomeOrg{
    R"sql(-- name: UserHomeOrg :one
SELECT home_org FROM users WHERE id = $1
)sql"};

inline constexpr Many<std::string, RetireEmergencyKeysParams> RetireEmergencyKeys{
    R"sql(-- name: RetireEmergencyKeys :many
UPDATE owner_emergency_keys
SET retired_at = now(), retired_by = $3
WHERE org_id = $1 AND user_id = $2 AND used_at IS NULL AND retired_at IS NULL
RETURNING set_id
)sql"};

inline constexpr One<InsertEmergencyKeyRow, InsertEmergencyKeyParams> InsertEmergencyKey{
    R"sql(-- name: InsertEmergencyKey :one
INSERT INTO owner_emergency_keys (org_id, user_id, set_id, public_key, made_by)
VALUES ($1, $2, $3, $4, $5)
RETURNING set_id, made_at
)sql"};

// created_at settles the order of keys whose made_at is equal.
inline constexpr Many<EmergencyKeyRow, OrgAndUser> ListEmergencyKeys{
    R"sql(-- name: ListEmergencyKeys :many
SELECT set_id, made_at, used_at, used_for_kid, retired_at, retired_by
FROM owner_emergency_keys
WHERE org_id = $1 AND user_id = $2
ORDER BY made_at DESC, created_at DESC
)sql"};

// The lock holds the status still until the approval. expires_at is returned for the caller to
// compare, since neither this text nor the approval tests it.
inline constexpr One<RecoveryDeviceRow, OrgAndKid> LockRecoveryDevice{
    R"sql(-- name: LockRecoveryDevice :one
SELECT user_id, status, expires_at
FROM admin_devices
WHERE org_id = $1 AND kid = $2
FOR UPDATE
)sql"};

// A concurrent spend or retire of this key waits for the lock, so the public key read here still
// belongs to an active set when SpendEmergencyKey runs in the same transaction.
inline constexpr One<ActiveEmergencyKeyRow, OrgAndUser> LockActiveEmergencyKey{
    R"sql(-- name: LockActiveEmergencyKey :one
SELECT set_id, public_key
FROM owner_emergency_keys
WHERE org_id = $1 AND user_id = $2 AND used_at IS NULL AND retired_at IS NULL
FOR UPDATE
)sql"};

inline constexpr ExecRows<SpendEmergencyKeyParams> SpendEmergencyKey{
    R"sql(-- name: SpendEmergencyKey :execrows
UPDATE owner_emergency_keys
SET used_at = now(), used_for_kid = $3
WHERE org_id = $1 AND set_id = $2 AND used_at IS NULL AND retired_at IS NULL
)sql"};

// Approval ends the pending state and its deadline in one step; a second approval matches nothing.
inline constexpr ExecRows<ApproveRecoveredDeviceParams> ApproveRecoveredDevice{
    R"sql(-- name: ApproveRecoveredDevice :execrows
UPDATE admin_devices
SET status = 'approved', approved_by = $3, expires_at = NULL
WHERE org_id = $1 AND kid = $2 AND status = 'pending'
)sql"};

}  // namespace korvel::store::db::sql
