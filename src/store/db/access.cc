#include "store/db/access.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- role bindings and trust rules ------------------------------------------

constexpr std::string_view kInsertRoleBinding = R"sql(-- name: InsertRoleBinding :exec
INSERT INTO role_bindings (org_id, user_id, role, source)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql";

constexpr std::string_view kDeleteRoleBinding = R"sql(-- name: DeleteRoleBinding :execrows
DELETE FROM role_bindings
WHERE org_id = $1 AND user_id = $2 AND role = $3 AND source = $4
)sql";

constexpr std::string_view kDeleteUserBindings = R"sql(-- name: DeleteUserBindings :execrows
DELETE FROM role_bindings
WHERE org_id = $1 AND user_id = $2
)sql";

constexpr std::string_view kDeleteRuleBindings = R"sql(-- name: DeleteRuleBindings :execrows
DELETE FROM role_bindings
WHERE org_id = $1 AND source = $2
)sql";

constexpr std::string_view kListRoleBindings = R"sql(-- name: ListRoleBindings :many
SELECT org_id, user_id, role, source, created_at, updated_at
FROM role_bindings
WHERE org_id = $1
ORDER BY user_id, role
)sql";

constexpr std::string_view kUserRoles = R"sql(-- name: UserRoles :many
SELECT role, source
FROM role_bindings
WHERE org_id = $1 AND user_id = $2
)sql";

constexpr std::string_view kUserBindings = R"sql(-- name: UserBindings :many
SELECT role, source
FROM role_bindings
WHERE org_id = $1 AND user_id = $2
)sql";

constexpr std::string_view kInsertOIDCRule = R"sql(-- name: InsertOIDCRule :exec
INSERT INTO oidc_trust_rules
  (org_id, id, issuer, client_id, claim, value, role, mfa_claim, auto_approve_devices, home_org)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
)sql";

constexpr std::string_view kDeleteOIDCRule = R"sql(-- name: DeleteOIDCRule :execrows
DELETE FROM oidc_trust_rules
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kListOIDCRules = R"sql(-- name: ListOIDCRules :many
SELECT org_id, id, issuer, client_id, claim, value, role, mfa_claim, auto_approve_devices,
       created_at, updated_at, home_org
FROM oidc_trust_rules
WHERE org_id = $1
ORDER BY id
)sql";

constexpr std::string_view kSignerOIDCRules = R"sql(-- name: SignerOIDCRules :many
SELECT org_id, id, issuer, client_id, claim, value, role, mfa_claim, auto_approve_devices,
       created_at, updated_at, home_org
FROM oidc_trust_rules
WHERE org_id = $1
ORDER BY id
)sql";

// --- invites ----------------------------------------------------------------

constexpr std::string_view kInsertInvite = R"sql(-- name: InsertInvite :exec
INSERT INTO user_invites
  (org_id, hash, role, created_by, expires_at, display_name, handle, approve_device, expect_upn)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
)sql";

constexpr std::string_view kInsertAddDeviceInvite = R"sql(-- name: InsertAddDeviceInvite :exec
INSERT INTO user_invites (org_id, hash, user_id, created_by, expires_at)
VALUES ($1, $2, $3, $4, $5)
)sql";

constexpr std::string_view kInviteHandlePending = R"sql(-- name: InviteHandlePending :many
SELECT hash
FROM user_invites
WHERE org_id = $1
  AND lower(handle) = lower($2)
  AND used_at IS NULL
  AND revoked_at IS NULL
  AND expires_at > now()
)sql";

constexpr std::string_view kInviteRevoked = R"sql(-- name: InviteRevoked :one
SELECT EXISTS (
  SELECT 1 FROM user_invites
  WHERE org_id = $1 AND hash = $2 AND revoked_at IS NOT NULL
)
)sql";

constexpr std::string_view kListInvites = R"sql(-- name: ListInvites :many
SELECT hash, role, user_id, display_name, handle, created_by, created_at, expires_at,
       used_at, used_by, revoked_at, revoked_by, approve_device, expect_upn
FROM user_invites
WHERE org_id = $1
ORDER BY created_at DESC, hash
)sql";

constexpr std::string_view kRedeemInvite = R"sql(-- name: RedeemInvite :one
UPDATE user_invites
SET used_at = now(), used_by = $3
WHERE org_id = $1
  AND hash = $2
  AND used_at IS NULL
  AND revoked_at IS NULL
  AND expires_at > $4
RETURNING role, created_by, display_name, handle, user_id, approve_device, expect_upn
)sql";

constexpr std::string_view kRevokeInvite = R"sql(-- name: RevokeInvite :execrows
UPDATE user_invites
SET revoked_at = now(), revoked_by = $3
WHERE org_id = $1
  AND hash = $2
  AND used_at IS NULL
  AND revoked_at IS NULL
  AND expires_at > $4
)sql";

constexpr std::string_view kDeleteOpenAddDeviceInvites =
    R"sql(-- name: DeleteOpenAddDeviceInvites :exec
DELETE FROM user_invites
WHERE org_id = $1 AND user_id = $2 AND used_at IS NULL
)sql";

// --- admin devices, approvals, outside devices ------------------------------

constexpr std::string_view kRequestAdminDevice = R"sql(-- name: RequestAdminDevice :one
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
)sql";

constexpr std::string_view kInsertAdminDevice = R"sql(-- name: InsertAdminDevice :exec
INSERT INTO admin_devices (org_id, kid, user_id, status, approved_by, name)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (org_id, kid) DO NOTHING
)sql";

constexpr std::string_view kApproveJoinAdminDevice = R"sql(-- name: ApproveJoinAdminDevice :execrows
UPDATE admin_devices
SET status = 'approved', approved_by = $3, expires_at = NULL
WHERE org_id = $1 AND kid = $2 AND user_id = $4 AND status = 'pending'
)sql";

constexpr std::string_view kSetAdminDeviceStatus = R"sql(-- name: SetAdminDeviceStatus :execrows
UPDATE admin_devices
SET status = $3,
    approved_by = $4,
    expires_at = CASE WHEN $3 = 'pending' THEN expires_at END
WHERE org_id = $1 AND kid = $2
)sql";

constexpr std::string_view kRevokeUserAdminDevices = R"sql(-- name: RevokeUserAdminDevices :execrows
UPDATE admin_devices
SET status = 'revoked'
WHERE org_id = $1 AND user_id = $2 AND status <> 'revoked'
)sql";

constexpr std::string_view kDeleteRevokedAdminDevice =
    R"sql(-- name: DeleteRevokedAdminDevice :execrows
DELETE FROM admin_devices
WHERE org_id = $1 AND kid = $2 AND status = 'revoked'
)sql";

constexpr std::string_view kInsertApprovalFull = R"sql(-- name: InsertApprovalFull :exec
INSERT INTO approvals (id, org_id, kind, subject, requested_by, expires_at)
VALUES ($1, $2, $3, $4, $5, $6)
)sql";

constexpr std::string_view kGetApproval = R"sql(-- name: GetApproval :one
SELECT id, org_id, kind, subject, requested_by, state, decided_by, decided_at, created_at,
       updated_at, decision, expires_at
FROM approvals
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kListPendingApprovals = R"sql(-- name: ListPendingApprovals :many
SELECT id, org_id, kind, subject, requested_by, state, decided_by, decided_at, created_at,
       updated_at, decision, expires_at
FROM approvals
WHERE org_id = $1
  AND state = 'pending'
  AND (expires_at IS NULL OR expires_at > now())
ORDER BY created_at
)sql";

constexpr std::string_view kDecideApprovalWith = R"sql(-- name: DecideApprovalWith :execrows
UPDATE approvals
SET state = $3, decided_by = $4, decided_at = now(), decision = $5
WHERE org_id = $1
  AND id = $2
  AND state = 'pending'
  AND (expires_at IS NULL OR expires_at > now())
)sql";

constexpr std::string_view kUseApproval = R"sql(-- name: UseApproval :execrows
UPDATE approvals
SET state = 'used'
WHERE org_id = $1 AND id = $2 AND state = 'approved'
)sql";

constexpr std::string_view kGetLatestTrustApproval = R"sql(-- name: GetLatestTrustApproval :one
SELECT id, state, expires_at, decided_at
FROM approvals
WHERE org_id = $1
  AND kind = 'anchor-use'
  AND subject->>'purpose' = $2::text
  AND created_at >= $3
ORDER BY created_at DESC
LIMIT 1
)sql";

constexpr std::string_view kInsertOutsideDevice = R"sql(-- name: InsertOutsideDevice :execrows
INSERT INTO outside_devices (org_id, kid, user_id, home_org)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql";

constexpr std::string_view kListOutsideDevices = R"sql(-- name: ListOutsideDevices :many
SELECT org_id, kid, user_id, home_org, first_seen, created_at, updated_at
FROM outside_devices
WHERE org_id = $1
ORDER BY first_seen
)sql";

constexpr std::string_view kUserTechDevices = R"sql(-- name: UserTechDevices :many
SELECT kid
FROM tech_devices
WHERE org_id = $1 AND user_id = $2 AND status <> 'revoked'
)sql";

// --- Owner credentials and the signer's replay tests ------------------------

constexpr std::string_view kListOwnerCredentials = R"sql(-- name: ListOwnerCredentials :many
SELECT org_id, user_id, credential_id, sign_count, bound_by, created_at
FROM owner_credentials
WHERE org_id = $1
ORDER BY created_at
)sql";

constexpr std::string_view kSignerCountOwnerCredentials =
    R"sql(-- name: SignerCountOwnerCredentials :one
SELECT count(*)
FROM owner_credentials
WHERE org_id = $1
)sql";

constexpr std::string_view kSignerOwnerCredential = R"sql(-- name: SignerOwnerCredential :one
SELECT org_id, user_id, credential_id, public_key, sign_count, bound_by, created_at, updated_at
FROM owner_credentials
WHERE org_id = $1 AND credential_id = $2
)sql";

constexpr std::string_view kSignerInsertOwnerCredential =
    R"sql(-- name: SignerInsertOwnerCredential :exec
INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, sign_count, bound_by)
VALUES ($1, $2, $3, $4, $5, $6)
)sql";

constexpr std::string_view kSignerSetOwnerCount = R"sql(-- name: SignerSetOwnerCount :exec
UPDATE owner_credentials
SET sign_count = $3
WHERE org_id = $1 AND credential_id = $2
)sql";

constexpr std::string_view kSignerApprovalSeen = R"sql(-- name: SignerApprovalSeen :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op IN ('SignTrustDoc', 'SignStatement', 'BindOwner', 'UnbindOwner', 'RotateOwner',
               'RequestOrgRetire', 'CancelOrgRetire')
    AND detail->>'approval' = $2::text
)
)sql";

constexpr std::string_view kSignerApprovalUsed = R"sql(-- name: SignerApprovalUsed :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op IN ('SignTrustDoc', 'SignStatement', 'BindOwner', 'UnbindOwner', 'RotateOwner',
               'RequestOrgRetire', 'CancelOrgRetire')
    AND detail->>'approval' = $2::text
    AND detail->>'hash' = $3::text
)
)sql";

constexpr std::string_view kSignerHomeProofNonceUsed =
    R"sql(-- name: SignerHomeProofNonceUsed :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op = 'SignHomeApproval'
    AND detail->>'home_proof_nonce' = $2::text
)
)sql";

constexpr std::string_view kSignerHomeVisitVoucherNonceUsed =
    R"sql(-- name: SignerHomeVisitVoucherNonceUsed :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op = 'SignHomeVisitVoucher'
    AND detail->>'home_proof_nonce' = $2::text
)
)sql";

constexpr std::string_view kSignerTechApprovalUsed = R"sql(-- name: SignerTechApprovalUsed :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op = 'IssueTechCert'
    AND detail->>'approval' = $2::text
)
)sql";

constexpr std::string_view kSignerTechNonceUsed = R"sql(-- name: SignerTechNonceUsed :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op = 'IssueTechCert'
    AND detail->>'nonce' = $2::text
)
)sql";

// --- the signer's access reads and tech certificates ------------------------

constexpr std::string_view kSignerGetAdminDevice = R"sql(-- name: SignerGetAdminDevice :one
SELECT org_id, kid, user_id, status, approved_by, created_at, updated_at, name, os, ip, passkey,
       expires_at, invited_by, outside_local, outside_home, local_until
FROM admin_devices
WHERE org_id = $1 AND kid = $2
)sql";

constexpr std::string_view kSignerGetTechDevice = R"sql(-- name: SignerGetTechDevice :one
SELECT org_id, kid, user_id, status, approved_by, auto, created_at, updated_at, name,
       last_mint_at, tpm_proven, outside_local, outside_home, local_until
FROM tech_devices
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql";

constexpr std::string_view kSignerComputerLinkByAdmin =
    R"sql(-- name: SignerComputerLinkByAdmin :one
SELECT org_id, user_id, admin_kid, tech_kid, link, source, join_id, created_at, updated_at
FROM computer_links
WHERE org_id = $1 AND admin_kid = $2
)sql";

constexpr std::string_view kSignerComputerLinkByTech =
    R"sql(-- name: SignerComputerLinkByTech :one
SELECT org_id, user_id, admin_kid, tech_kid, link, source, join_id, created_at, updated_at
FROM computer_links
WHERE org_id = $1 AND user_id = $2 AND tech_kid = $3
)sql";

constexpr std::string_view kSignerTechDeviceBlocked = R"sql(-- name: SignerTechDeviceBlocked :one
SELECT EXISTS (
  SELECT 1 FROM tech_device_blocks
  WHERE org_id = $1 AND kid = $2
)
)sql";

constexpr std::string_view kSignerTechKeyRetired = R"sql(-- name: SignerTechKeyRetired :one
SELECT EXISTS (
  SELECT 1 FROM retired_keys
  WHERE org_id = $1 AND kid = $2
)
)sql";

constexpr std::string_view kSignerHomeApprovalIssued =
    R"sql(-- name: SignerHomeApprovalIssued :one
SELECT EXISTS (
  SELECT 1 FROM home_approvals_issued
  WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND aud = $4 AND kind = $5
)
)sql";

constexpr std::string_view kSignerHomeRev = R"sql(-- name: SignerHomeRev :one
SELECT rev
FROM home_rev
WHERE org_id = $1
)sql";

constexpr std::string_view kSignerOrgSetting = R"sql(-- name: SignerOrgSetting :one
SELECT value
FROM org_settings
WHERE org_id = $1 AND key = $2
)sql";

constexpr std::string_view kSignerTechPrefix = R"sql(-- name: SignerTechPrefix :one
SELECT prefix
FROM prefixes
WHERE org_id = $1 AND purpose = 'tech'
)sql";

constexpr std::string_view kSignerTechIssuedSince = R"sql(-- name: SignerTechIssuedSince :many
SELECT fp, not_before, not_after
FROM issued_certs
WHERE org_id = $1 AND tech_user = $2 AND not_before > $3
ORDER BY not_before
)sql";

constexpr std::string_view kSignerTechLive = R"sql(-- name: SignerTechLive :many
SELECT c.fp, c.not_after
FROM issued_certs c
WHERE c.org_id = $1
  AND c.tech_user = $2
  AND c.not_after > $3
  AND NOT EXISTS (
    SELECT 1 FROM blocklist b
    WHERE b.org_id = c.org_id AND b.fp = c.fp
  )
)sql";

constexpr std::string_view kSignerInsertTechCert = R"sql(-- name: SignerInsertTechCert :exec
INSERT INTO issued_certs
  (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
   not_after, issuance_path, state, pem, tech_user, tech_kid)
VALUES ($1, $2, $3, NULL, 'tech', $4, $5, $6, $7, $8, 'tech-mint', 'live', $9, $10, $11)
)sql";

}  // namespace

// --- role bindings and trust rules ------------------------------------------

Status AccessQueries::InsertRoleBinding(const Context& ctx, const InsertRoleBindingParams& arg) {
  return ExecOnly(ctx, db(), kInsertRoleBinding, ParamsOf(arg));
}
Result<int64_t> AccessQueries::DeleteRoleBinding(const Context& ctx,
                                                 const DeleteRoleBindingParams& arg) {
  return ExecRows(ctx, db(), kDeleteRoleBinding, ParamsOf(arg));
}
Result<int64_t> AccessQueries::DeleteUserBindings(const Context& ctx,
                                                  const DeleteUserBindingsParams& arg) {
  return ExecRows(ctx, db(), kDeleteUserBindings, ParamsOf(arg));
}
Result<int64_t> AccessQueries::DeleteRuleBindings(const Context& ctx,
                                                  const DeleteRuleBindingsParams& arg) {
  return ExecRows(ctx, db(), kDeleteRuleBindings, ParamsOf(arg));
}
Result<std::vector<RoleBinding>> AccessQueries::ListRoleBindings(const Context& ctx,
                                                                 const std::string& org_id) {
  return QueryMany<RoleBinding>(ctx, db(), kListRoleBindings, Args(org_id));
}
Result<std::vector<UserRolesRow>> AccessQueries::UserRoles(const Context& ctx,
                                                           const UserRolesParams& arg) {
  return QueryMany<UserRolesRow>(ctx, db(), kUserRoles, ParamsOf(arg));
}
Result<std::vector<UserBindingsRow>> AccessQueries::UserBindings(const Context& ctx,
                                                                 const UserBindingsParams& arg) {
  return QueryMany<UserBindingsRow>(ctx, db(), kUserBindings, ParamsOf(arg));
}
Status AccessQueries::InsertOIDCRule(const Context& ctx, const InsertOIDCRuleParams& arg) {
  return ExecOnly(ctx, db(), kInsertOIDCRule, ParamsOf(arg));
}
Result<int64_t> AccessQueries::DeleteOIDCRule(const Context& ctx, const DeleteOIDCRuleParams& arg) {
  return ExecRows(ctx, db(), kDeleteOIDCRule, ParamsOf(arg));
}
Result<std::vector<OidcTrustRule>> AccessQueries::ListOIDCRules(const Context& ctx,
                                                                const std::string& org_id) {
  return QueryMany<OidcTrustRule>(ctx, db(), kListOIDCRules, Args(org_id));
}
Result<std::vector<OidcTrustRule>> AccessQueries::SignerOIDCRules(const Context& ctx,
                                                                  const std::string& org_id) {
  return QueryMany<OidcTrustRule>(ctx, db(), kSignerOIDCRules, Args(org_id));
}

// --- invites ----------------------------------------------------------------

Status AccessQueries::InsertInvite(const Context& ctx, const InsertInviteParams& arg) {
  return ExecOnly(ctx, db(), kInsertInvite, ParamsOf(arg));
}
Status AccessQueries::InsertAddDeviceInvite(const Context& ctx,
                                            const InsertAddDeviceInviteParams& arg) {
  return ExecOnly(ctx, db(), kInsertAddDeviceInvite, ParamsOf(arg));
}
Result<std::vector<Bytes>> AccessQueries::InviteHandlePending(
    const Context& ctx, const InviteHandlePendingParams& arg) {
  return QueryMany<Bytes>(ctx, db(), kInviteHandlePending, ParamsOf(arg));
}
Result<bool> AccessQueries::InviteRevoked(const Context& ctx, const InviteRevokedParams& arg) {
  return QueryOne<bool>(ctx, db(), kInviteRevoked, ParamsOf(arg));
}
Result<std::vector<ListInvitesRow>> AccessQueries::ListInvites(const Context& ctx,
                                                               const std::string& org_id) {
  return QueryMany<ListInvitesRow>(ctx, db(), kListInvites, Args(org_id));
}
Result<RedeemInviteRow> AccessQueries::RedeemInvite(const Context& ctx,
                                                    const RedeemInviteParams& arg) {
  return QueryOne<RedeemInviteRow>(ctx, db(), kRedeemInvite, ParamsOf(arg));
}
Result<int64_t> AccessQueries::RevokeInvite(const Context& ctx, const RevokeInviteParams& arg) {
  return ExecRows(ctx, db(), kRevokeInvite, ParamsOf(arg));
}
Status AccessQueries::DeleteOpenAddDeviceInvites(const Context& ctx,
                                                 const DeleteOpenAddDeviceInvitesParams& arg) {
  return ExecOnly(ctx, db(), kDeleteOpenAddDeviceInvites, ParamsOf(arg));
}

// --- admin devices, approvals, outside devices ------------------------------

Result<RequestAdminDeviceRow> AccessQueries::RequestAdminDevice(
    const Context& ctx, const RequestAdminDeviceParams& arg) {
  return QueryOne<RequestAdminDeviceRow>(ctx, db(), kRequestAdminDevice, ParamsOf(arg));
}
Status AccessQueries::InsertAdminDevice(const Context& ctx, const InsertAdminDeviceParams& arg) {
  return ExecOnly(ctx, db(), kInsertAdminDevice, ParamsOf(arg));
}
Result<int64_t> AccessQueries::ApproveJoinAdminDevice(const Context& ctx,
                                                      const ApproveJoinAdminDeviceParams& arg) {
  return ExecRows(ctx, db(), kApproveJoinAdminDevice, ParamsOf(arg));
}
Result<int64_t> AccessQueries::SetAdminDeviceStatus(const Context& ctx,
                                                    const SetAdminDeviceStatusParams& arg) {
  return ExecRows(ctx, db(), kSetAdminDeviceStatus, ParamsOf(arg));
}
Result<int64_t> AccessQueries::RevokeUserAdminDevices(const Context& ctx,
                                                      const RevokeUserAdminDevicesParams& arg) {
  return ExecRows(ctx, db(), kRevokeUserAdminDevices, ParamsOf(arg));
}
Result<int64_t> AccessQueries::DeleteRevokedAdminDevice(const Context& ctx,
                                                        const DeleteRevokedAdminDeviceParams& arg) {
  return ExecRows(ctx, db(), kDeleteRevokedAdminDevice, ParamsOf(arg));
}
Status AccessQueries::InsertApprovalFull(const Context& ctx, const InsertApprovalFullParams& arg) {
  return ExecOnly(ctx, db(), kInsertApprovalFull, ParamsOf(arg));
}
Result<Approval> AccessQueries::GetApproval(const Context& ctx, const GetApprovalParams& arg) {
  return QueryOne<Approval>(ctx, db(), kGetApproval, ParamsOf(arg));
}
Result<std::vector<Approval>> AccessQueries::ListPendingApprovals(const Context& ctx,
                                                                  const std::string& org_id) {
  return QueryMany<Approval>(ctx, db(), kListPendingApprovals, Args(org_id));
}
Result<int64_t> AccessQueries::DecideApprovalWith(const Context& ctx,
                                                  const DecideApprovalWithParams& arg) {
  // The decision's JSON text goes into a bytea column as its own bytes.
  return ExecRows(ctx, db(), kDecideApprovalWith,
                  Args(arg.org_id, arg.id, arg.state, arg.decided_by, JsonBytes(arg.decision)));
}
Result<int64_t> AccessQueries::UseApproval(const Context& ctx, const UseApprovalParams& arg) {
  return ExecRows(ctx, db(), kUseApproval, ParamsOf(arg));
}
Result<GetLatestTrustApprovalRow> AccessQueries::GetLatestTrustApproval(
    const Context& ctx, const GetLatestTrustApprovalParams& arg) {
  return QueryOne<GetLatestTrustApprovalRow>(ctx, db(), kGetLatestTrustApproval, ParamsOf(arg));
}
Result<int64_t> AccessQueries::InsertOutsideDevice(const Context& ctx,
                                                   const InsertOutsideDeviceParams& arg) {
  return ExecRows(ctx, db(), kInsertOutsideDevice, ParamsOf(arg));
}
Result<std::vector<OutsideDevice>> AccessQueries::ListOutsideDevices(const Context& ctx,
                                                                     const std::string& org_id) {
  return QueryMany<OutsideDevice>(ctx, db(), kListOutsideDevices, Args(org_id));
}
Result<std::vector<std::string>> AccessQueries::UserTechDevices(const Context& ctx,
                                                                const UserTechDevicesParams& arg) {
  return QueryMany<std::string>(ctx, db(), kUserTechDevices, ParamsOf(arg));
}

// --- Owner credentials and the signer's replay tests ------------------------

Result<std::vector<ListOwnerCredentialsRow>> AccessQueries::ListOwnerCredentials(
    const Context& ctx, const std::string& org_id) {
  return QueryMany<ListOwnerCredentialsRow>(ctx, db(), kListOwnerCredentials, Args(org_id));
}
Result<int64_t> AccessQueries::SignerCountOwnerCredentials(const Context& ctx,
                                                           const std::string& org_id) {
  return QueryOne<int64_t>(ctx, db(), kSignerCountOwnerCredentials, Args(org_id));
}
Result<OwnerCredential> AccessQueries::SignerOwnerCredential(
    const Context& ctx, const SignerOwnerCredentialParams& arg) {
  return QueryOne<OwnerCredential>(ctx, db(), kSignerOwnerCredential, ParamsOf(arg));
}
Status AccessQueries::SignerInsertOwnerCredential(const Context& ctx,
                                                  const SignerInsertOwnerCredentialParams& arg) {
  return ExecOnly(ctx, db(), kSignerInsertOwnerCredential, ParamsOf(arg));
}
Status AccessQueries::SignerSetOwnerCount(const Context& ctx,
                                          const SignerSetOwnerCountParams& arg) {
  return ExecOnly(ctx, db(), kSignerSetOwnerCount, ParamsOf(arg));
}
Result<bool> AccessQueries::SignerApprovalSeen(const Context& ctx,
                                               const SignerApprovalSeenParams& arg) {
  return QueryOne<bool>(ctx, db(), kSignerApprovalSeen, ParamsOf(arg));
}
Result<bool> AccessQueries::SignerApprovalUsed(const Context& ctx,
                                               const SignerApprovalUsedParams& arg) {
  return QueryOne<bool>(ctx, db(), kSignerApprovalUsed, ParamsOf(arg));
}
Result<bool> AccessQueries::SignerHomeProofNonceUsed(const Context& ctx,
                                                     const SignerHomeProofNonceUsedParams& arg) {
  return QueryOne<bool>(ctx, db(), kSignerHomeProofNonceUsed, ParamsOf(arg));
}
Result<bool> AccessQueries::SignerHomeVisitVoucherNonceUsed(
    const Context& ctx, const SignerHomeVisitVoucherNonceUsedParams& arg) {
  return QueryOne<bool>(ctx, db(), kSignerHomeVisitVoucherNonceUsed, ParamsOf(arg));
}
Result<bool> AccessQueries::SignerTechApprovalUsed(const Context& ctx,
                                                   const SignerTechApprovalUsedParams& arg) {
  return QueryOne<bool>(ctx, db(), kSignerTechApprovalUsed, ParamsOf(arg));
}
Result<bool> AccessQueries::SignerTechNonceUsed(const Context& ctx,
                                                const SignerTechNonceUsedParams& arg) {
  return QueryOne<bool>(ctx, db(), kSignerTechNonceUsed, ParamsOf(arg));
}

// --- the signer's access reads and tech certificates ------------------------

Result<AdminDevice> AccessQueries::SignerGetAdminDevice(const Context& ctx,
                                                        const SignerGetAdminDeviceParams& arg) {
  return QueryOne<AdminDevice>(ctx, db(), kSignerGetAdminDevice, ParamsOf(arg));
}
Result<TechDevice> AccessQueries::SignerGetTechDevice(const Context& ctx,
                                                      const SignerGetTechDeviceParams& arg) {
  return QueryOne<TechDevice>(ctx, db(), kSignerGetTechDevice, ParamsOf(arg));
}
Result<ComputerLink> AccessQueries::SignerComputerLinkByAdmin(
    const Context& ctx, const SignerComputerLinkByAdminParams& arg) {
  return QueryOne<ComputerLink>(ctx, db(), kSignerComputerLinkByAdmin, ParamsOf(arg));
}
Result<ComputerLink> AccessQueries::SignerComputerLinkByTech(
    const Context& ctx, const SignerComputerLinkByTechParams& arg) {
  return QueryOne<ComputerLink>(ctx, db(), kSignerComputerLinkByTech, ParamsOf(arg));
}
Result<bool> AccessQueries::SignerTechDeviceBlocked(const Context& ctx,
                                                    const SignerTechDeviceBlockedParams& arg) {
  return QueryOne<bool>(ctx, db(), kSignerTechDeviceBlocked, ParamsOf(arg));
}
Result<bool> AccessQueries::SignerTechKeyRetired(const Context& ctx,
                                                 const SignerTechKeyRetiredParams& arg) {
  return QueryOne<bool>(ctx, db(), kSignerTechKeyRetired, ParamsOf(arg));
}
Result<bool> AccessQueries::SignerHomeApprovalIssued(const Context& ctx,
                                                     const SignerHomeApprovalIssuedParams& arg) {
  return QueryOne<bool>(ctx, db(), kSignerHomeApprovalIssued, ParamsOf(arg));
}
Result<int64_t> AccessQueries::SignerHomeRev(const Context& ctx, const std::string& org_id) {
  return QueryOne<int64_t>(ctx, db(), kSignerHomeRev, Args(org_id));
}
Result<json::RawJson> AccessQueries::SignerOrgSetting(const Context& ctx,
                                                      const SignerOrgSettingParams& arg) {
  return QueryOne<json::RawJson>(ctx, db(), kSignerOrgSetting, ParamsOf(arg));
}
Result<IPPrefix> AccessQueries::SignerTechPrefix(const Context& ctx, const std::string& org_id) {
  return QueryOne<IPPrefix>(ctx, db(), kSignerTechPrefix, Args(org_id));
}
Result<std::vector<SignerTechIssuedSinceRow>> AccessQueries::SignerTechIssuedSince(
    const Context& ctx, const SignerTechIssuedSinceParams& arg) {
  return QueryMany<SignerTechIssuedSinceRow>(ctx, db(), kSignerTechIssuedSince, ParamsOf(arg));
}
Result<std::vector<SignerTechLiveRow>> AccessQueries::SignerTechLive(
    const Context& ctx, const SignerTechLiveParams& arg) {
  return QueryMany<SignerTechLiveRow>(ctx, db(), kSignerTechLive, ParamsOf(arg));
}
Status AccessQueries::SignerInsertTechCert(const Context& ctx,
                                           const SignerInsertTechCertParams& arg) {
  return ExecOnly(ctx, db(), kSignerInsertTechCert, ParamsOf(arg));
}

const std::vector<NamedStatement>& AccessQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"InsertRoleBinding", kInsertRoleBinding},
      {"DeleteRoleBinding", kDeleteRoleBinding},
      {"DeleteUserBindings", kDeleteUserBindings},
      {"DeleteRuleBindings", kDeleteRuleBindings},
      {"ListRoleBindings", kListRoleBindings},
      {"UserRoles", kUserRoles},
      {"UserBindings", kUserBindings},
      {"InsertOIDCRule", kInsertOIDCRule},
      {"DeleteOIDCRule", kDeleteOIDCRule},
      {"ListOIDCRules", kListOIDCRules},
      {"SignerOIDCRules", kSignerOIDCRules},
      {"InsertInvite", kInsertInvite},
      {"InsertAddDeviceInvite", kInsertAddDeviceInvite},
      {"InviteHandlePending", kInviteHandlePending},
      {"InviteRevoked", kInviteRevoked},
      {"ListInvites", kListInvites},
      {"RedeemInvite", kRedeemInvite},
      {"RevokeInvite", kRevokeInvite},
      {"DeleteOpenAddDeviceInvites", kDeleteOpenAddDeviceInvites},
      {"RequestAdminDevice", kRequestAdminDevice},
      {"InsertAdminDevice", kInsertAdminDevice},
      {"ApproveJoinAdminDevice", kApproveJoinAdminDevice},
      {"SetAdminDeviceStatus", kSetAdminDeviceStatus},
      {"RevokeUserAdminDevices", kRevokeUserAdminDevices},
      {"DeleteRevokedAdminDevice", kDeleteRevokedAdminDevice},
      {"InsertApprovalFull", kInsertApprovalFull},
      {"GetApproval", kGetApproval},
      {"ListPendingApprovals", kListPendingApprovals},
      {"DecideApprovalWith", kDecideApprovalWith},
      {"UseApproval", kUseApproval},
      {"GetLatestTrustApproval", kGetLatestTrustApproval},
      {"InsertOutsideDevice", kInsertOutsideDevice},
      {"ListOutsideDevices", kListOutsideDevices},
      {"UserTechDevices", kUserTechDevices},
      {"ListOwnerCredentials", kListOwnerCredentials},
      {"SignerCountOwnerCredentials", kSignerCountOwnerCredentials},
      {"SignerOwnerCredential", kSignerOwnerCredential},
      {"SignerInsertOwnerCredential", kSignerInsertOwnerCredential},
      {"SignerSetOwnerCount", kSignerSetOwnerCount},
      {"SignerApprovalSeen", kSignerApprovalSeen},
      {"SignerApprovalUsed", kSignerApprovalUsed},
      {"SignerHomeProofNonceUsed", kSignerHomeProofNonceUsed},
      {"SignerHomeVisitVoucherNonceUsed", kSignerHomeVisitVoucherNonceUsed},
      {"SignerTechApprovalUsed", kSignerTechApprovalUsed},
      {"SignerTechNonceUsed", kSignerTechNonceUsed},
      {"SignerGetAdminDevice", kSignerGetAdminDevice},
      {"SignerGetTechDevice", kSignerGetTechDevice},
      {"SignerComputerLinkByAdmin", kSignerComputerLinkByAdmin},
      {"SignerComputerLinkByTech", kSignerComputerLinkByTech},
      {"SignerTechDeviceBlocked", kSignerTechDeviceBlocked},
      {"SignerTechKeyRetired", kSignerTechKeyRetired},
      {"SignerHomeApprovalIssued", kSignerHomeApprovalIssued},
      {"SignerHomeRev", kSignerHomeRev},
      {"SignerOrgSetting", kSignerOrgSetting},
      {"SignerTechPrefix", kSignerTechPrefix},
      {"SignerTechIssuedSince", kSignerTechIssuedSince},
      {"SignerTechLive", kSignerTechLive},
      {"SignerInsertTechCert", kSignerInsertTechCert},
  };
  return all;
}

}  // namespace korvel::store::db
