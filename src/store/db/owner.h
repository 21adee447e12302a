// Owner credential changes on control's side: the Owner count that keeps an
// org's last Owner, the cleanups after the signer bound, removed or rotated an
// Owner credential (passkeys, sessions, admin devices, SSO links, the person's
// other anchor-use approvals, the approval marked used) and the share-locked
// read of a rotation's new passkey. Each statement is one typed function,
// written at build time from its text in owner_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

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
  OrgID org_id;
  std::string user_id;
  std::string keep;  // the approval being finished
  std::string decided_by;
};
BOOST_DESCRIBE_STRUCT(DenyOwnerApprovalsParams, (), (org_id, user_id, keep, decided_by))

struct RevokeOtherAdminDevicesParams {
  OrgID org_id;
  std::string user_id;
  EmptyIfNone<KeyID> kid;  // the device left as it is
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

Result<OwnerRoleCountRow> OwnerRoleCount(const Context& ctx, DBTX& db, const OrgAndPerson& args);

Result<int64_t> DeletePasskeysAmong(const Context& ctx, DBTX& db,
                                    const DeletePasskeysAmongParams& args);

// The person's open anchor-use approvals in the org, asked or approved by
// them, other than keep.
Result<int64_t> DenyOwnerApprovals(const Context& ctx, DBTX& db,
                                   const DenyOwnerApprovalsParams& args);

// Finished: a repeat after a failed cleanup keeps the first decision time.
Result<int64_t> MarkApprovalUsed(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<int64_t> DeleteIdentityLinks(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> RevokeOtherAdminDevices(const Context& ctx, DBTX& db,
                                        const RevokeOtherAdminDevicesParams& args);

// Held until the transaction ends, so the passkey can't change under it.
Result<SharePasskeyRow> SharePasskey(const Context& ctx, DBTX& db, const Bytes& args);

Result<bool> PasskeyHeld(const Context& ctx, DBTX& db, const PasskeyHeldParams& args);

}  // namespace korvel::store::db
