// The access query file: role bindings, identity-provider trust rules,
// invites, admin devices, approvals, outside devices, Owner credentials,
// the signer's replay tests over its audit and its reads of the rows that
// decide who may act. One fixed statement per method; no state besides the
// executor, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/models_access.h"
#include "store/db/query_base.h"

namespace korvel::store::db {

// --- role bindings and trust rules ------------------------------------------

struct InsertRoleBindingParams {
  std::string org_id;
  std::string user_id;
  std::string role;
  std::string source;
};
BOOST_DESCRIBE_STRUCT(InsertRoleBindingParams, (), (org_id, user_id, role, source))

struct DeleteRoleBindingParams {
  std::string org_id;
  std::string user_id;
  std::string role;
  std::string source;
};
BOOST_DESCRIBE_STRUCT(DeleteRoleBindingParams, (), (org_id, user_id, role, source))

struct DeleteUserBindingsParams {
  std::string org_id;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(DeleteUserBindingsParams, (), (org_id, user_id))

struct DeleteRuleBindingsParams {
  std::string org_id;
  std::string source;
};
BOOST_DESCRIBE_STRUCT(DeleteRuleBindingsParams, (), (org_id, source))

struct UserRolesParams {
  std::string org_id;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(UserRolesParams, (), (org_id, user_id))

struct UserRolesRow {
  std::string role;
  std::string source;
  bool operator==(const UserRolesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(UserRolesRow, (), (role, source))

struct UserBindingsParams {
  std::string org_id;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(UserBindingsParams, (), (org_id, user_id))

struct UserBindingsRow {
  std::string role;
  std::string source;
  bool operator==(const UserBindingsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(UserBindingsRow, (), (role, source))

struct InsertOIDCRuleParams {
  std::string org_id;
  std::string id;
  std::string issuer;
  std::string client_id;
  std::string claim;
  std::string value;
  std::string role;
  json::RawJson mfa_claim;
  bool auto_approve_devices = false;
  std::optional<std::string> home_org;
};
BOOST_DESCRIBE_STRUCT(InsertOIDCRuleParams, (),
                      (org_id, id, issuer, client_id, claim, value, role, mfa_claim,
                       auto_approve_devices, home_org))

struct DeleteOIDCRuleParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(DeleteOIDCRuleParams, (), (org_id, id))

// --- invites ----------------------------------------------------------------

struct InsertInviteParams {
  std::string org_id;
  Bytes hash;
  std::optional<std::string> role;
  std::string created_by;
  Time expires_at{};
  std::optional<std::string> display_name;
  std::optional<std::string> handle;
  bool approve_device = false;
  std::optional<std::string> expect_upn;
};
BOOST_DESCRIBE_STRUCT(InsertInviteParams, (),
                      (org_id, hash, role, created_by, expires_at, display_name, handle,
                       approve_device, expect_upn))

struct InsertAddDeviceInviteParams {
  std::string org_id;
  Bytes hash;
  std::optional<std::string> user_id;
  std::string created_by;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(InsertAddDeviceInviteParams, (),
                      (org_id, hash, user_id, created_by, expires_at))

struct InviteHandlePendingParams {
  std::string org_id;
  std::string lower;
};
BOOST_DESCRIBE_STRUCT(InviteHandlePendingParams, (), (org_id, lower))

struct InviteRevokedParams {
  std::string org_id;
  Bytes hash;
};
BOOST_DESCRIBE_STRUCT(InviteRevokedParams, (), (org_id, hash))

struct ListInvitesRow {
  Bytes hash;
  std::optional<std::string> role;
  std::optional<std::string> user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> handle;
  std::string created_by;
  Time created_at{};
  Time expires_at{};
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
  std::string org_id;
  Bytes hash;
  std::optional<std::string> used_by;
  Time expires_at{};  // the moment the invite must still be valid at
};
BOOST_DESCRIBE_STRUCT(RedeemInviteParams, (), (org_id, hash, used_by, expires_at))

struct RedeemInviteRow {
  std::optional<std::string> role;
  std::string created_by;
  std::optional<std::string> display_name;
  std::optional<std::string> handle;
  std::optional<std::string> user_id;
  bool approve_device = false;
  std::optional<std::string> expect_upn;
  bool operator==(const RedeemInviteRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(RedeemInviteRow, (),
                      (role, created_by, display_name, handle, user_id, approve_device, expect_upn))

struct RevokeInviteParams {
  std::string org_id;
  Bytes hash;
  std::optional<std::string> revoked_by;
  Time expires_at{};  // the moment the invite must still be open at
};
BOOST_DESCRIBE_STRUCT(RevokeInviteParams, (), (org_id, hash, revoked_by, expires_at))

struct DeleteOpenAddDeviceInvitesParams {
  std::string org_id;
  std::optional<std::string> user_id;
};
BOOST_DESCRIBE_STRUCT(DeleteOpenAddDeviceInvitesParams, (), (org_id, user_id))

// --- admin devices, approvals, outside devices ------------------------------

struct RequestAdminDeviceParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::string name;
  std::string os;
  std::string ip;
  json::RawJson passkey;
  std::optional<Time> expires_at;
  std::optional<std::string> invited_by;
};
BOOST_DESCRIBE_STRUCT(RequestAdminDeviceParams, (),
                      (org_id, kid, user_id, name, os, ip, passkey, expires_at, invited_by))

struct RequestAdminDeviceRow {
  std::string status;
  bool new_ = false;  // a freshly inserted row, not a refreshed one
  bool operator==(const RequestAdminDeviceRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(RequestAdminDeviceRow, (), (status, new_))

struct InsertAdminDeviceParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::string status;
  std::optional<std::string> approved_by;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(InsertAdminDeviceParams, (),
                      (org_id, kid, user_id, status, approved_by, name))

struct ApproveJoinAdminDeviceParams {
  std::string org_id;
  std::string kid;
  std::optional<std::string> approved_by;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(ApproveJoinAdminDeviceParams, (), (org_id, kid, approved_by, user_id))

struct SetAdminDeviceStatusParams {
  std::string org_id;
  std::string kid;
  std::string status;
  std::optional<std::string> approved_by;
};
BOOST_DESCRIBE_STRUCT(SetAdminDeviceStatusParams, (), (org_id, kid, status, approved_by))

struct RevokeUserAdminDevicesParams {
  std::string org_id;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(RevokeUserAdminDevicesParams, (), (org_id, user_id))

struct DeleteRevokedAdminDeviceParams {
  std::string org_id;
  std::string kid;
};
BOOST_DESCRIBE_STRUCT(DeleteRevokedAdminDeviceParams, (), (org_id, kid))

struct InsertApprovalFullParams {
  std::string id;
  std::string org_id;
  std::string kind;
  json::RawJson subject;
  std::string requested_by;
  std::optional<Time> expires_at;
};
BOOST_DESCRIBE_STRUCT(InsertApprovalFullParams, (),
                      (id, org_id, kind, subject, requested_by, expires_at))

struct GetApprovalParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetApprovalParams, (), (org_id, id))

// `decision` is bound as the bytes of its JSON text (the column is bytea).
struct DecideApprovalWithParams {
  std::string org_id;
  std::string id;
  std::string state;
  std::optional<std::string> decided_by;
  json::RawJson decision;
};
BOOST_DESCRIBE_STRUCT(DecideApprovalWithParams, (), (org_id, id, state, decided_by, decision))

struct UseApprovalParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(UseApprovalParams, (), (org_id, id))

struct GetLatestTrustApprovalParams {
  std::string org_id;
  std::string column2;  // the purpose
  Time created_at{};    // the earliest creation time
};
BOOST_DESCRIBE_STRUCT(GetLatestTrustApprovalParams, (), (org_id, column2, created_at))

struct GetLatestTrustApprovalRow {
  std::string id;
  std::string state;
  std::optional<Time> expires_at;
  std::optional<Time> decided_at;
  bool operator==(const GetLatestTrustApprovalRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetLatestTrustApprovalRow, (), (id, state, expires_at, decided_at))

struct InsertOutsideDeviceParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::string home_org;
};
BOOST_DESCRIBE_STRUCT(InsertOutsideDeviceParams, (), (org_id, kid, user_id, home_org))

struct UserTechDevicesParams {
  std::string org_id;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(UserTechDevicesParams, (), (org_id, user_id))

// --- Owner credentials and the signer's replay tests ------------------------

struct ListOwnerCredentialsRow {
  std::string org_id;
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
  std::string org_id;
  std::string user_id;
  Bytes credential_id;
  Bytes public_key;
  int64_t sign_count = 0;
  std::string bound_by;
};
BOOST_DESCRIBE_STRUCT(SignerInsertOwnerCredentialParams, (),
                      (org_id, user_id, credential_id, public_key, sign_count, bound_by))

struct SignerOwnerCredentialParams {
  std::string org_id;
  Bytes credential_id;
};
BOOST_DESCRIBE_STRUCT(SignerOwnerCredentialParams, (), (org_id, credential_id))

struct SignerSetOwnerCountParams {
  std::string org_id;
  Bytes credential_id;
  int64_t sign_count = 0;
};
BOOST_DESCRIBE_STRUCT(SignerSetOwnerCountParams, (), (org_id, credential_id, sign_count))

struct SignerApprovalSeenParams {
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

struct SignerGetAdminDeviceParams {
  std::string org_id;
  std::string kid;
};
BOOST_DESCRIBE_STRUCT(SignerGetAdminDeviceParams, (), (org_id, kid))

struct SignerGetTechDeviceParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(SignerGetTechDeviceParams, (), (org_id, kid, user_id))

struct SignerComputerLinkByAdminParams {
  std::string org_id;
  std::string admin_kid;
};
BOOST_DESCRIBE_STRUCT(SignerComputerLinkByAdminParams, (), (org_id, admin_kid))

struct SignerComputerLinkByTechParams {
  std::string org_id;
  std::string user_id;
  std::string tech_kid;
};
BOOST_DESCRIBE_STRUCT(SignerComputerLinkByTechParams, (), (org_id, user_id, tech_kid))

struct SignerTechDeviceBlockedParams {
  std::string org_id;
  std::string kid;
};
BOOST_DESCRIBE_STRUCT(SignerTechDeviceBlockedParams, (), (org_id, kid))

struct SignerTechKeyRetiredParams {
  std::string org_id;
  std::string kid;
};
BOOST_DESCRIBE_STRUCT(SignerTechKeyRetiredParams, (), (org_id, kid))

struct SignerHomeApprovalIssuedParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::string aud;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(SignerHomeApprovalIssuedParams, (), (org_id, kid, user_id, aud, kind))

struct SignerOrgSettingParams {
  std::string org_id;
  std::string key;
};
BOOST_DESCRIBE_STRUCT(SignerOrgSettingParams, (), (org_id, key))

struct SignerTechIssuedSinceParams {
  std::string org_id;
  std::optional<std::string> tech_user;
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
  std::string org_id;
  std::optional<std::string> tech_user;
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
  std::string org_id;
  std::string ca_id;
  Bytes host_pub;
  std::vector<IPPrefix> networks;
  std::vector<std::string> groups;
  Time not_before{};
  Time not_after{};
  std::string pem;
  std::optional<std::string> tech_user;
  std::optional<std::string> tech_kid;
};
BOOST_DESCRIBE_STRUCT(SignerInsertTechCertParams, (),
                      (fp, org_id, ca_id, host_pub, networks, groups, not_before, not_after, pem,
                       tech_user, tech_kid))

class AccessQueries : protected virtual QueryBase {
 public:
  // Role bindings and trust rules.
  Status InsertRoleBinding(const Context& ctx, const InsertRoleBindingParams& arg);
  Result<int64_t> DeleteRoleBinding(const Context& ctx, const DeleteRoleBindingParams& arg);
  Result<int64_t> DeleteUserBindings(const Context& ctx, const DeleteUserBindingsParams& arg);
  Result<int64_t> DeleteRuleBindings(const Context& ctx, const DeleteRuleBindingsParams& arg);
  Result<std::vector<RoleBinding>> ListRoleBindings(const Context& ctx, const std::string& org_id);
  Result<std::vector<UserRolesRow>> UserRoles(const Context& ctx, const UserRolesParams& arg);
  Result<std::vector<UserBindingsRow>> UserBindings(const Context& ctx,
                                                    const UserBindingsParams& arg);
  Status InsertOIDCRule(const Context& ctx, const InsertOIDCRuleParams& arg);
  Result<int64_t> DeleteOIDCRule(const Context& ctx, const DeleteOIDCRuleParams& arg);
  Result<std::vector<OidcTrustRule>> ListOIDCRules(const Context& ctx, const std::string& org_id);
  Result<std::vector<OidcTrustRule>> SignerOIDCRules(const Context& ctx, const std::string& org_id);

  // Invites.
  Status InsertInvite(const Context& ctx, const InsertInviteParams& arg);
  Status InsertAddDeviceInvite(const Context& ctx, const InsertAddDeviceInviteParams& arg);
  Result<std::vector<Bytes>> InviteHandlePending(const Context& ctx,
                                                 const InviteHandlePendingParams& arg);
  Result<bool> InviteRevoked(const Context& ctx, const InviteRevokedParams& arg);
  Result<std::vector<ListInvitesRow>> ListInvites(const Context& ctx, const std::string& org_id);
  Result<RedeemInviteRow> RedeemInvite(const Context& ctx, const RedeemInviteParams& arg);
  Result<int64_t> RevokeInvite(const Context& ctx, const RevokeInviteParams& arg);
  Status DeleteOpenAddDeviceInvites(const Context& ctx,
                                    const DeleteOpenAddDeviceInvitesParams& arg);

  // Admin devices, approvals, outside devices.
  Result<RequestAdminDeviceRow> RequestAdminDevice(const Context& ctx,
                                                   const RequestAdminDeviceParams& arg);
  Status InsertAdminDevice(const Context& ctx, const InsertAdminDeviceParams& arg);
  Result<int64_t> ApproveJoinAdminDevice(const Context& ctx,
                                         const ApproveJoinAdminDeviceParams& arg);
  Result<int64_t> SetAdminDeviceStatus(const Context& ctx, const SetAdminDeviceStatusParams& arg);
  Result<int64_t> RevokeUserAdminDevices(const Context& ctx,
                                         const RevokeUserAdminDevicesParams& arg);
  Result<int64_t> DeleteRevokedAdminDevice(const Context& ctx,
                                           const DeleteRevokedAdminDeviceParams& arg);
  Status InsertApprovalFull(const Context& ctx, const InsertApprovalFullParams& arg);
  Result<Approval> GetApproval(const Context& ctx, const GetApprovalParams& arg);
  Result<std::vector<Approval>> ListPendingApprovals(const Context& ctx, const std::string& org_id);
  Result<int64_t> DecideApprovalWith(const Context& ctx, const DecideApprovalWithParams& arg);
  Result<int64_t> UseApproval(const Context& ctx, const UseApprovalParams& arg);
  Result<GetLatestTrustApprovalRow> GetLatestTrustApproval(const Context& ctx,
                                                           const GetLatestTrustApprovalParams& arg);
  Result<int64_t> InsertOutsideDevice(const Context& ctx, const InsertOutsideDeviceParams& arg);
  Result<std::vector<OutsideDevice>> ListOutsideDevices(const Context& ctx,
                                                        const std::string& org_id);
  Result<std::vector<std::string>> UserTechDevices(const Context& ctx,
                                                   const UserTechDevicesParams& arg);

  // Owner credentials and the signer's replay tests.
  Result<std::vector<ListOwnerCredentialsRow>> ListOwnerCredentials(const Context& ctx,
                                                                    const std::string& org_id);
  Result<int64_t> SignerCountOwnerCredentials(const Context& ctx, const std::string& org_id);
  Result<OwnerCredential> SignerOwnerCredential(const Context& ctx,
                                                const SignerOwnerCredentialParams& arg);
  Status SignerInsertOwnerCredential(const Context& ctx,
                                     const SignerInsertOwnerCredentialParams& arg);
  Status SignerSetOwnerCount(const Context& ctx, const SignerSetOwnerCountParams& arg);
  Result<bool> SignerApprovalSeen(const Context& ctx, const SignerApprovalSeenParams& arg);
  Result<bool> SignerApprovalUsed(const Context& ctx, const SignerApprovalUsedParams& arg);
  Result<bool> SignerHomeProofNonceUsed(const Context& ctx,
                                        const SignerHomeProofNonceUsedParams& arg);
  Result<bool> SignerHomeVisitVoucherNonceUsed(const Context& ctx,
                                               const SignerHomeVisitVoucherNonceUsedParams& arg);
  Result<bool> SignerTechApprovalUsed(const Context& ctx, const SignerTechApprovalUsedParams& arg);
  Result<bool> SignerTechNonceUsed(const Context& ctx, const SignerTechNonceUsedParams& arg);

  // The signer's access reads and tech certificates.
  Result<AdminDevice> SignerGetAdminDevice(const Context& ctx,
                                           const SignerGetAdminDeviceParams& arg);
  Result<TechDevice> SignerGetTechDevice(const Context& ctx, const SignerGetTechDeviceParams& arg);
  Result<ComputerLink> SignerComputerLinkByAdmin(const Context& ctx,
                                                 const SignerComputerLinkByAdminParams& arg);
  Result<ComputerLink> SignerComputerLinkByTech(const Context& ctx,
                                                const SignerComputerLinkByTechParams& arg);
  Result<bool> SignerTechDeviceBlocked(const Context& ctx,
                                       const SignerTechDeviceBlockedParams& arg);
  Result<bool> SignerTechKeyRetired(const Context& ctx, const SignerTechKeyRetiredParams& arg);
  Result<bool> SignerHomeApprovalIssued(const Context& ctx,
                                        const SignerHomeApprovalIssuedParams& arg);
  Result<int64_t> SignerHomeRev(const Context& ctx, const std::string& org_id);
  Result<json::RawJson> SignerOrgSetting(const Context& ctx, const SignerOrgSettingParams& arg);
  Result<IPPrefix> SignerTechPrefix(const Context& ctx, const std::string& org_id);
  Result<std::vector<SignerTechIssuedSinceRow>> SignerTechIssuedSince(
      const Context& ctx, const SignerTechIssuedSinceParams& arg);
  Result<std::vector<SignerTechLiveRow>> SignerTechLive(const Context& ctx,
                                                        const SignerTechLiveParams& arg);
  Status SignerInsertTechCert(const Context& ctx, const SignerInsertTechCertParams& arg);

  // Every statement of this query file, for the PREPARE check.
  static const std::vector<NamedStatement>& Statements();
};

}  // namespace korvel::store::db
