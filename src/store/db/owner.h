// Owner credential changes on control's side: the Owner count that keeps an
// org's last Owner, the cleanups after the signer bound, removed or rotated
// an Owner credential (passkeys, sessions, admin devices, SSO links, the
// person's other anchor-use approvals, the approval marked used) and the
// share-locked read of a rotation's new passkey. Constant descriptors run
// with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct OwnerRoleCountRow {
  int64_t mine = 0;    // the person's owner bindings, any source
  int64_t others = 0;  // distinct other people with an owner binding
};
BOOST_DESCRIBE_STRUCT(OwnerRoleCountRow, (), (mine, others))

struct DeletePasskeysAmongParams {
  std::string user_id;
  std::vector<std::string> credential_ids;  // lower-case hex
};
BOOST_DESCRIBE_STRUCT(DeletePasskeysAmongParams, (), (user_id, credential_ids))

struct DenyOwnerApprovalsParams {
  std::string org_id;
  std::string user_id;
  std::string keep;  // the approval being finished
  std::string decided_by;
};
BOOST_DESCRIBE_STRUCT(DenyOwnerApprovalsParams, (), (org_id, user_id, keep, decided_by))

struct RevokeOtherAdminDevicesParams {
  std::string org_id;
  std::string user_id;
  std::string kid;  // the device left as it is
};
BOOST_DESCRIBE_STRUCT(RevokeOtherAdminDevicesParams, (), (org_id, user_id, kid))

struct SharePasskeyRow {
  std::string user_id;
  Bytes public_key;
};
BOOST_DESCRIBE_STRUCT(SharePasskeyRow, (), (user_id, public_key))

struct PasskeyHeldParams {
  Bytes credential_id;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(PasskeyHeldParams, (), (credential_id, user_id))

inline constexpr One<OwnerRoleCountRow, OrgAndUser> OwnerRoleCount{
    R"sql(-- name: OwnerRoleCount :one
SELECT count(*) FILTER (WHERE user_id = $2) AS mine,
       count(DISTINCT user_id) FILTER (WHERE user_id <> $2) AS others
FROM role_bindings
WHERE org_id = $1 AND role = 'owner'
)sql"};

inline constexpr ExecRows<DeletePasskeysAmongParams> DeletePasskeysAmong{
    R"sql(-- name: DeletePasskeysAmong :execrows
DELETE FROM passkeys
WHERE user_id = $1
  AND credential_id = ANY(ARRAY(SELECT decode(x, 'hex') FROM unnest($2::text[]) AS x))
)sql"};

// The person's open anchor-use approvals in the org, asked or approved by
// them, other than keep.
inline constexpr ExecRows<DenyOwnerApprovalsParams> DenyOwnerApprovals{
    R"sql(-- name: DenyOwnerApprovals :execrows
UPDATE approvals
SET state = 'denied', decided_by = $4, decided_at = now()
WHERE org_id = $1
  AND kind = 'anchor-use'
  AND state IN ('pending', 'approved')
  AND id <> $3
  AND (requested_by = 'user:' || $2::text OR decided_by = 'owner:' || $2::text)
)sql"};

// Finished: a repeat after a failed cleanup keeps the first decision time.
inline constexpr ExecRows<OrgAndId> MarkApprovalUsed{R"sql(-- name: MarkApprovalUsed :execrows
UPDATE approvals
SET state = 'used', decided_at = coalesce(decided_at, now())
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr ExecRows<std::string> DeleteIdentityLinks{
    R"sql(-- name: DeleteIdentityLinks :execrows
DELETE FROM user_identities
WHERE user_id = $1
)sql"};

inline constexpr ExecRows<RevokeOtherAdminDevicesParams> RevokeOtherAdminDevices{
    R"sql(-- name: RevokeOtherAdminDevices :execrows
UPDATE admin_devices
SET status = 'revoked'
WHERE org_id = $1 AND user_id = $2 AND kid <> $3 AND status <> 'revoked'
)sql"};

// Held until the transaction ends, so the passkey can't change under it.
inline constexpr One<SharePasskeyRow, Bytes> SharePasskey{R"sql(-- name: SharePasskey :one
SELECT user_id, public_key
FROM passkeys
WHERE credential_id = $1
FOR SHARE
)sql"};

inline constexpr One<bool, PasskeyHeldParams> PasskeyHeld{R"sql(-- name: PasskeyHeld :one
SELECT EXISTS (SELECT 1 FROM passkeys WHERE credential_id = $1 AND user_id = $2)
)sql"};

}  // namespace korvel::store::db
