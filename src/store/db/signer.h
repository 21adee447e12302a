// The signer's org query file: the signer's own reads of orgs, trust documents,
// issuance policy, CAs, devices, join codes, approvals, certificates and the
// blocklist, sites, egress, NAT allocations, site relays and role bindings, and
// its writes of key, certificate and audit rows. Run under the signer role, in
// the org's scope (keys without an org in the instance scope); on column-
// granted tables only the granted columns are named. Each statement is one
// constant descriptor, run with Do() of store/db/statement.h; nothing else is
// kept, so thread-safety is the executor's.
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
#include "store/db/models_devices.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"
#include "store/db/models_pki.h"
#include "store/db/params.h"
#include "store/db/role_codec.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// --- orgs, trust documents, policy --------------------------------------------

struct SignerCurrentTrustDocRow {
  int64_t epoch = 0;
  Bytes envelope;
  std::string controller_id;
  bool operator==(const SignerCurrentTrustDocRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerCurrentTrustDocRow, (), (epoch, envelope, controller_id))

struct SignerTrustDocsRow {
  int64_t epoch = 0;
  Bytes envelope;
  std::string controller_id;
  TrustDocState state{};
  bool operator==(const SignerTrustDocsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerTrustDocsRow, (), (epoch, envelope, controller_id, state))

// value: the setting's JSON text as bytes.
struct SignerGetPolicyRow {
  std::string key;
  Bytes value;
  bool operator==(const SignerGetPolicyRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerGetPolicyRow, (), (key, value))

// --- CAs, devices, join codes, approvals --------------------------------------

// column_2: the device id.
struct SignerDeviceApprovedParams {
  std::string org_id;
  std::string column_2;
};
BOOST_DESCRIBE_STRUCT(SignerDeviceApprovedParams, (), (org_id, column_2))

// --- certificates and the blocklist -------------------------------------------

struct SignerHostKeyBlocklistedParams {
  std::string org_id;
  Bytes host_pub;
};
BOOST_DESCRIBE_STRUCT(SignerHostKeyBlocklistedParams, (), (org_id, host_pub))

struct SignerInsertCertParams {
  std::string fp;
  std::string org_id;
  std::string ca_id;
  std::optional<std::string> device_id;
  std::string subject_kind;
  Bytes host_pub;
  std::vector<IPPrefix> networks;
  std::vector<std::string> groups;
  Time not_before{};
  Time not_after{};
  std::string issuance_path;
  std::string state;
  std::string pem;
};
BOOST_DESCRIBE_STRUCT(SignerInsertCertParams, (),
                      (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups,
                       not_before, not_after, issuance_path, state, pem))

// --- sites, egress, NAT, relays -----------------------------------------------

// column_2: the site id.
struct SignerListSiteEgressParams {
  std::string org_id;
  std::string column_2;
};
BOOST_DESCRIBE_STRUCT(SignerListSiteEgressParams, (), (org_id, column_2))

struct SignerListSiteEgressRow {
  std::string name;
  std::string status;
  std::vector<std::string> anchor_sites;
  std::optional<std::string> catalog_ref;
  std::vector<IPPrefix> cidrs;
  bool operator==(const SignerListSiteEgressRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerListSiteEgressRow, (), (name, status, anchor_sites, catalog_ref, cidrs))

struct SignerListEgressCatalogRow {
  std::optional<std::string> org_id;
  std::string name;
  std::vector<IPPrefix> cidrs;
  bool operator==(const SignerListEgressCatalogRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerListEgressCatalogRow, (), (org_id, name, cidrs))

// --- keys ---------------------------------------------------------------------

// sealed: absent for a transit-backed key.
struct SignerInsertKeyParams {
  std::string ref;
  std::optional<std::string> org_id;
  std::string class_;
  std::string backend;
  Bytes public_;
  std::optional<Bytes> sealed;
  std::optional<std::string> transit_path;
  std::string escrow_ref;
};
BOOST_DESCRIBE_STRUCT(SignerInsertKeyParams, (),
                      (ref, org_id, class_, backend, public_, sealed, transit_path, escrow_ref))

struct SignerListKeysRow {
  std::string ref;
  std::optional<std::string> org_id;
  std::string class_;
  std::string backend;
  Bytes public_;
  bool operator==(const SignerListKeysRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerListKeysRow, (), (ref, org_id, class_, backend, public_))

struct SignerOrgKeysByClassParams {
  std::optional<std::string> org_id;
  std::string class_;
};
BOOST_DESCRIBE_STRUCT(SignerOrgKeysByClassParams, (), (org_id, class_))

struct SignerOrgKeysByClassRow {
  std::string ref;
  std::optional<std::string> org_id;
  std::string class_;
  std::string backend;
  Bytes public_;
  bool operator==(const SignerOrgKeysByClassRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerOrgKeysByClassRow, (), (ref, org_id, class_, backend, public_))

struct SignerSetEscrowRefParams {
  std::string ref;
  std::string escrow_ref;
};
BOOST_DESCRIBE_STRUCT(SignerSetEscrowRefParams, (), (ref, escrow_ref))

// public_: the key the caller re-sealed; a different stored key is not changed.
struct SignerResealKeyParams {
  std::string ref;
  Bytes public_;
  std::string backend;
  Bytes sealed;
  std::string escrow_ref;
};
BOOST_DESCRIBE_STRUCT(SignerResealKeyParams, (), (ref, public_, backend, sealed, escrow_ref))

// --- audit and roles ------------------------------------------------------------

// detail: a JSON object.
struct SignerInsertAuditParams {
  std::optional<std::string> org_id;
  std::string op;
  std::string key_ref;
  std::string purpose;
  std::string subject;
  std::string request_id;
  json::RawJson detail;
};
BOOST_DESCRIBE_STRUCT(SignerInsertAuditParams, (),
                      (org_id, op, key_ref, purpose, subject, request_id, detail))

// Orgs, trust documents and policy.
inline constexpr One<Org, std::string> SignerGetOrg{R"sql(-- name: SignerGetOrg :one
SELECT id, handle, display_name, status, v6_prefix, v4_prefix, anchor_kid, registry_state,
       render_profile, created_at, updated_at, handle_released_at, handle_release_after,
       owner_less, ring
FROM orgs
WHERE id = $1
)sql"};

inline constexpr Many<SignerTrustDocsRow, std::string> SignerTrustDocs{
    R"sql(-- name: SignerTrustDocs :many
SELECT epoch, envelope, controller_id, state
FROM trust_docs
WHERE org_id = $1
ORDER BY epoch
)sql"};

inline constexpr One<SignerCurrentTrustDocRow, std::string> SignerCurrentTrustDoc{
    R"sql(-- name: SignerCurrentTrustDoc :one
SELECT epoch, envelope, controller_id
FROM trust_docs
WHERE org_id = $1 AND state = 'current'
)sql"};

inline constexpr Many<SignerGetPolicyRow, std::string> SignerGetPolicy{
    R"sql(-- name: SignerGetPolicy :many
SELECT key, value
FROM policy_issuance
WHERE org_id = $1
)sql"};

// CAs.
inline constexpr One<Ca, std::string> SignerGetActiveCA{R"sql(-- name: SignerGetActiveCA :one
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1 AND state = 'active'
)sql"};

inline constexpr One<Ca, OrgAndId> SignerGetCA{R"sql(-- name: SignerGetCA :one
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Many<Ca, std::string> SignerListCAs{R"sql(-- name: SignerListCAs :many
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1
ORDER BY not_before
)sql"};

inline constexpr One<int64_t, std::string> SignerCountStagedCAs{
    R"sql(-- name: SignerCountStagedCAs :one
SELECT count(*)
FROM cas
WHERE org_id = $1 AND state = 'staged'
)sql"};

// Devices, join codes and approvals.
inline constexpr One<Device, OrgAndId> SignerGetDevice{R"sql(-- name: SignerGetDevice :one
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr One<JoinCode, OrgAndHash> SignerGetJoinCode{R"sql(-- name: SignerGetJoinCode :one
SELECT hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, used, expires_at,
       require_approval, bound_kind, bound_name, revoked, created_at, updated_at, creator_role,
       bound_host, placement_id, host_sig, bound_site
FROM join_codes
WHERE org_id = $1 AND hash = $2
)sql"};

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

// Certificates and the blocklist.
inline constexpr One<IssuedCert, OrgAndMaybeDevice> SignerLatestCertForDevice{
    R"sql(-- name: SignerLatestCertForDevice :one
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND device_id = $2 AND state IN ('staged', 'live')
ORDER BY not_after DESC, created_at DESC
LIMIT 1
)sql"};

inline constexpr One<bool, OrgAndFp> SignerIsBlocklisted{R"sql(-- name: SignerIsBlocklisted :one
SELECT EXISTS (SELECT 1 FROM blocklist WHERE org_id = $1 AND fp = $2)
)sql"};

// Only fingerprints the org's ledger holds, in any state; a suspension or a
// dropped tag is no prior block.
inline constexpr One<bool, OrgAndMaybeDevice> SignerDevicePriorBlocked{
    R"sql(-- name: SignerDevicePriorBlocked :one
SELECT EXISTS (
  SELECT 1
  FROM blocklist b
  JOIN issued_certs c ON c.org_id = b.org_id AND c.fp = b.fp
  WHERE b.org_id = $1 AND c.device_id = $2 AND b.reason NOT IN ('suspended', 'tags-removed'))
)sql"};

inline constexpr One<bool, SignerHostKeyBlocklistedParams> SignerHostKeyBlocklisted{
    R"sql(-- name: SignerHostKeyBlocklisted :one
SELECT EXISTS (
  SELECT 1
  FROM blocklist b
  JOIN issued_certs c ON c.org_id = b.org_id AND c.fp = b.fp
  WHERE b.org_id = $1 AND c.host_pub = $2 AND b.reason NOT IN ('suspended', 'tags-removed'))
)sql"};

// Idempotent on the fingerprint: a retried issue or import never fails on
// its own earlier row.
inline constexpr Exec<SignerInsertCertParams> SignerInsertCert{R"sql(-- name: SignerInsertCert :exec
INSERT INTO issued_certs
  (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before, not_after,
   issuance_path, state, pem)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)
ON CONFLICT (fp) DO NOTHING
)sql"};

// Sites, egress, NAT and relays.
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

// Names only the columns granted to the signer.
inline constexpr Many<SignerListSiteEgressRow, SignerListSiteEgressParams> SignerListSiteEgress{
    R"sql(-- name: SignerListSiteEgress :many
SELECT name, status, anchor_sites, catalog_ref, cidrs
FROM egress_rows
WHERE org_id = $1 AND status IN ('arming', 'active') AND $2::text = ANY(anchor_sites)
ORDER BY name
)sql"};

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

inline constexpr Many<std::string, std::string> SignerListSiteRelayAddrs{
    R"sql(-- name: SignerListSiteRelayAddrs :many
SELECT public_addr
FROM site_relays
WHERE org_id = $1 AND device_id IS NOT NULL
ORDER BY id
)sql"};

// Keys.
inline constexpr One<SignerKey, std::string> SignerGetKey{R"sql(-- name: SignerGetKey :one
SELECT ref, org_id, class, backend, public, sealed, transit_path, escrow_ref, created_at,
       updated_at
FROM signer_keys
WHERE ref = $1
)sql"};

inline constexpr Exec<SignerInsertKeyParams> SignerInsertKey{R"sql(-- name: SignerInsertKey :exec
INSERT INTO signer_keys (ref, org_id, class, backend, public, sealed, transit_path, escrow_ref)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
)sql"};

inline constexpr Many<SignerListKeysRow, std::optional<std::string>> SignerListKeys{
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

inline constexpr ExecRows<SignerSetEscrowRefParams> SignerSetEscrowRef{
    R"sql(-- name: SignerSetEscrowRef :execrows
UPDATE signer_keys SET escrow_ref = $2, updated_at = now()
WHERE ref = $1
)sql"};

// Never a transit-backed key (it has no sealed blob of its own), and only
// while the stored public key is the one re-sealed.
inline constexpr ExecRows<SignerResealKeyParams> SignerResealKey{
    R"sql(-- name: SignerResealKey :execrows
UPDATE signer_keys SET backend = $3, sealed = $4, escrow_ref = $5, updated_at = now()
WHERE ref = $1 AND public = $2 AND transit_path IS NULL
)sql"};

// Audit and roles.
inline constexpr Exec<SignerInsertAuditParams> SignerInsertAudit{
    R"sql(-- name: SignerInsertAudit :exec
INSERT INTO signer_audit (org_id, op, key_ref, purpose, subject, request_id, detail)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql"};

inline constexpr Many<Role, OrgAndUser> SignerUserRoles{R"sql(-- name: SignerUserRoles :many
SELECT role
FROM role_bindings
WHERE org_id = $1 AND user_id = $2
)sql"};

inline constexpr Many<Role, OrgAndUser> SignerUserDirectRoles{
    R"sql(-- name: SignerUserDirectRoles :many
SELECT role
FROM role_bindings
WHERE org_id = $1 AND user_id = $2 AND source = 'direct'
)sql"};

}  // namespace korvel::store::db
