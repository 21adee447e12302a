#include "store/db/signer.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- orgs, trust documents, policy --------------------------------------------

constexpr std::string_view kSignerGetOrg = R"sql(-- name: SignerGetOrg :one
SELECT id, handle, display_name, status, v6_prefix, v4_prefix, anchor_kid, registry_state,
       render_profile, created_at, updated_at, handle_released_at, handle_release_after,
       owner_less, ring
FROM orgs
WHERE id = $1
)sql";

constexpr std::string_view kSignerTrustDocs = R"sql(-- name: SignerTrustDocs :many
SELECT epoch, envelope, controller_id, state
FROM trust_docs
WHERE org_id = $1
ORDER BY epoch
)sql";

constexpr std::string_view kSignerCurrentTrustDoc = R"sql(-- name: SignerCurrentTrustDoc :one
SELECT epoch, envelope, controller_id
FROM trust_docs
WHERE org_id = $1 AND state = 'current'
)sql";

constexpr std::string_view kSignerGetPolicy = R"sql(-- name: SignerGetPolicy :many
SELECT key, value
FROM policy_issuance
WHERE org_id = $1
)sql";

// --- CAs ----------------------------------------------------------------------

constexpr std::string_view kSignerGetActiveCA = R"sql(-- name: SignerGetActiveCA :one
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1 AND state = 'active'
)sql";

constexpr std::string_view kSignerGetCA = R"sql(-- name: SignerGetCA :one
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSignerListCAs = R"sql(-- name: SignerListCAs :many
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1
ORDER BY not_before
)sql";

constexpr std::string_view kSignerCountStagedCAs = R"sql(-- name: SignerCountStagedCAs :one
SELECT count(*)
FROM cas
WHERE org_id = $1 AND state = 'staged'
)sql";

// --- devices, join codes, approvals -------------------------------------------

constexpr std::string_view kSignerGetDevice = R"sql(-- name: SignerGetDevice :one
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSignerGetJoinCode = R"sql(-- name: SignerGetJoinCode :one
SELECT hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, used, expires_at,
       require_approval, bound_kind, bound_name, revoked, created_at, updated_at, creator_role,
       bound_host, placement_id, host_sig, bound_site
FROM join_codes
WHERE org_id = $1 AND hash = $2
)sql";

constexpr std::string_view kSignerDeviceApproved = R"sql(-- name: SignerDeviceApproved :one
SELECT EXISTS (
  SELECT 1 FROM approvals
  WHERE org_id = $1 AND kind = 'device' AND state IN ('approved', 'used')
    AND subject->>'device' = $2::text)
)sql";

constexpr std::string_view kSignerGetApproval = R"sql(-- name: SignerGetApproval :one
SELECT id, org_id, kind, subject, requested_by, state, decided_by, decided_at, created_at,
       updated_at, decision, expires_at
FROM approvals
WHERE org_id = $1 AND id = $2
)sql";

// --- certificates and the blocklist -------------------------------------------

constexpr std::string_view kSignerLatestCertForDevice =
    R"sql(-- name: SignerLatestCertForDevice :one
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND device_id = $2 AND state IN ('staged', 'live')
ORDER BY not_after DESC, created_at DESC
LIMIT 1
)sql";

constexpr std::string_view kSignerIsBlocklisted = R"sql(-- name: SignerIsBlocklisted :one
SELECT EXISTS (SELECT 1 FROM blocklist WHERE org_id = $1 AND fp = $2)
)sql";

// Only fingerprints the org's ledger holds, in any state; a suspension or a
// dropped tag is no prior block.
constexpr std::string_view kSignerDevicePriorBlocked = R"sql(-- name: SignerDevicePriorBlocked :one
SELECT EXISTS (
  SELECT 1
  FROM blocklist b
  JOIN issued_certs c ON c.org_id = b.org_id AND c.fp = b.fp
  WHERE b.org_id = $1 AND c.device_id = $2 AND b.reason NOT IN ('suspended', 'tags-removed'))
)sql";

constexpr std::string_view kSignerHostKeyBlocklisted = R"sql(-- name: SignerHostKeyBlocklisted :one
SELECT EXISTS (
  SELECT 1
  FROM blocklist b
  JOIN issued_certs c ON c.org_id = b.org_id AND c.fp = b.fp
  WHERE b.org_id = $1 AND c.host_pub = $2 AND b.reason NOT IN ('suspended', 'tags-removed'))
)sql";

// Idempotent on the fingerprint: a retried issue or import never fails on
// its own earlier row.
constexpr std::string_view kSignerInsertCert = R"sql(-- name: SignerInsertCert :exec
INSERT INTO issued_certs
  (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before, not_after,
   issuance_path, state, pem)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)
ON CONFLICT (fp) DO NOTHING
)sql";

// --- sites, egress, NAT, relays -----------------------------------------------

constexpr std::string_view kSignerGetSite = R"sql(-- name: SignerGetSite :one
SELECT org_id, id, slug, lan_cidrs, nat_slice, created_at, updated_at, lan_iface, nat64_index,
       nat64_prefix
FROM sites
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSignerListSites = R"sql(-- name: SignerListSites :many
SELECT org_id, id, slug, lan_cidrs, nat_slice, created_at, updated_at, lan_iface, nat64_index,
       nat64_prefix
FROM sites
WHERE org_id = $1
)sql";

// Names only the columns granted to the signer.
constexpr std::string_view kSignerListSiteEgress = R"sql(-- name: SignerListSiteEgress :many
SELECT name, status, anchor_sites, catalog_ref, cidrs
FROM egress_rows
WHERE org_id = $1 AND status IN ('arming', 'active') AND $2::text = ANY(anchor_sites)
ORDER BY name
)sql";

constexpr std::string_view kSignerListEgressCatalog = R"sql(-- name: SignerListEgressCatalog :many
SELECT org_id, name, cidrs
FROM egress_catalog
WHERE org_id = $1 OR org_id IS NULL
ORDER BY name
)sql";

constexpr std::string_view kSignerListNatAllocations =
    R"sql(-- name: SignerListNatAllocations :many
SELECT prefix
FROM nat_allocations
WHERE org_id = $1
ORDER BY prefix
)sql";

constexpr std::string_view kSignerListSiteRelayAddrs =
    R"sql(-- name: SignerListSiteRelayAddrs :many
SELECT public_addr
FROM site_relays
WHERE org_id = $1 AND device_id IS NOT NULL
ORDER BY id
)sql";

// --- keys ---------------------------------------------------------------------

constexpr std::string_view kSignerGetKey = R"sql(-- name: SignerGetKey :one
SELECT ref, org_id, class, backend, public, sealed, transit_path, escrow_ref, created_at,
       updated_at
FROM signer_keys
WHERE ref = $1
)sql";

constexpr std::string_view kSignerInsertKey = R"sql(-- name: SignerInsertKey :exec
INSERT INTO signer_keys (ref, org_id, class, backend, public, sealed, transit_path, escrow_ref)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
)sql";

constexpr std::string_view kSignerListKeys = R"sql(-- name: SignerListKeys :many
SELECT ref, org_id, class, backend, public
FROM signer_keys
WHERE org_id = $1
ORDER BY created_at
)sql";

constexpr std::string_view kSignerOrgKeysByClass = R"sql(-- name: SignerOrgKeysByClass :many
SELECT ref, org_id, class, backend, public
FROM signer_keys
WHERE org_id = $1 AND class = $2
ORDER BY created_at
)sql";

constexpr std::string_view kSignerSetEscrowRef = R"sql(-- name: SignerSetEscrowRef :execrows
UPDATE signer_keys SET escrow_ref = $2, updated_at = now()
WHERE ref = $1
)sql";

// Never a transit-backed key (it has no sealed blob of its own), and only
// while the stored public key is the one re-sealed.
constexpr std::string_view kSignerResealKey = R"sql(-- name: SignerResealKey :execrows
UPDATE signer_keys SET backend = $3, sealed = $4, escrow_ref = $5, updated_at = now()
WHERE ref = $1 AND public = $2 AND transit_path IS NULL
)sql";

// --- audit and roles ------------------------------------------------------------

constexpr std::string_view kSignerInsertAudit = R"sql(-- name: SignerInsertAudit :exec
INSERT INTO signer_audit (org_id, op, key_ref, purpose, subject, request_id, detail)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql";

constexpr std::string_view kSignerUserRoles = R"sql(-- name: SignerUserRoles :many
SELECT role
FROM role_bindings
WHERE org_id = $1 AND user_id = $2
)sql";

constexpr std::string_view kSignerUserDirectRoles = R"sql(-- name: SignerUserDirectRoles :many
SELECT role
FROM role_bindings
WHERE org_id = $1 AND user_id = $2 AND source = 'direct'
)sql";

}  // namespace

Result<Org> SignerQueries::SignerGetOrg(const Context& ctx, const std::string& id) {
  return QueryOne<Org>(ctx, db(), kSignerGetOrg, Args(id));
}
Result<std::vector<SignerTrustDocsRow>> SignerQueries::SignerTrustDocs(const Context& ctx,
                                                                       const std::string& org_id) {
  return QueryMany<SignerTrustDocsRow>(ctx, db(), kSignerTrustDocs, Args(org_id));
}
Result<SignerCurrentTrustDocRow> SignerQueries::SignerCurrentTrustDoc(const Context& ctx,
                                                                      const std::string& org_id) {
  return QueryOne<SignerCurrentTrustDocRow>(ctx, db(), kSignerCurrentTrustDoc, Args(org_id));
}
Result<std::vector<SignerGetPolicyRow>> SignerQueries::SignerGetPolicy(const Context& ctx,
                                                                       const std::string& org_id) {
  return QueryMany<SignerGetPolicyRow>(ctx, db(), kSignerGetPolicy, Args(org_id));
}

Result<Ca> SignerQueries::SignerGetActiveCA(const Context& ctx, const std::string& org_id) {
  return QueryOne<Ca>(ctx, db(), kSignerGetActiveCA, Args(org_id));
}
Result<Ca> SignerQueries::SignerGetCA(const Context& ctx, const SignerGetCAParams& arg) {
  return QueryOne<Ca>(ctx, db(), kSignerGetCA, ParamsOf(arg));
}
Result<std::vector<Ca>> SignerQueries::SignerListCAs(const Context& ctx,
                                                     const std::string& org_id) {
  return QueryMany<Ca>(ctx, db(), kSignerListCAs, Args(org_id));
}
Result<int64_t> SignerQueries::SignerCountStagedCAs(const Context& ctx, const std::string& org_id) {
  return QueryOne<int64_t>(ctx, db(), kSignerCountStagedCAs, Args(org_id));
}

Result<Device> SignerQueries::SignerGetDevice(const Context& ctx,
                                              const SignerGetDeviceParams& arg) {
  return QueryOne<Device>(ctx, db(), kSignerGetDevice, ParamsOf(arg));
}
Result<JoinCode> SignerQueries::SignerGetJoinCode(const Context& ctx,
                                                  const SignerGetJoinCodeParams& arg) {
  return QueryOne<JoinCode>(ctx, db(), kSignerGetJoinCode, ParamsOf(arg));
}
Result<bool> SignerQueries::SignerDeviceApproved(const Context& ctx,
                                                 const SignerDeviceApprovedParams& arg) {
  return QueryOne<bool>(ctx, db(), kSignerDeviceApproved, ParamsOf(arg));
}
Result<Approval> SignerQueries::SignerGetApproval(const Context& ctx,
                                                  const SignerGetApprovalParams& arg) {
  return QueryOne<Approval>(ctx, db(), kSignerGetApproval, ParamsOf(arg));
}

Result<IssuedCert> SignerQueries::SignerLatestCertForDevice(
    const Context& ctx, const SignerLatestCertForDeviceParams& arg) {
  return QueryOne<IssuedCert>(ctx, db(), kSignerLatestCertForDevice, ParamsOf(arg));
}
Result<bool> SignerQueries::SignerIsBlocklisted(const Context& ctx,
                                                const SignerIsBlocklistedParams& arg) {
  return QueryOne<bool>(ctx, db(), kSignerIsBlocklisted, ParamsOf(arg));
}
Result<bool> SignerQueries::SignerDevicePriorBlocked(const Context& ctx,
                                                     const SignerDevicePriorBlockedParams& arg) {
  return QueryOne<bool>(ctx, db(), kSignerDevicePriorBlocked, ParamsOf(arg));
}
Result<bool> SignerQueries::SignerHostKeyBlocklisted(const Context& ctx,
                                                     const SignerHostKeyBlocklistedParams& arg) {
  return QueryOne<bool>(ctx, db(), kSignerHostKeyBlocklisted, ParamsOf(arg));
}
Status SignerQueries::SignerInsertCert(const Context& ctx, const SignerInsertCertParams& arg) {
  return ExecOnly(ctx, db(), kSignerInsertCert, ParamsOf(arg));
}

Result<Site> SignerQueries::SignerGetSite(const Context& ctx, const SignerGetSiteParams& arg) {
  return QueryOne<Site>(ctx, db(), kSignerGetSite, ParamsOf(arg));
}
Result<std::vector<Site>> SignerQueries::SignerListSites(const Context& ctx,
                                                         const std::string& org_id) {
  return QueryMany<Site>(ctx, db(), kSignerListSites, Args(org_id));
}
Result<std::vector<SignerListSiteEgressRow>> SignerQueries::SignerListSiteEgress(
    const Context& ctx, const SignerListSiteEgressParams& arg) {
  return QueryMany<SignerListSiteEgressRow>(ctx, db(), kSignerListSiteEgress, ParamsOf(arg));
}
Result<std::vector<SignerListEgressCatalogRow>> SignerQueries::SignerListEgressCatalog(
    const Context& ctx, const std::optional<std::string>& org_id) {
  return QueryMany<SignerListEgressCatalogRow>(ctx, db(), kSignerListEgressCatalog, Args(org_id));
}
Result<std::vector<IPPrefix>> SignerQueries::SignerListNatAllocations(const Context& ctx,
                                                                      const std::string& org_id) {
  return QueryMany<IPPrefix>(ctx, db(), kSignerListNatAllocations, Args(org_id));
}
Result<std::vector<std::string>> SignerQueries::SignerListSiteRelayAddrs(
    const Context& ctx, const std::string& org_id) {
  return QueryMany<std::string>(ctx, db(), kSignerListSiteRelayAddrs, Args(org_id));
}

Result<SignerKey> SignerQueries::SignerGetKey(const Context& ctx, const std::string& ref) {
  return QueryOne<SignerKey>(ctx, db(), kSignerGetKey, Args(ref));
}
Status SignerQueries::SignerInsertKey(const Context& ctx, const SignerInsertKeyParams& arg) {
  return ExecOnly(ctx, db(), kSignerInsertKey, ParamsOf(arg));
}
Result<std::vector<SignerListKeysRow>> SignerQueries::SignerListKeys(
    const Context& ctx, const std::optional<std::string>& org_id) {
  return QueryMany<SignerListKeysRow>(ctx, db(), kSignerListKeys, Args(org_id));
}
Result<std::vector<SignerOrgKeysByClassRow>> SignerQueries::SignerOrgKeysByClass(
    const Context& ctx, const SignerOrgKeysByClassParams& arg) {
  return QueryMany<SignerOrgKeysByClassRow>(ctx, db(), kSignerOrgKeysByClass, ParamsOf(arg));
}
Result<int64_t> SignerQueries::SignerSetEscrowRef(const Context& ctx,
                                                  const SignerSetEscrowRefParams& arg) {
  return ExecRows(ctx, db(), kSignerSetEscrowRef, ParamsOf(arg));
}
Result<int64_t> SignerQueries::SignerResealKey(const Context& ctx,
                                               const SignerResealKeyParams& arg) {
  return ExecRows(ctx, db(), kSignerResealKey, ParamsOf(arg));
}

Status SignerQueries::SignerInsertAudit(const Context& ctx, const SignerInsertAuditParams& arg) {
  return ExecOnly(ctx, db(), kSignerInsertAudit, ParamsOf(arg));
}
Result<std::vector<std::string>> SignerQueries::SignerUserRoles(const Context& ctx,
                                                                const SignerUserRolesParams& arg) {
  return QueryMany<std::string>(ctx, db(), kSignerUserRoles, ParamsOf(arg));
}
Result<std::vector<std::string>> SignerQueries::SignerUserDirectRoles(
    const Context& ctx, const SignerUserDirectRolesParams& arg) {
  return QueryMany<std::string>(ctx, db(), kSignerUserDirectRoles, ParamsOf(arg));
}

const std::vector<NamedStatement>& SignerQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"SignerGetOrg", kSignerGetOrg},
      {"SignerTrustDocs", kSignerTrustDocs},
      {"SignerCurrentTrustDoc", kSignerCurrentTrustDoc},
      {"SignerGetPolicy", kSignerGetPolicy},
      {"SignerGetActiveCA", kSignerGetActiveCA},
      {"SignerGetCA", kSignerGetCA},
      {"SignerListCAs", kSignerListCAs},
      {"SignerCountStagedCAs", kSignerCountStagedCAs},
      {"SignerGetDevice", kSignerGetDevice},
      {"SignerGetJoinCode", kSignerGetJoinCode},
      {"SignerDeviceApproved", kSignerDeviceApproved},
      {"SignerGetApproval", kSignerGetApproval},
      {"SignerLatestCertForDevice", kSignerLatestCertForDevice},
      {"SignerIsBlocklisted", kSignerIsBlocklisted},
      {"SignerDevicePriorBlocked", kSignerDevicePriorBlocked},
      {"SignerHostKeyBlocklisted", kSignerHostKeyBlocklisted},
      {"SignerInsertCert", kSignerInsertCert},
      {"SignerGetSite", kSignerGetSite},
      {"SignerListSites", kSignerListSites},
      {"SignerListSiteEgress", kSignerListSiteEgress},
      {"SignerListEgressCatalog", kSignerListEgressCatalog},
      {"SignerListNatAllocations", kSignerListNatAllocations},
      {"SignerListSiteRelayAddrs", kSignerListSiteRelayAddrs},
      {"SignerGetKey", kSignerGetKey},
      {"SignerInsertKey", kSignerInsertKey},
      {"SignerListKeys", kSignerListKeys},
      {"SignerOrgKeysByClass", kSignerOrgKeysByClass},
      {"SignerSetEscrowRef", kSignerSetEscrowRef},
      {"SignerResealKey", kSignerResealKey},
      {"SignerInsertAudit", kSignerInsertAudit},
      {"SignerUserRoles", kSignerUserRoles},
      {"SignerUserDirectRoles", kSignerUserDirectRoles},
  };
  return all;
}

}  // namespace korvel::store::db
