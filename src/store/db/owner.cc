// The typed functions of store/db/owner.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/owner.h"

#include "store/db/owner_sql.h"

namespace korvel::store::db {

Result<OwnerRoleCountRow> OwnerRoleCount(const Context& ctx, DBTX& db, const OrgAndUser& args) {
  return Do(ctx, db, sql::OwnerRoleCount, args);
}

// The result counts rows deleted, not ids given: an id that isn't stored, or that belongs to
// someone else, adds nothing, and an empty list deletes nothing.
Result<int64_t> DeletePasskeysAmong(const Context& ctx, DBTX& db,
                                    const DeletePasskeysAmongParams& args) {
  return Do(ctx, db, sql::DeletePasskeysAmong, args);
}

Result<int64_t> DenyOwnerApprovals(const Context& ctx, DBTX& db,
                                   const DenyOwnerApprovalsParams& args) {
  return Do(ctx, db, sql::DenyOwnerApprovals, args);
}

// No state is asked for, so a repeat on a used approval counts its row again; 0 means the org has
// no approval of that id.
Result<int64_t> MarkApprovalUsed(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::MarkApprovalUsed, args);
}

Result<int64_t> DeleteIdentityLinks(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DeleteIdentityLinks, args);
}

// Devices already revoked aren't matched, so a repeat returns 0.
Result<int64_t> RevokeOtherAdminDevices(const Context& ctx, DBTX& db,
                                        const RevokeOtherAdminDevicesParams& args) {
  return Do(ctx, db, sql::RevokeOtherAdminDevices, args);
}

Result<SharePasskeyRow> SharePasskey(const Context& ctx, DBTX& db, const Bytes& args) {
  return Do(ctx, db, sql::SharePasskey, args);
}

// Takes no row lock, unlike SharePasskey, so the answer holds for the moment of the read and not
// for the rest of the transaction.
Result<bool> PasskeyHeld(const Context& ctx, DBTX& db, const PasskeyHeldParams& args) {
  return Do(ctx, db, sql::PasskeyHeld, args);
}

}  // namespace korvel::store::db
