// The access query file: role bindings, identity-provider trust rules, invites,
// admin devices, approvals, outside devices, Owner credentials, the signer's
// replay tests over its audit and its reads of the rows that decide who may
// act. Each statement is one typed function, written at build time from its
// text in store/db/access_sql.h; nothing else is kept, so thread-safety is the
// executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/admin_device_state.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/role.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/db/models_access.h"
#include "store/db/params.h"

namespace korvel::store::db {

// --- role bindings and trust rules ------------------------------------------

struct RoleBindingParams {
  // InsertRoleBinding and DeleteRoleBinding share this struct. On delete all four fields must
  // match, so naming another source for the same person and role removes nothing.
  OrgID org_id;
  std::string user_id;
  Role role{};
  std::string source;
};
// The members are listed in the order of $1 to $4 in both statements that take the struct. Keep
// the two orders in step: user_id and source are both strings, so a swap would still compile.
BOOST_DESCRIBE_STRUCT(RoleBindingParams, (), (org_id, user_id, role, source))

struct DeleteRuleBindingsParams {
  OrgID org_id;
  // Compared as a whole string, so it must equal the source text given to InsertRoleBinding.
  std::string source;
};
BOOST_DESCRIBE_STRUCT(DeleteRuleBindingsParams, (), (org_id, source))

struct UserRolesRow {
  // One row stands for one binding, not for one distinct role. Nothing folds repeats, so a caller
  // who wants a set of roles must merge rows that differ in source alone.
  Role role{};
  std::string source;
  bool operator==(const UserRolesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(UserRolesRow, (), (role, source))

struct UserBindingsRow {
  Role role{};
  std::string source;
  bool operator==(const UserBindingsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(UserBindingsRow, (), (role, source))

struct InsertOIDCRuleParams {
  OrgID org_id;
  std::string id;
  std::string issuer;
  std::string client_id;
  std::string claim;
  std::string value;
  Role role{};
  json::RawJson mfa_claim;
  // Starts false, so a caller who leaves it unset stores a rule without automatic approval.
  bool auto_approve_devices = false;
  std::optional<std::string> home_org;
};
BOOST_DESCRIBE_STRUCT(InsertOIDCRuleParams, (),
                      (org_id, id, issuer, client_id, claim, value, role, mfa_claim,
                       auto_approve_devices, home_org))

// --- invites ----------------------------------------------------------------

struct InsertInviteParams {
  OrgID org_id;
  // The invite's lookup key: redeeming, revoking and the revoked test all find the row by org and
  // this hash.
  Bytes hash;
  // May be empty, and RedeemInvite hands it back as stored, so the redeeming caller has to cope
  // with an invite that names no role.
  std::optional<Role> role;
  std::string created_by;
  // The end is exclusive: an invite that expires at 12:00 can be redeemed for the moment 11:59:59
  // but not for 12:00 itself.
  Time expires_at{};
  std::optional<std::string> display_name;
  // InsertInvite has no clause that compares handles among open invites; InviteHandlePending is
  // the query that answers whether one already holds this handle.
  std::optional<std::string> handle;
  bool approve_device = false;
  std::optional<std::string> expect_upn;
};
BOOST_DESCRIBE_STRUCT(InsertInviteParams, (),
                      (org_id, hash, role, created_by, expires_at, display_name, handle,
                       approve_device, expect_upn))

struct InsertAddDeviceInviteParams {
  OrgID org_id;
  Bytes hash;
  // Filling this column is what sets an add-device invite apart, since InsertInvite does not write
  // it. DeleteOpenAddDeviceInvites later finds the row by it.
  std::optional<std::string> user_id;
  std::string created_by;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(InsertAddDeviceInviteParams, (),
                      (org_id, hash, user_id, created_by, expires_at))

struct InviteHandlePendingParams {
  OrgID org_id;
  // Need not be lowercased by the caller: the statement folds both this value and the stored
  // handle, so "Anna" finds "anna".
  std::string lower;
};
BOOST_DESCRIBE_STRUCT(InviteHandlePendingParams, (), (org_id, lower))

struct ListInvitesRow {
  Bytes hash;
  std::optional<Role> role;
  std::optional<std::string> user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> handle;
  std::string created_by;
  Time created_at{};
  Time expires_at{};
  // RedeemInvite sets used_at and RevokeInvite sets revoked_at, and each requires both to be null
  // first. Through those two statements a row therefore gets one of the marks at most.
  std::optional<Time> used_at;
  std::optional<std::string> used_by;
  std::optional<Time> revoked_at;
  std::optional<std::string> revoked_by;
  bool approve_device = false;
  std::optional<std::string> expect_upn;
  bool operator==(const ListInvitesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListInvitesRow, (),
                      (hash, role, user_id, display_name, handle, created_by, created_at,
                       expires_at, used_at, used_by, revoked_at, revoked_by, approve_device,
                       expect_upn))

struct RedeemInviteParams {
  OrgID org_id;
  Bytes hash;
  // Written to the row as the redeemer; it takes no part in finding the invite.
  std::optional<std::string> used_by;
  Time expires_at{};  // the moment the invite must still be valid at
};
BOOST_DESCRIBE_STRUCT(RedeemInviteParams, (), (org_id, hash, used_by, expires_at))

struct RedeemInviteRow {
  std::optional<Role> role;
  std::string created_by;
  std::optional<std::string> display_name;
  std::optional<std::string> handle;
  // Present when the invite came from InsertAddDeviceInvite, where the redeemer adds a device to
  // an existing person; an invite from InsertInvite leaves it empty.
  std::optional<std::string> user_id;
  bool approve_device = false;
  std::optional<std::string> expect_upn;
  bool operator==(const RedeemInviteRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(RedeemInviteRow, (),
                      (role, created_by, display_name, handle, user_id, approve_device, expect_upn))

struct RevokeInviteParams {
  OrgID org_id;
  Bytes hash;
  std::optional<std::string> revoked_by;
  Time expires_at{};  // the moment the invite must still be open at
};
BOOST_DESCRIBE_STRUCT(RevokeInviteParams, (), (org_id, hash, revoked_by, expires_at))

struct DeleteOpenAddDeviceInvitesParams {
  OrgID org_id;
  // An empty value deletes nothing, because comparing a column with NULL is never true in SQL.
  std::optional<std::string> user_id;
};
BOOST_DESCRIBE_STRUCT(DeleteOpenAddDeviceInvitesParams, (), (org_id, user_id))

// --- admin devices, approvals, outside devices ------------------------------

struct RequestAdminDeviceParams {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  std::string name;
  std::string os;
  std::string ip;
  json::RawJson passkey;
  // Replaced on every accepted refresh, also by an empty value, so a repeated request must state
  // its deadline again or lose it.
  std::optional<Time> expires_at;
  // Unlike the other refreshed fields, an empty value here keeps the inviter already stored. A
  // device that first came through an invite and asks again without one stays tied to it.
  std::optional<std::string> invited_by;
};
BOOST_DESCRIBE_STRUCT(RequestAdminDeviceParams, (),
                      (org_id, kid, user_id, name, os, ip, passkey, expires_at, invited_by))

struct RequestAdminDeviceRow {
  // A returned row is pending in either case: the insert writes that status and the refresh
  // touches only rows that still have it.
  AdminDeviceStatus status{};
  bool new_ = false;  // a freshly inserted row, not a refreshed one
  bool operator==(const RequestAdminDeviceRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(RequestAdminDeviceRow, (), (status, new_))

struct InsertAdminDeviceParams {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  // The caller chooses the first status, whereas RequestAdminDevice fixes it to pending.
  AdminDeviceStatus status{};
  std::optional<std::string> approved_by;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(InsertAdminDeviceParams, (),
                      (org_id, kid, user_id, status, approved_by, name))

struct ApproveJoinAdminDeviceParams {
  OrgID org_id;
  std::string kid;
  std::optional<std::string> approved_by;
  // Part of the match and not a new value: if the key was registered for someone else, the
  // approval changes no row.
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(ApproveJoinAdminDeviceParams, (), (org_id, kid, approved_by, user_id))

struct SetAdminDeviceStatusParams {
  OrgID org_id;
  std::string kid;
  AdminDeviceStatus status{};
  // Stored as given, so leaving it empty clears the earlier approver.
  std::optional<std::string> approved_by;
};
BOOST_DESCRIBE_STRUCT(SetAdminDeviceStatusParams, (), (org_id, kid, status, approved_by))

struct InsertApprovalFullParams {
  std::string id;
  OrgID org_id;
  std::string kind;
  // For approvals of kind anchor-use, the top-level key "purpose" in this JSON is what
  // GetLatestTrustApproval searches by.
  json::RawJson subject;
  std::string requested_by;
  // Empty means the approval stays open until it is decided; both the pending list and
  // DecideApprovalWith treat a null expiry that way.
  std::optional<Time> expires_at;
};
BOOST_DESCRIBE_STRUCT(InsertApprovalFullParams, (),
                      (id, org_id, kind, subject, requested_by, expires_at))

// `decision` is bound as the bytes of its JSON text (the column is bytea).
struct DecideApprovalWithParams {
  OrgID org_id;
  std::string id;
  // Plain text here, though reads give an ApprovalState. UseApproval accepts only rows whose state
  // is exactly "approved", so that spelling is the one that lets an approval be used.
  std::string state;
  std::optional<std::string> decided_by;
  JsonBytea decision;
};
BOOST_DESCRIBE_STRUCT(DecideApprovalWithParams, (), (org_id, id, state, decided_by, decision))

struct GetLatestTrustApprovalParams {
  OrgID org_id;
  std::string column2;  // the purpose
  Time created_at{};    // the earliest creation time
};
BOOST_DESCRIBE_STRUCT(GetLatestTrustApprovalParams, (), (org_id, column2, created_at))

struct GetLatestTrustApprovalRow {
  std::string id;
  // The query does not filter on state, so the newest request may be pending, decided or used; the
  // caller must look at this field and at expires_at before relying on it.
  ApprovalState state{};
  std::optional<Time> expires_at;
  std::optional<Time> decided_at;
  bool operator==(const GetLatestTrustApprovalRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetLatestTrustApprovalRow, (), (id, state, expires_at, decided_at))

struct InsertOutsideDeviceParams {
  OrgID org_id;
  KeyID kid;
  PersonID user_id;
  OrgID home_org;
};
BOOST_DESCRIBE_STRUCT(InsertOutsideDeviceParams, (), (org_id, kid, user_id, home_org))

// --- Owner credentials and the signer's replay tests ------------------------

struct ListOwnerCredentialsRow {
  // Leaves out the public key and updated_at, which SignerOwnerCredential returns for a single
  // credential.
  OrgID org_id;
  std::string user_id;
  Bytes credential_id;
  int64_t sign_count = 0;
  std::string bound_by;
  Time created_at{};
  bool operator==(const ListOwnerCredentialsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListOwnerCredentialsRow, (),
                      (org_id, user_id, credential_id, sign_count, bound_by, created_at))

struct SignerInsertOwnerCredentialParams {
  OrgID org_id;
  std::string user_id;
  Bytes credential_id;
  Bytes public_key;
  int64_t sign_count = 0;
  std::string bound_by;
};
BOOST_DESCRIBE_STRUCT(SignerInsertOwnerCredentialParams, (),
                      (org_id, user_id, credential_id, public_key, sign_count, bound_by))

struct SignerOwnerCredentialParams {
  OrgID org_id;
  Bytes credential_id;
};
BOOST_DESCRIBE_STRUCT(SignerOwnerCredentialParams, (), (org_id, credential_id))

struct SignerSetOwnerCountParams {
  OrgID org_id;
  Bytes credential_id;
  // Replaces the stored count without comparing the two, so a caller that wants the count to grow
  // must read it with SignerOwnerCredential and check it first.
  int64_t sign_count = 0;
};
BOOST_DESCRIBE_STRUCT(SignerSetOwnerCountParams, (), (org_id, credential_id, sign_count))

struct SignerApprovalSeenParams {
  // Optional like the same field in the other audit tests. An empty value compares as NULL and
  // matches no audit row, so the answer is false; pass the org to get a meaningful result.
  std::optional<std::string> org_id;
  std::string column2;  // the approval id
};
BOOST_DESCRIBE_STRUCT(SignerApprovalSeenParams, (), (org_id, column2))

struct SignerApprovalUsedParams {
  std::optional<std::string> org_id;
  std::string column2;  // the approval id
  std::string column3;  // the document hash
};
BOOST_DESCRIBE_STRUCT(SignerApprovalUsedParams, (), (org_id, column2, column3))

struct SignerHomeProofNonceUsedParams {
  std::optional<std::string> org_id;
  std::string column2;  // the nonce
};
BOOST_DESCRIBE_STRUCT(SignerHomeProofNonceUsedParams, (), (org_id, column2))

struct SignerHomeVisitVoucherNonceUsedParams {
  std::optional<std::string> org_id;
  std::string column2;  // the nonce
};
BOOST_DESCRIBE_STRUCT(SignerHomeVisitVoucherNonceUsedParams, (), (org_id, column2))

struct SignerTechApprovalUsedParams {
  std::optional<std::string> org_id;
  std::string column2;  // the approval id
};
BOOST_DESCRIBE_STRUCT(SignerTechApprovalUsedParams, (), (org_id, column2))

struct SignerTechNonceUsedParams {
  std::optional<std::string> org_id;
  std::string column2;  // the nonce
};
BOOST_DESCRIBE_STRUCT(SignerTechNonceUsedParams, (), (org_id, column2))

// --- the signer's access reads and tech certificates ------------------------

struct SignerComputerLinkByAdminParams {
  OrgID org_id;
  // The admin key alone picks the link within an org; the lookup by tech key also needs the
  // person.
  std::string admin_kid;
};
BOOST_DESCRIBE_STRUCT(SignerComputerLinkByAdminParams, (), (org_id, admin_kid))

struct SignerComputerLinkByTechParams {
  OrgID org_id;
  std::string user_id;
  std::string tech_kid;
};
BOOST_DESCRIBE_STRUCT(SignerComputerLinkByTechParams, (), (org_id, user_id, tech_kid))

struct SignerHomeApprovalIssuedParams {
  // All five fields must match one row, so an approval issued to the same key and person for
  // another aud or kind does not count.
  OrgID org_id;
  std::string kid;
  std::string user_id;
  std::string aud;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(SignerHomeApprovalIssuedParams, (), (org_id, kid, user_id, aud, kind))

struct SignerOrgSettingParams {
  OrgID org_id;
  std::string key;
};
BOOST_DESCRIBE_STRUCT(SignerOrgSettingParams, (), (org_id, key))

struct SignerTechIssuedSinceParams {
  OrgID org_id;
  std::optional<std::string> tech_user;
  // An exclusive lower bound on the certificate's start: one that starts exactly at this moment is
  // left out.
  Time not_before{};
};
BOOST_DESCRIBE_STRUCT(SignerTechIssuedSinceParams, (), (org_id, tech_user, not_before))

struct SignerTechIssuedSinceRow {
  std::string fp;
  Time not_before{};
  Time not_after{};
  bool operator==(const SignerTechIssuedSinceRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerTechIssuedSinceRow, (), (fp, not_before, not_after))

struct SignerTechLiveParams {
  OrgID org_id;
  std::optional<std::string> tech_user;
  // The moment at which a certificate must still be valid; one that ends exactly then is no longer
  // live.
  Time not_after{};
};
BOOST_DESCRIBE_STRUCT(SignerTechLiveParams, (), (org_id, tech_user, not_after))

struct SignerTechLiveRow {
  std::string fp;
  Time not_after{};
  bool operator==(const SignerTechLiveRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerTechLiveRow, (), (fp, not_after))

struct SignerInsertTechCertParams {
  std::string fp;
  OrgID org_id;
  std::string ca_id;
  Bytes host_pub;
  // Networks and groups are each stored as one array value in the certificate's single row.
  std::vector<IPPrefix> networks;
  std::vector<std::string> groups;
  Time not_before{};
  Time not_after{};
  std::string pem;
  // The key by which SignerTechIssuedSince and SignerTechLive later find this certificate. If left
  // empty, neither would return it.
  std::optional<std::string> tech_user;
  std::optional<std::string> tech_kid;
};
BOOST_DESCRIBE_STRUCT(SignerInsertTechCertParams, (),
                      (fp, org_id, ca_id, host_pub, networks, groups, not_before, not_after, pem,
                       tech_user, tech_kid))

// Role bindings and trust rules.
Status InsertRoleBinding(const Context& ctx, DBTX& db, const RoleBindingParams& args);

// Returns the number of rows removed; 0 means there was no such binding.
Result<int64_t> DeleteRoleBinding(const Context& ctx, DBTX& db, const RoleBindingParams& args);

// Removes a person's bindings from every source, both those made by a rule and others.
// DeleteRuleBindings cuts the other way: one source, all people in the org.
Result<int64_t> DeleteUserBindings(const Context& ctx, DBTX& db, const OrgAndUser& args);

Result<int64_t> DeleteRuleBindings(const Context& ctx, DBTX& db,
                                   const DeleteRuleBindingsParams& args);

Result<std::vector<RoleBinding>> ListRoleBindings(const Context& ctx, DBTX& db, const OrgID& args);

// UserRoles and UserBindings run the same select and differ only in row type, so a change to one
// normally belongs in the other.
Result<std::vector<UserRolesRow>> UserRoles(const Context& ctx, DBTX& db,
                                            const OrgAndNamedPerson& args);

Result<std::vector<UserBindingsRow>> UserBindings(const Context& ctx, DBTX& db,
                                                  const OrgAndNamedPerson& args);

// Has no conflict clause, unlike InsertRoleBinding, so a clash with an existing key comes back as
// an error instead of being ignored.
Status InsertOIDCRule(const Context& ctx, DBTX& db, const InsertOIDCRuleParams& args);

// Removes the rule alone. This statement does not touch role_bindings; DeleteRuleBindings is the
// query that removes bindings by source.
Result<int64_t> DeleteOIDCRule(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<std::vector<OidcTrustRule>> ListOIDCRules(const Context& ctx, DBTX& db, const OrgID& args);

Result<std::vector<OidcTrustRule>> SignerOIDCRules(const Context& ctx, DBTX& db, const OrgID& args);

// Invites.
Status InsertInvite(const Context& ctx, DBTX& db, const InsertInviteParams& args);

Status InsertAddDeviceInvite(const Context& ctx, DBTX& db, const InsertAddDeviceInviteParams& args);

// An empty vector means no open invite holds the handle. Hashes are returned instead of a flag, so
// the caller can tell which invite is in the way.
Result<std::vector<Bytes>> InviteHandlePending(const Context& ctx, DBTX& db,
                                               const InviteHandlePendingParams& args);

// False also covers an unknown hash, so it means "not known to be revoked" and not "still valid".
Result<bool> InviteRevoked(const Context& ctx, DBTX& db, const OrgAndHash& args);

Result<std::vector<ListInvitesRow>> ListInvites(const Context& ctx, DBTX& db, const OrgID& args);

// Unknown, used, revoked and expired invites all match no row, so the outcome does not say which
// it was; InviteRevoked can then tell a revoked one apart.
Result<RedeemInviteRow> RedeemInvite(const Context& ctx, DBTX& db, const RedeemInviteParams& args);

// Returns 1 when this call closed the invite and 0 when it was unknown or already used, revoked or
// expired.
Result<int64_t> RevokeInvite(const Context& ctx, DBTX& db, const RevokeInviteParams& args);

Status DeleteOpenAddDeviceInvites(const Context& ctx, DBTX& db,
                                  const DeleteOpenAddDeviceInvitesParams& args);

// Admin devices, approvals, outside devices.
Result<RequestAdminDeviceRow> RequestAdminDevice(const Context& ctx, DBTX& db,
                                                 const RequestAdminDeviceParams& args);

// Success does not prove that a row was written: an existing device with the same key is left as
// it is, whatever its status or owner.
Status InsertAdminDevice(const Context& ctx, DBTX& db, const InsertAdminDeviceParams& args);

// Returns 0 unless the device is pending and belongs to the named person, so a caller must check
// the count before treating the device as approved.
Result<int64_t> ApproveJoinAdminDevice(const Context& ctx, DBTX& db,
                                       const ApproveJoinAdminDeviceParams& args);

// Sets the status whatever the present one is, with no check of the transition; a caller that
// allows only certain steps has to enforce them.
Result<int64_t> SetAdminDeviceStatus(const Context& ctx, DBTX& db,
                                     const SetAdminDeviceStatusParams& args);

Result<int64_t> RevokeUserAdminDevices(const Context& ctx, DBTX& db, const OrgAndUser& args);

// Deletes only after revocation: a pending or approved device gives 0, so it must first pass
// through SetAdminDeviceStatus or RevokeUserAdminDevices.
Result<int64_t> DeleteRevokedAdminDevice(const Context& ctx, DBTX& db, const OrgKey& args);

Status InsertApprovalFull(const Context& ctx, DBTX& db, const InsertApprovalFullParams& args);

Result<Approval> GetApproval(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<std::vector<Approval>> ListPendingApprovals(const Context& ctx, DBTX& db, const OrgID& args);

// A count of 0 means the approval was unknown, already decided or expired. Only the caller that
// gets 1 has made the decision.
Result<int64_t> DecideApprovalWith(const Context& ctx, DBTX& db,
                                   const DecideApprovalWithParams& args);

// Marks an approved request as used. The first call returns 1 and a repeat returns 0, so the count
// is what grants the single use.
Result<int64_t> UseApproval(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<GetLatestTrustApprovalRow> GetLatestTrustApproval(const Context& ctx, DBTX& db,
                                                         const GetLatestTrustApprovalParams& args);

// Returns 1 for a device seen for the first time and 0 for one already recorded.
Result<int64_t> InsertOutsideDevice(const Context& ctx, DBTX& db,
                                    const InsertOutsideDeviceParams& args);

Result<std::vector<OutsideDevice>> ListOutsideDevices(const Context& ctx, DBTX& db,
                                                      const OrgID& args);

Result<std::vector<std::string>> UserTechDevices(const Context& ctx, DBTX& db,
                                                 const OrgAndUser& args);

// Owner credentials and the signer's replay tests.
Result<std::vector<ListOwnerCredentialsRow>> ListOwnerCredentials(const Context& ctx, DBTX& db,
                                                                  const OrgID& args);

Result<int64_t> SignerCountOwnerCredentials(const Context& ctx, DBTX& db, const OrgID& args);

Result<OwnerCredential> SignerOwnerCredential(const Context& ctx, DBTX& db,
                                              const SignerOwnerCredentialParams& args);

Status SignerInsertOwnerCredential(const Context& ctx, DBTX& db,
                                   const SignerInsertOwnerCredentialParams& args);

Status SignerSetOwnerCount(const Context& ctx, DBTX& db, const SignerSetOwnerCountParams& args);

// Asks whether the approval appears in the audit for any document. SignerApprovalUsed asks the
// narrower question about one document hash, so seen but not used with this hash means it was
// spent on something else.
Result<bool> SignerApprovalSeen(const Context& ctx, DBTX& db, const SignerApprovalSeenParams& args);

Result<bool> SignerApprovalUsed(const Context& ctx, DBTX& db, const SignerApprovalUsedParams& args);

// The answer rests on audit rows, so a nonce counts as used only once the operation that consumed
// it has been recorded there. The same holds for the three tests that follow.
Result<bool> SignerHomeProofNonceUsed(const Context& ctx, DBTX& db,
                                      const SignerHomeProofNonceUsedParams& args);

Result<bool> SignerHomeVisitVoucherNonceUsed(const Context& ctx, DBTX& db,
                                             const SignerHomeVisitVoucherNonceUsedParams& args);

Result<bool> SignerTechApprovalUsed(const Context& ctx, DBTX& db,
                                    const SignerTechApprovalUsedParams& args);

Result<bool> SignerTechNonceUsed(const Context& ctx, DBTX& db,
                                 const SignerTechNonceUsedParams& args);

// The signer's access reads and tech certificates.
Result<AdminDevice> SignerGetAdminDevice(const Context& ctx, DBTX& db, const OrgNamedKey& args);

// Looks for key and person together, so a key that belongs to another person finds no row.
Result<TechDevice> SignerGetTechDevice(const Context& ctx, DBTX& db, const OrgKidAndUser& args);

Result<ComputerLink> SignerComputerLinkByAdmin(const Context& ctx, DBTX& db,
                                               const SignerComputerLinkByAdminParams& args);

Result<ComputerLink> SignerComputerLinkByTech(const Context& ctx, DBTX& db,
                                              const SignerComputerLinkByTechParams& args);

// A block and a retired key live in separate tables. False here says nothing about
// SignerTechKeyRetired, so a full check of a key asks both.
Result<bool> SignerTechDeviceBlocked(const Context& ctx, DBTX& db, const OrgAndKid& args);

Result<bool> SignerTechKeyRetired(const Context& ctx, DBTX& db, const OrgAndKid& args);

Result<bool> SignerHomeApprovalIssued(const Context& ctx, DBTX& db,
                                      const SignerHomeApprovalIssuedParams& args);

Result<int64_t> SignerHomeRev(const Context& ctx, DBTX& db, const OrgID& args);

Result<json::RawJson> SignerOrgSetting(const Context& ctx, DBTX& db,
                                       const SignerOrgSettingParams& args);

Result<IPPrefix> SignerTechPrefix(const Context& ctx, DBTX& db, const OrgID& args);

// Returns certificates by when they start, including ones that have ended or been blocklisted
// since, which suits counting what was issued. SignerTechLive answers what is still in force.
Result<std::vector<SignerTechIssuedSinceRow>> SignerTechIssuedSince(
    const Context& ctx, DBTX& db, const SignerTechIssuedSinceParams& args);

Result<std::vector<SignerTechLiveRow>> SignerTechLive(const Context& ctx, DBTX& db,
                                                      const SignerTechLiveParams& args);

Status SignerInsertTechCert(const Context& ctx, DBTX& db, const SignerInsertTechCertParams& args);

}  // namespace korvel::store::db
