// The access query file: role bindings, identity-provider trust rules, invites,
// admin devices, approvals, outside devices, Owner credentials, the signer's
// replay tests over its audit and its reads of the rows that decide who may
// act. Each statement is one constant descriptor, run with Do() of
// store/db/statement.h; nothing else is kept, so thread-safety is the
// executor's.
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
#include "store/db/admin_device_state_codec.h"
#include "store/db/models_access.h"
#include "store/db/params.h"
#include "store/db/role_codec.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// --- role bindings and trust rules ------------------------------------------

struct InsertRoleBindingParams {
  std::string org_id;
  std::string user_id;
  Role role{};
  std::string source;
};
BOOST_DESCRIBE_STRUCT(InsertRoleBindingParams, (), (org_id, user_id, role, source))

struct DeleteRoleBindingParams {
  std::string org_id;
  std::string user_id;
  Role role{};
  std::string source;
};
BOOST_DESCRIBE_STRUCT(DeleteRoleBindingParams, (), (org_id, user_id, role, source))

struct DeleteRuleBindingsParams {
  std::string org_id;
  std::string source;
};
BOOST_DESCRIBE_STRUCT(DeleteRuleBindingsParams, (), (org_id, source))

struct UserRolesRow {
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
  std::string org_id;
  std::string id;
  std::string issuer;
  std::string client_id;
  std::string claim;
  std::string value;
  Role role{};
  json::RawJson mfa_claim;
  bool auto_approve_devices = false;
  std::optional<std::string> home_org;
};
BOOST_DESCRIBE_STRUCT(InsertOIDCRuleParams, (),
                      (org_id, id, issuer, client_id, claim, value, role, mfa_claim,
                       auto_approve_devices, home_org))

// --- invites ----------------------------------------------------------------

struct InsertInviteParams {
  std::string org_id;
  Bytes hash;
  std::optional<Role> role;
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

struct ListInvitesRow {
  Bytes hash;
  std::optional<Role> role;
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
  std::optional<Role> role;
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
  AdminDeviceStatus status{};
  bool new_ = false;  // a freshly inserted row, not a refreshed one
  bool operator==(const RequestAdminDeviceRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(RequestAdminDeviceRow, (), (status, new_))

struct InsertAdminDeviceParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  AdminDeviceStatus status{};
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
  AdminDeviceStatus status{};
  std::optional<std::string> approved_by;
};
BOOST_DESCRIBE_STRUCT(SetAdminDeviceStatusParams, (), (org_id, kid, status, approved_by))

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

// `decision` is bound as the bytes of its JSON text (the column is bytea).
struct DecideApprovalWithParams {
  std::string org_id;
  std::string id;
  std::string state;
  std::optional<std::string> decided_by;
  JsonBytea decision;
};
BOOST_DESCRIBE_STRUCT(DecideApprovalWithParams, (), (org_id, id, state, decided_by, decision))

struct GetLatestTrustApprovalParams {
  std::string org_id;
  std::string column2;  // the purpose
  Time created_at{};    // the earliest creation time
};
BOOST_DESCRIBE_STRUCT(GetLatestTrustApprovalParams, (), (org_id, column2, created_at))

struct GetLatestTrustApprovalRow {
  std::string id;
  ApprovalState state{};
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

// Role bindings and trust rules.
inline constexpr Exec<InsertRoleBindingParams> InsertRoleBinding{
    R"sql(-- name: InsertRoleBinding :exec
INSERT INTO role_bindings (org_id, user_id, role, source)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr ExecRows<DeleteRoleBindingParams> DeleteRoleBinding{
    R"sql(-- name: DeleteRoleBinding :execrows
DELETE FROM role_bindings
WHERE org_id = $1 AND user_id = $2 AND role = $3 AND source = $4
)sql"};

inline constexpr ExecRows<OrgAndUser> DeleteUserBindings{R"sql(-- name: DeleteUserBindings :execrows
DELETE FROM role_bindings
WHERE org_id = $1 AND user_id = $2
)sql"};

inline constexpr ExecRows<DeleteRuleBindingsParams> DeleteRuleBindings{
    R"sql(-- name: DeleteRuleBindings :execrows
DELETE FROM role_bindings
WHERE org_id = $1 AND source = $2
)sql"};

inline constexpr Many<RoleBinding, std::string> ListRoleBindings{
    R"sql(-- name: ListRoleBindings :many
SELECT org_id, user_id, role, source, created_at, updated_at
FROM role_bindings
WHERE org_id = $1
ORDER BY user_id, role
)sql"};

inline constexpr Many<UserRolesRow, OrgAndUser> UserRoles{R"sql(-- name: UserRoles :many
SELECT role, source
FROM role_bindings
WHERE org_id = $1 AND user_id = $2
)sql"};

inline constexpr Many<UserBindingsRow, OrgAndUser> UserBindings{R"sql(-- name: UserBindings :many
SELECT role, source
FROM role_bindings
WHERE org_id = $1 AND user_id = $2
)sql"};

inline constexpr Exec<InsertOIDCRuleParams> InsertOIDCRule{R"sql(-- name: InsertOIDCRule :exec
INSERT INTO oidc_trust_rules
  (org_id, id, issuer, client_id, claim, value, role, mfa_claim, auto_approve_devices, home_org)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
)sql"};

inline constexpr ExecRows<OrgAndId> DeleteOIDCRule{R"sql(-- name: DeleteOIDCRule :execrows
DELETE FROM oidc_trust_rules
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Many<OidcTrustRule, std::string> ListOIDCRules{R"sql(-- name: ListOIDCRules :many
SELECT org_id, id, issuer, client_id, claim, value, role, mfa_claim, auto_approve_devices,
       created_at, updated_at, home_org
FROM oidc_trust_rules
WHERE org_id = $1
ORDER BY id
)sql"};

inline constexpr Many<OidcTrustRule, std::string> SignerOIDCRules{
    R"sql(-- name: SignerOIDCRules :many
SELECT org_id, id, issuer, client_id, claim, value, role, mfa_claim, auto_approve_devices,
       created_at, updated_at, home_org
FROM oidc_trust_rules
WHERE org_id = $1
ORDER BY id
)sql"};

// Invites.
inline constexpr Exec<InsertInviteParams> InsertInvite{R"sql(-- name: InsertInvite :exec
INSERT INTO user_invites
  (org_id, hash, role, created_by, expires_at, display_name, handle, approve_device, expect_upn)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
)sql"};

inline constexpr Exec<InsertAddDeviceInviteParams> InsertAddDeviceInvite{
    R"sql(-- name: InsertAddDeviceInvite :exec
INSERT INTO user_invites (org_id, hash, user_id, created_by, expires_at)
VALUES ($1, $2, $3, $4, $5)
)sql"};

inline constexpr Many<Bytes, InviteHandlePendingParams> InviteHandlePending{
    R"sql(-- name: InviteHandlePending :many
SELECT hash
FROM user_invites
WHERE org_id = $1
  AND lower(handle) = lower($2)
  AND used_at IS NULL
  AND revoked_at IS NULL
  AND expires_at > now()
)sql"};

inline constexpr One<bool, OrgAndHash> InviteRevoked{R"sql(-- name: InviteRevoked :one
SELECT EXISTS (
  SELECT 1 FROM user_invites
  WHERE org_id = $1 AND hash = $2 AND revoked_at IS NOT NULL
)
)sql"};

inline constexpr Many<ListInvitesRow, std::string> ListInvites{R"sql(-- name: ListInvites :many
SELECT hash, role, user_id, display_name, handle, created_by, created_at, expires_at,
       used_at, used_by, revoked_at, revoked_by, approve_device, expect_upn
FROM user_invites
WHERE org_id = $1
ORDER BY created_at DESC, hash
)sql"};

inline constexpr One<RedeemInviteRow, RedeemInviteParams> RedeemInvite{
    R"sql(-- name: RedeemInvite :one
UPDATE user_invites
SET used_at = now(), used_by = $3
WHERE org_id = $1
  AND hash = $2
  AND used_at IS NULL
  AND revoked_at IS NULL
  AND expires_at > $4
RETURNING role, created_by, display_name, handle, user_id, approve_device, expect_upn
)sql"};

inline constexpr ExecRows<RevokeInviteParams> RevokeInvite{R"sql(-- name: RevokeInvite :execrows
UPDATE user_invites
SET revoked_at = now(), revoked_by = $3
WHERE org_id = $1
  AND hash = $2
  AND used_at IS NULL
  AND revoked_at IS NULL
  AND expires_at > $4
)sql"};

inline constexpr Exec<DeleteOpenAddDeviceInvitesParams> DeleteOpenAddDeviceInvites{
    R"sql(-- name: DeleteOpenAddDeviceInvites :exec
DELETE FROM user_invites
WHERE org_id = $1 AND user_id = $2 AND used_at IS NULL
)sql"};

// Admin devices, approvals, outside devices.
inline constexpr One<RequestAdminDeviceRow, RequestAdminDeviceParams> RequestAdminDevice{
    R"sql(-- name: RequestAdminDevice :one
INSERT INTO admin_devices
  (org_id, kid, user_id, status, name, os, ip, passkey, expires_at, invited_by)
VALUES ($1, $2, $3, 'pending', $4, $5, $6, $7, $8, $9)
ON CONFLICT (org_id, kid) DO UPDATE
SET name = EXCLUDED.name,
    os = EXCLUDED.os,
    ip = EXCLUDED.ip,
    passkey = EXCLUDED.passkey,
    expires_at = EXCLUDED.expires_at,
    invited_by = coalesce(EXCLUDED.invited_by, admin_devices.invited_by)
WHERE admin_devices.status = 'pending' AND admin_devices.user_id = EXCLUDED.user_id
RETURNING status, (xmax = 0) AS new
)sql"};

inline constexpr Exec<InsertAdminDeviceParams> InsertAdminDevice{
    R"sql(-- name: InsertAdminDevice :exec
INSERT INTO admin_devices (org_id, kid, user_id, status, approved_by, name)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (org_id, kid) DO NOTHING
)sql"};

inline constexpr ExecRows<ApproveJoinAdminDeviceParams> ApproveJoinAdminDevice{
    R"sql(-- name: ApproveJoinAdminDevice :execrows
UPDATE admin_devices
SET status = 'approved', approved_by = $3, expires_at = NULL
WHERE org_id = $1 AND kid = $2 AND user_id = $4 AND status = 'pending'
)sql"};

inline constexpr ExecRows<SetAdminDeviceStatusParams> SetAdminDeviceStatus{
    R"sql(-- name: SetAdminDeviceStatus :execrows
UPDATE admin_devices
SET status = $3,
    approved_by = $4,
    expires_at = CASE WHEN $3 = 'pending' THEN expires_at END
WHERE org_id = $1 AND kid = $2
)sql"};

inline constexpr ExecRows<OrgAndUser> RevokeUserAdminDevices{
    R"sql(-- name: RevokeUserAdminDevices :execrows
UPDATE admin_devices
SET status = 'revoked'
WHERE org_id = $1 AND user_id = $2 AND status <> 'revoked'
)sql"};

inline constexpr ExecRows<OrgAndKid> DeleteRevokedAdminDevice{
    R"sql(-- name: DeleteRevokedAdminDevice :execrows
DELETE FROM admin_devices
WHERE org_id = $1 AND kid = $2 AND status = 'revoked'
)sql"};

inline constexpr Exec<InsertApprovalFullParams> InsertApprovalFull{
    R"sql(-- name: InsertApprovalFull :exec
INSERT INTO approvals (id, org_id, kind, subject, requested_by, expires_at)
VALUES ($1, $2, $3, $4, $5, $6)
)sql"};

inline constexpr One<Approval, OrgAndId> GetApproval{R"sql(-- name: GetApproval :one
SELECT id, org_id, kind, subject, requested_by, state, decided_by, decided_at, created_at,
       updated_at, decision, expires_at
FROM approvals
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Many<Approval, std::string> ListPendingApprovals{
    R"sql(-- name: ListPendingApprovals :many
SELECT id, org_id, kind, subject, requested_by, state, decided_by, decided_at, created_at,
       updated_at, decision, expires_at
FROM approvals
WHERE org_id = $1
  AND state = 'pending'
  AND (expires_at IS NULL OR expires_at > now())
ORDER BY created_at
)sql"};

inline constexpr ExecRows<DecideApprovalWithParams> DecideApprovalWith{
    R"sql(-- name: DecideApprovalWith :execrows
UPDATE approvals
SET state = $3, decided_by = $4, decided_at = now(), decision = $5
WHERE org_id = $1
  AND id = $2
  AND state = 'pending'
  AND (expires_at IS NULL OR expires_at > now())
)sql"};

inline constexpr ExecRows<OrgAndId> UseApproval{R"sql(-- name: UseApproval :execrows
UPDATE approvals
SET state = 'used'
WHERE org_id = $1 AND id = $2 AND state = 'approved'
)sql"};

inline constexpr One<GetLatestTrustApprovalRow, GetLatestTrustApprovalParams>
    GetLatestTrustApproval{R"sql(-- name: GetLatestTrustApproval :one
SELECT id, state, expires_at, decided_at
FROM approvals
WHERE org_id = $1
  AND kind = 'anchor-use'
  AND subject->>'purpose' = $2::text
  AND created_at >= $3
ORDER BY created_at DESC
LIMIT 1
)sql"};

inline constexpr ExecRows<InsertOutsideDeviceParams> InsertOutsideDevice{
    R"sql(-- name: InsertOutsideDevice :execrows
INSERT INTO outside_devices (org_id, kid, user_id, home_org)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr Many<OutsideDevice, std::string> ListOutsideDevices{
    R"sql(-- name: ListOutsideDevices :many
SELECT org_id, kid, user_id, home_org, first_seen, created_at, updated_at
FROM outside_devices
WHERE org_id = $1
ORDER BY first_seen
)sql"};

inline constexpr Many<std::string, OrgAndUser> UserTechDevices{R"sql(-- name: UserTechDevices :many
SELECT kid
FROM tech_devices
WHERE org_id = $1 AND user_id = $2 AND status <> 'revoked'
)sql"};

// Owner credentials and the signer's replay tests.
inline constexpr Many<ListOwnerCredentialsRow, std::string> ListOwnerCredentials{
    R"sql(-- name: ListOwnerCredentials :many
SELECT org_id, user_id, credential_id, sign_count, bound_by, created_at
FROM owner_credentials
WHERE org_id = $1
ORDER BY created_at
)sql"};

inline constexpr One<int64_t, std::string> SignerCountOwnerCredentials{
    R"sql(-- name: SignerCountOwnerCredentials :one
SELECT count(*)
FROM owner_credentials
WHERE org_id = $1
)sql"};

inline constexpr One<OwnerCredential, SignerOwnerCredentialParams> SignerOwnerCredential{
    R"sql(-- name: SignerOwnerCredential :one
SELECT org_id, user_id, credential_id, public_key, sign_count, bound_by, created_at, updated_at
FROM owner_credentials
WHERE org_id = $1 AND credential_id = $2
)sql"};

inline constexpr Exec<SignerInsertOwnerCredentialParams> SignerInsertOwnerCredential{
    R"sql(-- name: SignerInsertOwnerCredential :exec
INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, sign_count, bound_by)
VALUES ($1, $2, $3, $4, $5, $6)
)sql"};

inline constexpr Exec<SignerSetOwnerCountParams> SignerSetOwnerCount{
    R"sql(-- name: SignerSetOwnerCount :exec
UPDATE owner_credentials
SET sign_count = $3
WHERE org_id = $1 AND credential_id = $2
)sql"};

inline constexpr One<bool, SignerApprovalSeenParams> SignerApprovalSeen{
    R"sql(-- name: SignerApprovalSeen :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op IN ('SignTrustDoc', 'SignStatement', 'BindOwner', 'UnbindOwner', 'RotateOwner',
               'RequestOrgRetire', 'CancelOrgRetire')
    AND detail->>'approval' = $2::text
)
)sql"};

inline constexpr One<bool, SignerApprovalUsedParams> SignerApprovalUsed{
    R"sql(-- name: SignerApprovalUsed :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op IN ('SignTrustDoc', 'SignStatement', 'BindOwner', 'UnbindOwner', 'RotateOwner',
               'RequestOrgRetire', 'CancelOrgRetire')
    AND detail->>'approval' = $2::text
    AND detail->>'hash' = $3::text
)
)sql"};

inline constexpr One<bool, SignerHomeProofNonceUsedParams> SignerHomeProofNonceUsed{
    R"sql(-- name: SignerHomeProofNonceUsed :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op = 'SignHomeApproval'
    AND detail->>'home_proof_nonce' = $2::text
)
)sql"};

inline constexpr One<bool, SignerHomeVisitVoucherNonceUsedParams> SignerHomeVisitVoucherNonceUsed{
    R"sql(-- name: SignerHomeVisitVoucherNonceUsed :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op = 'SignHomeVisitVoucher'
    AND detail->>'home_proof_nonce' = $2::text
)
)sql"};

inline constexpr One<bool, SignerTechApprovalUsedParams> SignerTechApprovalUsed{
    R"sql(-- name: SignerTechApprovalUsed :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op = 'IssueTechCert'
    AND detail->>'approval' = $2::text
)
)sql"};

inline constexpr One<bool, SignerTechNonceUsedParams> SignerTechNonceUsed{
    R"sql(-- name: SignerTechNonceUsed :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op = 'IssueTechCert'
    AND detail->>'nonce' = $2::text
)
)sql"};

// The signer's access reads and tech certificates.
inline constexpr One<AdminDevice, OrgAndKid> SignerGetAdminDevice{
    R"sql(-- name: SignerGetAdminDevice :one
SELECT org_id, kid, user_id, status, approved_by, created_at, updated_at, name, os, ip, passkey,
       expires_at, invited_by, outside_local, outside_home, local_until
FROM admin_devices
WHERE org_id = $1 AND kid = $2
)sql"};

inline constexpr One<TechDevice, OrgKidAndUser> SignerGetTechDevice{
    R"sql(-- name: SignerGetTechDevice :one
SELECT org_id, kid, user_id, status, approved_by, auto, created_at, updated_at, name,
       last_mint_at, tpm_proven, outside_local, outside_home, local_until
FROM tech_devices
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql"};

inline constexpr One<ComputerLink, SignerComputerLinkByAdminParams> SignerComputerLinkByAdmin{
    R"sql(-- name: SignerComputerLinkByAdmin :one
SELECT org_id, user_id, admin_kid, tech_kid, link, source, join_id, created_at, updated_at
FROM computer_links
WHERE org_id = $1 AND admin_kid = $2
)sql"};

inline constexpr One<ComputerLink, SignerComputerLinkByTechParams> SignerComputerLinkByTech{
    R"sql(-- name: SignerComputerLinkByTech :one
SELECT org_id, user_id, admin_kid, tech_kid, link, source, join_id, created_at, updated_at
FROM computer_links
WHERE org_id = $1 AND user_id = $2 AND tech_kid = $3
)sql"};

inline constexpr One<bool, OrgAndKid> SignerTechDeviceBlocked{
    R"sql(-- name: SignerTechDeviceBlocked :one
SELECT EXISTS (
  SELECT 1 FROM tech_device_blocks
  WHERE org_id = $1 AND kid = $2
)
)sql"};

inline constexpr One<bool, OrgAndKid> SignerTechKeyRetired{R"sql(-- name: SignerTechKeyRetired :one
SELECT EXISTS (
  SELECT 1 FROM retired_keys
  WHERE org_id = $1 AND kid = $2
)
)sql"};

inline constexpr One<bool, SignerHomeApprovalIssuedParams> SignerHomeApprovalIssued{
    R"sql(-- name: SignerHomeApprovalIssued :one
SELECT EXISTS (
  SELECT 1 FROM home_approvals_issued
  WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND aud = $4 AND kind = $5
)
)sql"};

inline constexpr One<int64_t, std::string> SignerHomeRev{R"sql(-- name: SignerHomeRev :one
SELECT rev
FROM home_rev
WHERE org_id = $1
)sql"};

inline constexpr One<json::RawJson, SignerOrgSettingParams> SignerOrgSetting{
    R"sql(-- name: SignerOrgSetting :one
SELECT value
FROM org_settings
WHERE org_id = $1 AND key = $2
)sql"};

inline constexpr One<IPPrefix, std::string> SignerTechPrefix{R"sql(-- name: SignerTechPrefix :one
SELECT prefix
FROM prefixes
WHERE org_id = $1 AND purpose = 'tech'
)sql"};

inline constexpr Many<SignerTechIssuedSinceRow, SignerTechIssuedSinceParams> SignerTechIssuedSince{
    R"sql(-- name: SignerTechIssuedSince :many
SELECT fp, not_before, not_after
FROM issued_certs
WHERE org_id = $1 AND tech_user = $2 AND not_before > $3
ORDER BY not_before
)sql"};

inline constexpr Many<SignerTechLiveRow, SignerTechLiveParams> SignerTechLive{
    R"sql(-- name: SignerTechLive :many
SELECT c.fp, c.not_after
FROM issued_certs c
WHERE c.org_id = $1
  AND c.tech_user = $2
  AND c.not_after > $3
  AND NOT EXISTS (
    SELECT 1 FROM blocklist b
    WHERE b.org_id = c.org_id AND b.fp = c.fp
  )
)sql"};

inline constexpr Exec<SignerInsertTechCertParams> SignerInsertTechCert{
    R"sql(-- name: SignerInsertTechCert :exec
INSERT INTO issued_certs
  (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
   not_after, issuance_path, state, pem, tech_user, tech_kid)
VALUES ($1, $2, $3, NULL, 'tech', $4, $5, $6, $7, $8, 'tech-mint', 'live', $9, $10, $11)
)sql"};

}  // namespace korvel::store::db
