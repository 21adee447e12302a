// The statement texts of store/db/signer.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/signer.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Each constant ties one SQL text to its result and parameter types, and the template used says
// what comes back: One a single row, Many a list, Exec no data, ExecRows the number of rows
// changed. The fields of the params structs stand in the order of $1, $2 and so on, and select
// lists follow the field order of the row structs, so a change to either must be made on both
// sides. Statements on org tables test org_id themselves, while those that find a key by ref alone
// leave the org boundary to the scope of the transaction.
inline constexpr One<Org, OrgID> SignerGetOrg{R"sql(-- name: SignerGetOrg :one
SELECT id, handle, display_name, status, v6_prefix, v4_prefix, anchor_kid, registry_state,
       render_profile, created_at, updated_at, handle_released_at, handle_release_after,
       owner_less, ring
FROM orgs
WHERE id = $1
)sql"};

// Returns documents in every state, lowest epoch first, so a caller can walk the chain forward.
inline constexpr Many<SignerTrustDocsRow, OrgID> SignerTrustDocs{
    R"sql(-- name: SignerTrustDocs :many
SELECT epoch, envelope, controller_id, state
FROM trust_docs
WHERE org_id = $1
ORDER BY epoch
)sql"};

// Nothing here chooses between two current rows: the query counts on an org having at most one.
inline constexpr One<SignerCurrentTrustDocRow, std::string> SignerCurrentTrustDoc{
    R"sql(-- name: SignerCurrentTrustDoc :one
SELECT epoch, envelope, controller_id
FROM trust_docs
WHERE org_id = $1 AND state = 'current'
)sql"};

// The rows have no set order, so look settings up by key and not by position.
inline constexpr Many<SignerGetPolicyRow, std::string> SignerGetPolicy{
    R"sql(-- name: SignerGetPolicy :many
SELECT key, value
FROM policy_issuance
WHERE org_id = $1
)sql"};

// Like the current trust document, this has no tie-break and expects one active CA per org at
// most.
inline constexpr One<Ca, std::string> SignerGetActiveCA{R"sql(-- name: SignerGetActiveCA :one
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1 AND state = 'active'
)sql"};

// The org is tested along with the id, so another org's CA id gives no row. The state is not
// tested.
inline constexpr One<Ca, OrgAndId> SignerGetCA{R"sql(-- name: SignerGetCA :one
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Many<Ca, OrgID> SignerListCAs{R"sql(-- name: SignerListCAs :many
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1
ORDER BY not_before
)sql"};

// An aggregate without GROUP BY yields one row even when nothing matches, so no staged CA reads as
// 0 and not as a missing row.
inline constexpr One<int64_t, OrgID> SignerCountStagedCAs{
    R"sql(-- name: SignerCountStagedCAs :one
SELECT count(*)
FROM cas
WHERE org_id = $1 AND state = 'staged'
)sql"};

inline constexpr One<Device, OrgNamedDevice> SignerGetDevice{R"sql(-- name: SignerGetDevice :one
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1 AND id = $2
)sql"};

// Revoked, expired and used-up codes are returned too. The caller has to judge revoked,
// expires_at, and used against cap.
inline constexpr One<JoinCode, OrgAndHash> SignerGetJoinCode{R"sql(-- name: SignerGetJoinCode :one
SELECT hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, used, expires_at,
       require_approval, bound_kind, bound_name, revoked, created_at, updated_at, creator_role,
       bound_host, placement_id, host_sig, bound_site
FROM join_codes
WHERE org_id = $1 AND hash = $2
)sql"};

// An approval still counts once it is 'used'; a pending one does not. If the subject has no
// "device" key, ->> gives NULL, which matches no id.
inline constexpr One<bool, SignerDeviceApprovedParams> SignerDeviceApproved{
    R"sql(-- name: SignerDeviceApproved :one
SELECT EXISTS (
  SELECT 1 FROM approvals
  WHERE org_id = $1 AND kind = 'device' AND state IN ('approved', 'used')
    AND subject->>'device' = $2::text)
)sql"};

inline constexpr One<Approval, OrgAndId> SignerGetApproval{R"sql(-- name: SignerGetApproval :one
SELECT id, org_id, kind, subject, requested_by, state, decided_by, decided_at, created_at,
       updated_at, decision, expires_at
FROM approvals
WHERE org_id = $1 AND id = $2
)sql"};

// The certificate that expires last wins, and created_at settles equal expiries. An absent device
// id compares as NULL and finds no row, so certificates without a device are never returned.
inline constexpr One<IssuedCert, OrgAndMaybeDevice> SignerLatestCertForDevice{
    R"sql(-- name: SignerLatestCertForDevice :one
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND device_id = $2 AND state IN ('staged', 'live')
ORDER BY not_after DESC, created_at DESC
LIMIT 1
)sql"};

// Any reason counts here, suspension included, and the fingerprint need not be in issued_certs.
// The two queries below are narrower on both points.
inline constexpr One<bool, OrgAndFp> SignerIsBlocklisted{R"sql(-- name: SignerIsBlocklisted :one
SELECT EXISTS (SELECT 1 FROM blocklist WHERE org_id = $1 AND fp = $2)
)sql"};

inline constexpr One<bool, OrgAndMaybeDevice> SignerDevicePriorBlocked{
    R"sql(-- name: SignerDevicePriorBlocked :one
SELECT EXISTS (
  SELECT 1
  FROM blocklist b
  JOIN issued_certs c ON c.org_id = b.org_id AND c.fp = b.fp
  WHERE b.org_id = $1 AND c.device_id = $2 AND b.reason NOT IN ('suspended', 'tags-removed'))
)sql"};

// Goes by host key and not by device, so a key blocked under one device is also found when another
// device of the org presents it.
inline constexpr One<bool, SignerHostKeyBlocklistedParams> SignerHostKeyBlocklisted{
    R"sql(-- name: SignerHostKeyBlocklisted :one
SELECT EXISTS (
  SELECT 1
  FROM blocklist b
  JOIN issued_certs c ON c.org_id = b.org_id AND c.fp = b.fp
  WHERE b.org_id = $1 AND c.host_pub = $2 AND b.reason NOT IN ('suspended', 'tags-removed'))
)sql"};

// On a repeated fingerprint the first row stays whole, even if the new state or pem differs.
// Success therefore does not prove that the values passed are the ones stored.
inline constexpr Exec<SignerInsertCertParams> SignerInsertCert{R"sql(-- name: SignerInsertCert :exec
INSERT INTO issued_certs
  (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before, not_after,
   issuance_path, state, pem)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)
ON CONFLICT (fp) DO NOTHING
)sql"};

inline constexpr One<Site, OrgAndId> SignerGetSite{R"sql(-- name: SignerGetSite :one
SELECT org_id, id, slug, lan_cidrs, nat_slice, created_at, updated_at, lan_iface, nat64_index,
       nat64_prefix
FROM sites
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Many<Site, std::string> SignerListSites{R"sql(-- name: SignerListSites :many
SELECT org_id, id, slug, lan_cidrs, nat_slice, created_at, updated_at, lan_iface, nat64_index,
       nat64_prefix
FROM sites
WHERE org_id = $1
)sql"};

// Rows in other states, such as 'declared', are left out, as are rows whose anchor_sites does not
// contain the site.
inline constexpr Many<SignerListSiteEgressRow, SignerListSiteEgressParams> SignerListSiteEgress{
    R"sql(-- name: SignerListSiteEgress :many
SELECT name, status, anchor_sites, catalog_ref, cidrs
FROM egress_rows
WHERE org_id = $1 AND status IN ('arming', 'active') AND $2::text = ANY(anchor_sites)
ORDER BY name
)sql"};

// Returns the org's own entries together with those that belong to no org. Both come back if they
// share a name, so org_id is needed to tell them apart.
inline constexpr Many<SignerListEgressCatalogRow, std::optional<std::string>>
    SignerListEgressCatalog{R"sql(-- name: SignerListEgressCatalog :many
SELECT org_id, name, cidrs
FROM egress_catalog
WHERE org_id = $1 OR org_id IS NULL
ORDER BY name
)sql"};

inline constexpr Many<IPPrefix, std::string> SignerListNatAllocations{
    R"sql(-- name: SignerListNatAllocations :many
SELECT prefix
FROM nat_allocations
WHERE org_id = $1
ORDER BY prefix
)sql"};

// Relays not tied to a device are left out.
inline constexpr Many<std::string, std::string> SignerListSiteRelayAddrs{
    R"sql(-- name: SignerListSiteRelayAddrs :many
SELECT public_addr
FROM site_relays
WHERE org_id = $1 AND device_id IS NOT NULL
ORDER BY id
)sql"};

// There is no org test here: a key outside the transaction's scope reads as no row, just like an
// unknown ref.
inline constexpr One<SignerKey, std::string> SignerGetKey{R"sql(-- name: SignerGetKey :one
SELECT ref, org_id, class, backend, public, sealed, transit_path, escrow_ref, created_at,
       updated_at
FROM signer_keys
WHERE ref = $1
)sql"};

// Has no conflict clause, unlike the certificate insert, so an existing ref fails instead of being
// passed over.
inline constexpr Exec<SignerInsertKeyParams> SignerInsertKey{R"sql(-- name: SignerInsertKey :exec
INSERT INTO signer_keys (ref, org_id, class, backend, public, sealed, transit_path, escrow_ref)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
)sql"};

// An absent org compares as NULL and matches nothing, so this does not list the keys that have no
// org. The sealed blob is not read.
inline constexpr Many<SignerListKeysRow, std::optional<OrgID>> SignerListKeys{
    R"sql(-- name: SignerListKeys :many
SELECT ref, org_id, class, backend, public
FROM signer_keys
WHERE org_id = $1
ORDER BY created_at
)sql"};

inline constexpr Many<SignerOrgKeysByClassRow, SignerOrgKeysByClassParams> SignerOrgKeysByClass{
    R"sql(-- name: SignerOrgKeysByClass :many
SELECT ref, org_id, class, backend, public
FROM signer_keys
WHERE org_id = $1 AND class = $2
ORDER BY created_at
)sql"};

// A count of 0 means that no key with this ref is visible in the current scope; it is not an
// error, so the caller must check it.
inline constexpr ExecRows<SignerSetEscrowRefParams> SignerSetEscrowRef{
    R"sql(-- name: SignerSetEscrowRef :execrows
UPDATE signer_keys SET escrow_ref = $2, updated_at = now()
WHERE ref = $1
)sql"};

// All three conditions sit in the UPDATE itself, so no change can slip in between check and write.
// A count of 0 does not say which condition failed.
inline constexpr ExecRows<SignerResealKeyParams> SignerResealKey{
    R"sql(-- name: SignerResealKey :execrows
UPDATE signer_keys SET backend = $3, sealed = $4, escrow_ref = $5, updated_at = now()
WHERE ref = $1 AND public = $2 AND transit_path IS NULL
)sql"};

inline constexpr Exec<SignerInsertAuditParams> SignerInsertAudit{
    R"sql(-- name: SignerInsertAudit :exec
INSERT INTO signer_audit (org_id, op, key_ref, purpose, subject, request_id, detail)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql"};

// A role bound through two sources appears twice, since duplicates are kept.
inline constexpr Many<Role, OrgAndUser> SignerUserRoles{R"sql(-- name: SignerUserRoles :many
SELECT role
FROM role_bindings
WHERE org_id = $1 AND user_id = $2
)sql"};

// Leaves out roles that come from any other source, such as a binding with source 'oidc-rule:r1'.
inline constexpr Many<Role, OrgAndUser> SignerUserDirectRoles{
    R"sql(-- name: SignerUserDirectRoles :many
SELECT role
FROM role_bindings
WHERE org_id = $1 AND user_id = $2 AND source = 'direct'
)sql"};

}  // namespace korvel::store::db::sql
