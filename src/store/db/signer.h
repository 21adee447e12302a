// The signer's org query file: the signer's own reads of orgs, trust documents,
// issuance policy, CAs, devices, join codes, approvals, certificates and the
// blocklist, sites, egress, NAT allocations, site relays and role bindings, and
// its writes of key, certificate and audit rows. Run under the signer role, in
// the org's scope (keys without an org in the instance scope); on column-
// granted tables only the granted columns are named. Each statement is one
// typed function, written at build time from its text in store/db/signer_sql.h;
// nothing else is kept, so thread-safety is the executor's.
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
#include "base/role.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/models_access.h"
#include "store/db/models_devices.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"
#include "store/db/models_pki.h"
#include "store/db/params.h"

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
  OrgID org_id;
  std::string column_2;
};
BOOST_DESCRIBE_STRUCT(SignerDeviceApprovedParams, (), (org_id, column_2))

// --- certificates and the blocklist -------------------------------------------

struct SignerHostKeyBlocklistedParams {
  OrgID org_id;
  Bytes host_pub;
};
BOOST_DESCRIBE_STRUCT(SignerHostKeyBlocklistedParams, (), (org_id, host_pub))

struct SignerInsertCertParams {
  std::string fp;
  OrgID org_id;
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
  OrgID org_id;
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
Result<Org> SignerGetOrg(const Context& ctx, DBTX& db, const OrgID& args);

Result<std::vector<SignerTrustDocsRow>> SignerTrustDocs(const Context& ctx, DBTX& db,
                                                        const OrgID& args);

Result<SignerCurrentTrustDocRow> SignerCurrentTrustDoc(const Context& ctx, DBTX& db,
                                                       const std::string& args);

Result<std::vector<SignerGetPolicyRow>> SignerGetPolicy(const Context& ctx, DBTX& db,
                                                        const std::string& args);

// CAs.
Result<Ca> SignerGetActiveCA(const Context& ctx, DBTX& db, const std::string& args);

Result<Ca> SignerGetCA(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<std::vector<Ca>> SignerListCAs(const Context& ctx, DBTX& db, const OrgID& args);

Result<int64_t> SignerCountStagedCAs(const Context& ctx, DBTX& db, const OrgID& args);

// Devices, join codes and approvals.
Result<Device> SignerGetDevice(const Context& ctx, DBTX& db, const OrgNamedDevice& args);

Result<JoinCode> SignerGetJoinCode(const Context& ctx, DBTX& db, const OrgAndHash& args);

Result<bool> SignerDeviceApproved(const Context& ctx, DBTX& db,
                                  const SignerDeviceApprovedParams& args);

Result<Approval> SignerGetApproval(const Context& ctx, DBTX& db, const OrgAndId& args);

// Certificates and the blocklist.
Result<IssuedCert> SignerLatestCertForDevice(const Context& ctx, DBTX& db,
                                             const OrgAndMaybeDevice& args);

Result<bool> SignerIsBlocklisted(const Context& ctx, DBTX& db, const OrgAndFp& args);

// Only fingerprints the org's ledger holds, in any state; a suspension or a
// dropped tag is no prior block.
Result<bool> SignerDevicePriorBlocked(const Context& ctx, DBTX& db, const OrgAndMaybeDevice& args);

Result<bool> SignerHostKeyBlocklisted(const Context& ctx, DBTX& db,
                                      const SignerHostKeyBlocklistedParams& args);

// Idempotent on the fingerprint: a retried issue or import never fails on
// its own earlier row.
Status SignerInsertCert(const Context& ctx, DBTX& db, const SignerInsertCertParams& args);

// Sites, egress, NAT and relays.
Result<Site> SignerGetSite(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<std::vector<Site>> SignerListSites(const Context& ctx, DBTX& db, const std::string& args);

// Names only the columns granted to the signer.
Result<std::vector<SignerListSiteEgressRow>> SignerListSiteEgress(
    const Context& ctx, DBTX& db, const SignerListSiteEgressParams& args);

Result<std::vector<SignerListEgressCatalogRow>> SignerListEgressCatalog(
    const Context& ctx, DBTX& db, const std::optional<std::string>& args);

Result<std::vector<IPPrefix>> SignerListNatAllocations(const Context& ctx, DBTX& db,
                                                       const std::string& args);

Result<std::vector<std::string>> SignerListSiteRelayAddrs(const Context& ctx, DBTX& db,
                                                          const std::string& args);

// Keys.
Result<SignerKey> SignerGetKey(const Context& ctx, DBTX& db, const std::string& args);

Status SignerInsertKey(const Context& ctx, DBTX& db, const SignerInsertKeyParams& args);

Result<std::vector<SignerListKeysRow>> SignerListKeys(const Context& ctx, DBTX& db,
                                                      const std::optional<OrgID>& args);

Result<std::vector<SignerOrgKeysByClassRow>> SignerOrgKeysByClass(
    const Context& ctx, DBTX& db, const SignerOrgKeysByClassParams& args);

Result<int64_t> SignerSetEscrowRef(const Context& ctx, DBTX& db,
                                   const SignerSetEscrowRefParams& args);

// Never a transit-backed key (it has no sealed blob of its own), and only
// while the stored public key is the one re-sealed.
Result<int64_t> SignerResealKey(const Context& ctx, DBTX& db, const SignerResealKeyParams& args);

// Audit and roles.
Status SignerInsertAudit(const Context& ctx, DBTX& db, const SignerInsertAuditParams& args);

Result<std::vector<Role>> SignerUserRoles(const Context& ctx, DBTX& db, const OrgAndUser& args);

Result<std::vector<Role>> SignerUserDirectRoles(const Context& ctx, DBTX& db,
                                                const OrgAndUser& args);

}  // namespace korvel::store::db
