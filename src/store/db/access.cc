// The typed functions of store/db/access.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/access.h"

#include "store/db/access_sql.h"

namespace korvel::store::db {

// Gives each access query a plain function: context, executor and arguments go unchanged to Do
// with the statement of the same name, and nothing is cached or retried here. The return type
// tells the caller what to check: a Status only for failure, a number or bool for failure and then
// the value, a vector for failure and then emptiness. The executor may be a pool, a connection or
// a transaction, so calls that must take effect together need the same transaction passed to each.
Status InsertRoleBinding(const Context& ctx, DBTX& db, const InsertRoleBindingParams& args) {
  return Do(ctx, db, sql::InsertRoleBinding, args);
}

// Success alone doesn't show that a binding was removed: the Result also carries a number, which
// the caller has to read. InsertRoleBinding reports only a Status.
Result<int64_t> DeleteRoleBinding(const Context& ctx, DBTX& db,
                                  const DeleteRoleBindingParams& args) {
  return Do(ctx, db, sql::DeleteRoleBinding, args);
}

// Takes the same OrgAndUser as UserRoles, UserBindings, RevokeUserAdminDevices and
// UserTechDevices, so a change to that struct reaches the parameters of all five statements.
Result<int64_t> DeleteUserBindings(const Context& ctx, DBTX& db, const OrgAndUser& args) {
  return Do(ctx, db, sql::DeleteUserBindings, args);
}

Result<int64_t> DeleteRuleBindings(const Context& ctx, DBTX& db,
                                   const DeleteRuleBindingsParams& args) {
  return Do(ctx, db, sql::DeleteRuleBindings, args);
}

Result<std::vector<RoleBinding>> ListRoleBindings(const Context& ctx, DBTX& db,
                                                  const std::string& args) {
  return Do(ctx, db, sql::ListRoleBindings, args);
}

// UserRoles and UserBindings take identical arguments but return different row types, so one can't
// stand in for the other without changing the caller.
Result<std::vector<UserRolesRow>> UserRoles(const Context& ctx, DBTX& db, const OrgAndUser& args) {
  return Do(ctx, db, sql::UserRoles, args);
}

Result<std::vector<UserBindingsRow>> UserBindings(const Context& ctx, DBTX& db,
                                                  const OrgAndUser& args) {
  return Do(ctx, db, sql::UserBindings, args);
}

Status InsertOIDCRule(const Context& ctx, DBTX& db, const InsertOIDCRuleParams& args) {
  return Do(ctx, db, sql::InsertOIDCRule, args);
}

Result<int64_t> DeleteOIDCRule(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::DeleteOIDCRule, args);
}

Result<std::vector<OidcTrustRule>> ListOIDCRules(const Context& ctx, DBTX& db,
                                                 const std::string& args) {
  return Do(ctx, db, sql::ListOIDCRules, args);
}

// Shares its row type and argument type with ListOIDCRules but runs a statement of its own. A new
// field in OidcTrustRule has to be matched by the columns of both statements.
Result<std::vector<OidcTrustRule>> SignerOIDCRules(const Context& ctx, DBTX& db,
                                                   const std::string& args) {
  return Do(ctx, db, sql::SignerOIDCRules, args);
}

Status InsertInvite(const Context& ctx, DBTX& db, const InsertInviteParams& args) {
  return Do(ctx, db, sql::InsertInvite, args);
}

Status InsertAddDeviceInvite(const Context& ctx, DBTX& db,
                             const InsertAddDeviceInviteParams& args) {
  return Do(ctx, db, sql::InsertAddDeviceInvite, args);
}

// Each element is a bare byte string instead of a record, and there can be several, so the caller
// has to go through the vector; testing the Result only tells whether the query worked.
Result<std::vector<Bytes>> InviteHandlePending(const Context& ctx, DBTX& db,
                                               const InviteHandlePendingParams& args) {
  return Do(ctx, db, sql::InviteHandlePending, args);
}

// The bool sits inside a Result. Testing the Result itself asks whether the query succeeded, so a
// successful "not revoked" also tests true; check for an error first, then dereference for the
// answer. The same holds for the other bool functions below.
Result<bool> InviteRevoked(const Context& ctx, DBTX& db, const OrgAndHash& args) {
  return Do(ctx, db, sql::InviteRevoked, args);
}

Result<std::vector<ListInvitesRow>> ListInvites(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::ListInvites, args);
}

// Hands back a row, not just a Status, so the caller can go on with what the statement returned
// without a second read.
Result<RedeemInviteRow> RedeemInvite(const Context& ctx, DBTX& db, const RedeemInviteParams& args) {
  return Do(ctx, db, sql::RedeemInvite, args);
}

Result<int64_t> RevokeInvite(const Context& ctx, DBTX& db, const RevokeInviteParams& args) {
  return Do(ctx, db, sql::RevokeInvite, args);
}

// Returns only a Status, so the caller can't learn from it whether any invite was deleted;
// RevokeInvite, by contrast, returns a number.
Status DeleteOpenAddDeviceInvites(const Context& ctx, DBTX& db,
                                  const DeleteOpenAddDeviceInvitesParams& args) {
  return Do(ctx, db, sql::DeleteOpenAddDeviceInvites, args);
}

// Returns a row describing the outcome, whereas InsertAdminDevice just below reports success or
// failure alone.
Result<RequestAdminDeviceRow> RequestAdminDevice(const Context& ctx, DBTX& db,
                                                 const RequestAdminDeviceParams& args) {
  return Do(ctx, db, sql::RequestAdminDevice, args);
}

Status InsertAdminDevice(const Context& ctx, DBTX& db, const InsertAdminDeviceParams& args) {
  return Do(ctx, db, sql::InsertAdminDevice, args);
}

Result<int64_t> ApproveJoinAdminDevice(const Context& ctx, DBTX& db,
                                       const ApproveJoinAdminDeviceParams& args) {
  return Do(ctx, db, sql::ApproveJoinAdminDevice, args);
}

Result<int64_t> SetAdminDeviceStatus(const Context& ctx, DBTX& db,
                                     const SetAdminDeviceStatusParams& args) {
  return Do(ctx, db, sql::SetAdminDeviceStatus, args);
}

Result<int64_t> RevokeUserAdminDevices(const Context& ctx, DBTX& db, const OrgAndUser& args) {
  return Do(ctx, db, sql::RevokeUserAdminDevices, args);
}

Result<int64_t> DeleteRevokedAdminDevice(const Context& ctx, DBTX& db, const OrgAndKid& args) {
  return Do(ctx, db, sql::DeleteRevokedAdminDevice, args);
}

Status InsertApprovalFull(const Context& ctx, DBTX& db, const InsertApprovalFullParams& args) {
  return Do(ctx, db, sql::InsertApprovalFull, args);
}

// Approval isn't optional here, so absence can't be told from a successful value: a caller must
// handle the error before reading the record. ListPendingApprovals returns the same type and can
// express "none" as an empty vector.
Result<Approval> GetApproval(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetApproval, args);
}

Result<std::vector<Approval>> ListPendingApprovals(const Context& ctx, DBTX& db,
                                                   const std::string& args) {
  return Do(ctx, db, sql::ListPendingApprovals, args);
}

Result<int64_t> DecideApprovalWith(const Context& ctx, DBTX& db,
                                   const DecideApprovalWithParams& args) {
  return Do(ctx, db, sql::DecideApprovalWith, args);
}

// Deciding and using an approval are separate statements, each returning a number beside its
// error. A caller that acts on the approval should look at that number, and run the action in the
// same transaction so that both are kept or neither.
Result<int64_t> UseApproval(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::UseApproval, args);
}

Result<GetLatestTrustApprovalRow> GetLatestTrustApproval(const Context& ctx, DBTX& db,
                                                         const GetLatestTrustApprovalParams& args) {
  return Do(ctx, db, sql::GetLatestTrustApproval, args);
}

// Unlike the other inserts in this file, which return a Status, this one returns a number that the
// caller can examine after checking for an error.
Result<int64_t> InsertOutsideDevice(const Context& ctx, DBTX& db,
                                    const InsertOutsideDeviceParams& args) {
  return Do(ctx, db, sql::InsertOutsideDevice, args);
}

Result<std::vector<OutsideDevice>> ListOutsideDevices(const Context& ctx, DBTX& db,
                                                      const std::string& args) {
  return Do(ctx, db, sql::ListOutsideDevices, args);
}

Result<std::vector<std::string>> UserTechDevices(const Context& ctx, DBTX& db,
                                                 const OrgAndUser& args) {
  return Do(ctx, db, sql::UserTechDevices, args);
}

Result<std::vector<ListOwnerCredentialsRow>> ListOwnerCredentials(const Context& ctx, DBTX& db,
                                                                  const std::string& args) {
  return Do(ctx, db, sql::ListOwnerCredentials, args);
}

// The count and SignerSetOwnerCount are two statements with nothing here to bind them. Between
// them another session may change the credentials, unless the caller's transaction or a lock
// prevents it.
Result<int64_t> SignerCountOwnerCredentials(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerCountOwnerCredentials, args);
}

Result<OwnerCredential> SignerOwnerCredential(const Context& ctx, DBTX& db,
                                              const SignerOwnerCredentialParams& args) {
  return Do(ctx, db, sql::SignerOwnerCredential, args);
}

Status SignerInsertOwnerCredential(const Context& ctx, DBTX& db,
                                   const SignerInsertOwnerCredentialParams& args) {
  return Do(ctx, db, sql::SignerInsertOwnerCredential, args);
}

Status SignerSetOwnerCount(const Context& ctx, DBTX& db, const SignerSetOwnerCountParams& args) {
  return Do(ctx, db, sql::SignerSetOwnerCount, args);
}

// SignerApprovalSeen and SignerApprovalUsed are separate questions with separate parameter types;
// the answer to one is not derived from the other.
Result<bool> SignerApprovalSeen(const Context& ctx, DBTX& db,
                                const SignerApprovalSeenParams& args) {
  return Do(ctx, db, sql::SignerApprovalSeen, args);
}

Result<bool> SignerApprovalUsed(const Context& ctx, DBTX& db,
                                const SignerApprovalUsedParams& args) {
  return Do(ctx, db, sql::SignerApprovalUsed, args);
}

// This only reads. Checking a nonce and recording its use are separate steps, so the caller has to
// keep them in one transaction and guard against a concurrent check of the same nonce.
Result<bool> SignerHomeProofNonceUsed(const Context& ctx, DBTX& db,
                                      const SignerHomeProofNonceUsedParams& args) {
  return Do(ctx, db, sql::SignerHomeProofNonceUsed, args);
}

Result<bool> SignerHomeVisitVoucherNonceUsed(const Context& ctx, DBTX& db,
                                             const SignerHomeVisitVoucherNonceUsedParams& args) {
  return Do(ctx, db, sql::SignerHomeVisitVoucherNonceUsed, args);
}

Result<bool> SignerTechApprovalUsed(const Context& ctx, DBTX& db,
                                    const SignerTechApprovalUsedParams& args) {
  return Do(ctx, db, sql::SignerTechApprovalUsed, args);
}

Result<bool> SignerTechNonceUsed(const Context& ctx, DBTX& db,
                                 const SignerTechNonceUsedParams& args) {
  return Do(ctx, db, sql::SignerTechNonceUsed, args);
}

Result<AdminDevice> SignerGetAdminDevice(const Context& ctx, DBTX& db, const OrgAndKid& args) {
  return Do(ctx, db, sql::SignerGetAdminDevice, args);
}

// Takes a user as well as the org and kid, where SignerGetAdminDevice takes only the latter two.
Result<TechDevice> SignerGetTechDevice(const Context& ctx, DBTX& db, const OrgKidAndUser& args) {
  return Do(ctx, db, sql::SignerGetTechDevice, args);
}

// The lookups by admin and by tech return the same ComputerLink, so code handling a link needn't
// know from which side it was found.
Result<ComputerLink> SignerComputerLinkByAdmin(const Context& ctx, DBTX& db,
                                               const SignerComputerLinkByAdminParams& args) {
  return Do(ctx, db, sql::SignerComputerLinkByAdmin, args);
}

Result<ComputerLink> SignerComputerLinkByTech(const Context& ctx, DBTX& db,
                                              const SignerComputerLinkByTechParams& args) {
  return Do(ctx, db, sql::SignerComputerLinkByTech, args);
}

// Blocked and retired are two independent questions asked with the same OrgAndKid; a caller that
// cares about both must make both calls.
Result<bool> SignerTechDeviceBlocked(const Context& ctx, DBTX& db, const OrgAndKid& args) {
  return Do(ctx, db, sql::SignerTechDeviceBlocked, args);
}

Result<bool> SignerTechKeyRetired(const Context& ctx, DBTX& db, const OrgAndKid& args) {
  return Do(ctx, db, sql::SignerTechKeyRetired, args);
}

Result<bool> SignerHomeApprovalIssued(const Context& ctx, DBTX& db,
                                      const SignerHomeApprovalIssuedParams& args) {
  return Do(ctx, db, sql::SignerHomeApprovalIssued, args);
}

Result<int64_t> SignerHomeRev(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerHomeRev, args);
}

// The value comes back as raw JSON, so interpreting it and checking its shape is left to the
// caller.
Result<json::RawJson> SignerOrgSetting(const Context& ctx, DBTX& db,
                                       const SignerOrgSettingParams& args) {
  return Do(ctx, db, sql::SignerOrgSetting, args);
}

Result<IPPrefix> SignerTechPrefix(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerTechPrefix, args);
}

// The two tech lists have their own parameter and row types, so their results can't be mixed up.
// An empty vector is a valid answer in each, distinct from an error.
Result<std::vector<SignerTechIssuedSinceRow>> SignerTechIssuedSince(
    const Context& ctx, DBTX& db, const SignerTechIssuedSinceParams& args) {
  return Do(ctx, db, sql::SignerTechIssuedSince, args);
}

Result<std::vector<SignerTechLiveRow>> SignerTechLive(const Context& ctx, DBTX& db,
                                                      const SignerTechLiveParams& args) {
  return Do(ctx, db, sql::SignerTechLive, args);
}

// Reports only success or failure. Decisions based on the lists above hold for this insert only if
// no other session can issue in between, which this function does not ensure.
Status SignerInsertTechCert(const Context& ctx, DBTX& db, const SignerInsertTechCertParams& args) {
  return Do(ctx, db, sql::SignerInsertTechCert, args);
}

}  // namespace korvel::store::db
