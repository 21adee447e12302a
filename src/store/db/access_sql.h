// The statement texts of store/db/access.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/access.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// The conflict clause names no key, so a clash with any unique constraint is skipped. Granting the
// same binding twice therefore succeeds and leaves the existing row untouched.
inline constexpr Exec<RoleBindingParams> InsertRoleBinding{
    R"sql(-- name: InsertRoleBinding :exec
INSERT INTO role_bindings (org_id, user_id, role, source)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr ExecRows<RoleBindingParams> DeleteRoleBinding{
    R"sql(-- name: DeleteRoleBinding :execrows
DELETE FROM role_bindings
WHERE org_id = $1 AND user_id = $2 AND role = $3 AND source = $4
)sql"};

inline constexpr ExecRows<OrgAndUser> DeleteUserBindings{R"sql(-- name: DeleteUserBindings :execrows
DELETE FROM role_bindings
WHERE org_id = $1 AND user_id = $2
)sql"};

// The match has no user_id, so one call clears what a source has granted across the whole org.
inline constexpr ExecRows<DeleteRuleBindingsParams> DeleteRuleBindings{
    R"sql(-- name: DeleteRuleBindings :execrows
DELETE FROM role_bindings
WHERE org_id = $1 AND source = $2
)sql"};

// Sorting by user_id first keeps a person's bindings next to each other, so a reader can group
// them in one pass.
inline constexpr Many<RoleBinding, OrgID> ListRoleBindings{
    R"sql(-- name: ListRoleBindings :many
SELECT org_id, user_id, role, source, created_at, updated_at
FROM role_bindings
WHERE org_id = $1
ORDER BY user_id, role
)sql"};

// There is no ORDER BY, so the order of the rows may change between calls and nothing should
// depend on the first one.
inline constexpr Many<UserRolesRow, OrgAndNamedPerson> UserRoles{R"sql(-- name: UserRoles :many
SELECT role, source
FROM role_bindings
WHERE org_id = $1 AND user_id = $2
)sql"};

inline constexpr Many<UserBindingsRow, OrgAndNamedPerson> UserBindings{
    R"sql(-- name: UserBindings :many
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

inline constexpr Many<OidcTrustRule, OrgID> ListOIDCRules{R"sql(-- name: ListOIDCRules :many
SELECT org_id, id, issuer, client_id, claim, value, role, mfa_claim, auto_approve_devices,
       created_at, updated_at, home_org
FROM oidc_trust_rules
WHERE org_id = $1
ORDER BY id
)sql"};

// Same text as ListOIDCRules apart from the name line. Both fill OidcTrustRule, so a column added
// to that type must be added to both selects.
inline constexpr Many<OidcTrustRule, OrgID> SignerOIDCRules{
    R"sql(-- name: SignerOIDCRules :many
SELECT org_id, id, issuer, client_id, claim, value, role, mfa_claim, auto_approve_devices,
       created_at, updated_at, home_org
FROM oidc_trust_rules
WHERE org_id = $1
ORDER BY id
)sql"};

// The columns user_id, used_at and revoked_at are not listed and take their table defaults. The
// invite can be redeemed only while the last two are null.
inline constexpr Exec<InsertInviteParams> InsertInvite{R"sql(-- name: InsertInvite :exec
INSERT INTO user_invites
  (org_id, hash, role, created_by, expires_at, display_name, handle, approve_device, expect_upn)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
)sql"};

// Writes no role, names or approve_device, so those columns take their defaults and RedeemInvite
// returns them that way.
inline constexpr Exec<InsertAddDeviceInviteParams> InsertAddDeviceInvite{
    R"sql(-- name: InsertAddDeviceInvite :exec
INSERT INTO user_invites (org_id, hash, user_id, created_by, expires_at)
VALUES ($1, $2, $3, $4, $5)
)sql"};

// Checks the same three conditions as redemption, but against the database clock. In PostgreSQL
// now() is the start of the transaction, so the cut-off does not move during a long one.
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

// EXISTS yields exactly one row even when nothing matches, which is why a single-row statement
// fits and a missing invite reads as false.
inline constexpr One<bool, OrgAndHash> InviteRevoked{R"sql(-- name: InviteRevoked :one
SELECT EXISTS (
  SELECT 1 FROM user_invites
  WHERE org_id = $1 AND hash = $2 AND revoked_at IS NOT NULL
)
)sql"};

// The hash breaks ties between invites created at the same instant, which keeps the list in a
// stable order.
inline constexpr Many<ListInvitesRow, OrgID> ListInvites{R"sql(-- name: ListInvites :many
SELECT hash, role, user_id, display_name, handle, created_by, created_at, expires_at,
       used_at, used_by, revoked_at, revoked_by, approve_device, expect_upn
FROM user_invites
WHERE org_id = $1
ORDER BY created_at DESC, hash
)sql"};

// One UPDATE both tests and marks the invite, so it can be redeemed once. Of two calls at the same
// time, the second waits for the row lock and then no longer finds used_at null. A separate read
// before the write would let both through. Expiry is judged by the caller's $4, while used_at
// comes from the database clock.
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

// Uses the same conditions as RedeemInvite, so when the two race for one invite only the first
// takes effect and the other matches no row.
inline constexpr ExecRows<RevokeInviteParams> RevokeInvite{R"sql(-- name: RevokeInvite :execrows
UPDATE user_invites
SET revoked_at = now(), revoked_by = $3
WHERE org_id = $1
  AND hash = $2
  AND used_at IS NULL
  AND revoked_at IS NULL
  AND expires_at > $4
)sql"};

// Open here means only "not used": expired and revoked invites for the person go too, while used
// ones stay as a record.
inline constexpr Exec<DeleteOpenAddDeviceInvitesParams> DeleteOpenAddDeviceInvites{
    R"sql(-- name: DeleteOpenAddDeviceInvites :exec
DELETE FROM user_invites
WHERE org_id = $1 AND user_id = $2 AND used_at IS NULL
)sql"};

// Inserts a pending device or refreshes one. The refresh needs the stored row to be pending and of
// the same person; otherwise nothing changes and no row comes back, so a request cannot reopen an
// approved or revoked key or take over another person's. A freshly inserted row has xmax 0, while
// one that went through the conflict update carries the locking transaction's id, so new is true
// only for the insert.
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

// The conflict target is the org and key only, so a clash on another constraint would still be an
// error.
inline constexpr Exec<InsertAdminDeviceParams> InsertAdminDevice{
    R"sql(-- name: InsertAdminDevice :exec
INSERT INTO admin_devices (org_id, kid, user_id, status, approved_by, name)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (org_id, kid) DO NOTHING
)sql"};

// Clears expires_at together with the status change, so the deadline of the request does not stay
// on the approved device. The pending test keeps this from bringing back a revoked one.
inline constexpr ExecRows<ApproveJoinAdminDeviceParams> ApproveJoinAdminDevice{
    R"sql(-- name: ApproveJoinAdminDevice :execrows
UPDATE admin_devices
SET status = 'approved', approved_by = $3, expires_at = NULL
WHERE org_id = $1 AND kid = $2 AND user_id = $4 AND status = 'pending'
)sql"};

// The CASE has no ELSE and so gives NULL for any status but pending. With a stored deadline of
// 12:00, setting 'approved' clears it and setting 'pending' keeps 12:00.
inline constexpr ExecRows<SetAdminDeviceStatusParams> SetAdminDeviceStatus{
    R"sql(-- name: SetAdminDeviceStatus :execrows
UPDATE admin_devices
SET status = $3,
    approved_by = $4,
    expires_at = CASE WHEN $3 = 'pending' THEN expires_at END
WHERE org_id = $1 AND kid = $2
)sql"};

// Skipping rows already revoked makes the count the number of devices this call revoked: of three
// devices with one revoked before, it returns 2.
inline constexpr ExecRows<OrgAndUser> RevokeUserAdminDevices{
    R"sql(-- name: RevokeUserAdminDevices :execrows
UPDATE admin_devices
SET status = 'revoked'
WHERE org_id = $1 AND user_id = $2 AND status <> 'revoked'
)sql"};

inline constexpr ExecRows<OrgKey> DeleteRevokedAdminDevice{
    R"sql(-- name: DeleteRevokedAdminDevice :execrows
DELETE FROM admin_devices
WHERE org_id = $1 AND kid = $2 AND status = 'revoked'
)sql"};

// State is not listed, so a new approval starts in the table's default state.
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

// The openness test here is the same as in DecideApprovalWith. Keep them alike, or the list will
// offer approvals that can no longer be decided, or hide ones that can.
inline constexpr Many<Approval, OrgID> ListPendingApprovals{
    R"sql(-- name: ListPendingApprovals :many
SELECT id, org_id, kind, subject, requested_by, state, decided_by, decided_at, created_at,
       updated_at, decision, expires_at
FROM approvals
WHERE org_id = $1
  AND state = 'pending'
  AND (expires_at IS NULL OR expires_at > now())
ORDER BY created_at
)sql"};

// The pending test in the WHERE makes the first decision final. If two people decide at once, the
// second finds the state changed and updates nothing, so decided_by and decision always belong to
// the same call.
inline constexpr ExecRows<DecideApprovalWithParams> DecideApprovalWith{
    R"sql(-- name: DecideApprovalWith :execrows
UPDATE approvals
SET state = $3, decided_by = $4, decided_at = now(), decision = $5
WHERE org_id = $1
  AND id = $2
  AND state = 'pending'
  AND (expires_at IS NULL OR expires_at > now())
)sql"};

// Test and change are one statement, so two callers cannot both use the same approval. Pending and
// rejected rows do not match either.
inline constexpr ExecRows<OrgAndId> UseApproval{R"sql(-- name: UseApproval :execrows
UPDATE approvals
SET state = 'used'
WHERE org_id = $1 AND id = $2 AND state = 'approved'
)sql"};

// The ->> operator takes the purpose out as text and gives NULL when the key is missing, so such
// rows never match. Sorting newest first and keeping one row means an older approved request is
// hidden by a newer one, even if that is still pending. The start time $3 is inclusive.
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

// Does nothing on a clash, so a device seen again keeps its first_seen and the home_org recorded
// the first time.
inline constexpr ExecRows<InsertOutsideDeviceParams> InsertOutsideDevice{
    R"sql(-- name: InsertOutsideDevice :execrows
INSERT INTO outside_devices (org_id, kid, user_id, home_org)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr Many<OutsideDevice, OrgID> ListOutsideDevices{
    R"sql(-- name: ListOutsideDevices :many
SELECT org_id, kid, user_id, home_org, first_seen, created_at, updated_at
FROM outside_devices
WHERE org_id = $1
ORDER BY first_seen
)sql"};

// Excludes only revoked devices, so one still waiting for approval is in the list as well.
inline constexpr Many<std::string, OrgAndUser> UserTechDevices{R"sql(-- name: UserTechDevices :many
SELECT kid
FROM tech_devices
WHERE org_id = $1 AND user_id = $2 AND status <> 'revoked'
)sql"};

inline constexpr Many<ListOwnerCredentialsRow, OrgID> ListOwnerCredentials{
    R"sql(-- name: ListOwnerCredentials :many
SELECT org_id, user_id, credential_id, sign_count, bound_by, created_at
FROM owner_credentials
WHERE org_id = $1
ORDER BY created_at
)sql"};

// An aggregate without GROUP BY always gives one row, so an org with no credentials gives 0 and
// not a missing row.
inline constexpr One<int64_t, OrgID> SignerCountOwnerCredentials{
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

// No conflict clause: binding a credential that clashes with a stored key fails, and the stored
// public key and count are not overwritten.
inline constexpr Exec<SignerInsertOwnerCredentialParams> SignerInsertOwnerCredential{
    R"sql(-- name: SignerInsertOwnerCredential :exec
INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, sign_count, bound_by)
VALUES ($1, $2, $3, $4, $5, $6)
)sql"};

// Reports no row count, so an unknown credential passes without a sign; look it up with
// SignerOwnerCredential first.
inline constexpr Exec<SignerSetOwnerCountParams> SignerSetOwnerCount{
    R"sql(-- name: SignerSetOwnerCount :exec
UPDATE owner_credentials
SET sign_count = $3
WHERE org_id = $1 AND credential_id = $2
)sql"};

// The op list names the signer operations whose audit detail may carry such an approval.
// SignerApprovalUsed has the same list, and an operation added to one must be added to the other.
// Audit rows without an "approval" key give NULL and do not match.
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

// Adds the document hash to the SignerApprovalSeen test. If approval A was recorded with hash H1,
// asking for A with H1 is true and asking for A with H2 is false, while SignerApprovalSeen is true
// for A either way.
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

// Reads the same detail key as SignerHomeProofNonceUsed but under another op. A nonce spent on a
// home approval is therefore not reported here, and the reverse; a caller that wants it unique
// across both must ask both.
inline constexpr One<bool, SignerHomeVisitVoucherNonceUsedParams> SignerHomeVisitVoucherNonceUsed{
    R"sql(-- name: SignerHomeVisitVoucherNonceUsed :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op = 'SignHomeVisitVoucher'
    AND detail->>'home_proof_nonce' = $2::text
)
)sql"};

// Looks only at certificate issues, an op that is not in SignerApprovalSeen's list, so neither
// test sees the other's uses.
inline constexpr One<bool, SignerTechApprovalUsedParams> SignerTechApprovalUsed{
    R"sql(-- name: SignerTechApprovalUsed :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op = 'IssueTechCert'
    AND detail->>'approval' = $2::text
)
)sql"};

// Same op as SignerTechApprovalUsed but another detail key: one issue can spend both an approval
// and a nonce, and each is tested by itself.
inline constexpr One<bool, SignerTechNonceUsedParams> SignerTechNonceUsed{
    R"sql(-- name: SignerTechNonceUsed :one
SELECT EXISTS (
  SELECT 1 FROM signer_audit
  WHERE org_id = $1
    AND op = 'IssueTechCert'
    AND detail->>'nonce' = $2::text
)
)sql"};

// Does not filter on status, so pending and revoked devices are returned too and the caller must
// check status and expires_at. SignerGetTechDevice likewise returns a device whatever its status.
inline constexpr One<AdminDevice, OrgNamedKey> SignerGetAdminDevice{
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

// Tests for the mere presence of a row, so a block holds for as long as its row exists.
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

// Has no fallback value: an org without a home_rev row gives no row and not 0.
inline constexpr One<int64_t, OrgID> SignerHomeRev{R"sql(-- name: SignerHomeRev :one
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

// The purpose is fixed in the text, so an org's prefixes for other purposes cannot be returned by
// mistake.
inline constexpr One<IPPrefix, OrgID> SignerTechPrefix{R"sql(-- name: SignerTechPrefix :one
SELECT prefix
FROM prefixes
WHERE org_id = $1 AND purpose = 'tech'
)sql"};

// Orders by start time, oldest first. With $3 at 10:00 and certificates starting at 10:00, 10:20
// and 10:50, it returns the last two, with 10:20 first.
inline constexpr Many<SignerTechIssuedSinceRow, SignerTechIssuedSinceParams> SignerTechIssuedSince{
    R"sql(-- name: SignerTechIssuedSince :many
SELECT fp, not_before, not_after
FROM issued_certs
WHERE org_id = $1 AND tech_user = $2 AND not_before > $3
ORDER BY not_before
)sql"};

// Leaves out blocklisted certificates by matching fingerprint and org together, so another org's
// entry has no effect. With $3 at 12:00, a certificate ending at 12:30 is live, one ending at
// 12:00 is not, and one ending at 13:00 with a blocklist row is not either.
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

// Four of the fifteen columns are fixed in the text: no device, kind 'tech', path 'tech-mint' and
// state 'live'. The placeholders therefore run behind the column positions, so host_pub is the
// sixth column but $4, and pem is the thirteenth but $9. Count placeholders against
// SignerInsertTechCertParams and not against the column list when adding a field.
inline constexpr Exec<SignerInsertTechCertParams> SignerInsertTechCert{
    R"sql(-- name: SignerInsertTechCert :exec
INSERT INTO issued_certs
  (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
   not_after, issuance_path, state, pem, tech_user, tech_kid)
VALUES ($1, $2, $3, NULL, 'tech', $4, $5, $6, $7, $8, 'tech-mint', 'live', $9, $10, $11)
)sql"};

}  // namespace korvel::store::db::sql
