// The signer's org query file: the signer's own reads of orgs, trust
// documents, issuance policy, CAs, devices, join codes, approvals,
// certificates and the blocklist, sites, egress, NAT allocations, site
// relays and role bindings, and its writes of key, certificate and audit
// rows. Run under the signer role, in the org's scope (keys without an org
// in the instance scope); on column-granted tables only the granted columns
// are named. Each method runs one fixed statement on the executor; no state
// besides it, so thread-safety is the executor's.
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
#include "store/db/query_base.h"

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
  std::string state;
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

struct SignerGetCAParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(SignerGetCAParams, (), (org_id, id))

struct SignerGetDeviceParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(SignerGetDeviceParams, (), (org_id, id))

struct SignerGetJoinCodeParams {
  std::string org_id;
  Bytes hash;
};
BOOST_DESCRIBE_STRUCT(SignerGetJoinCodeParams, (), (org_id, hash))

// column_2: the device id.
struct SignerDeviceApprovedParams {
  std::string org_id;
  std::string column_2;
};
BOOST_DESCRIBE_STRUCT(SignerDeviceApprovedParams, (), (org_id, column_2))

struct SignerGetApprovalParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(SignerGetApprovalParams, (), (org_id, id))

// --- certificates and the blocklist -------------------------------------------

struct SignerLatestCertForDeviceParams {
  std::string org_id;
  std::optional<std::string> device_id;
};
BOOST_DESCRIBE_STRUCT(SignerLatestCertForDeviceParams, (), (org_id, device_id))

struct SignerIsBlocklistedParams {
  std::string org_id;
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(SignerIsBlocklistedParams, (), (org_id, fp))

struct SignerDevicePriorBlockedParams {
  std::string org_id;
  std::optional<std::string> device_id;
};
BOOST_DESCRIBE_STRUCT(SignerDevicePriorBlockedParams, (), (org_id, device_id))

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

struct SignerGetSiteParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(SignerGetSiteParams, (), (org_id, id))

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

struct SignerUserRolesParams {
  std::string org_id;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(SignerUserRolesParams, (), (org_id, user_id))

struct SignerUserDirectRolesParams {
  std::string org_id;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(SignerUserDirectRolesParams, (), (org_id, user_id))

class SignerQueries : protected virtual QueryBase {
 public:
  // Orgs, trust documents and policy.
  Result<Org> SignerGetOrg(const Context& ctx, const std::string& id);
  Result<std::vector<SignerTrustDocsRow>> SignerTrustDocs(const Context& ctx,
                                                          const std::string& org_id);
  Result<SignerCurrentTrustDocRow> SignerCurrentTrustDoc(const Context& ctx,
                                                         const std::string& org_id);
  Result<std::vector<SignerGetPolicyRow>> SignerGetPolicy(const Context& ctx,
                                                          const std::string& org_id);

  // CAs.
  Result<Ca> SignerGetActiveCA(const Context& ctx, const std::string& org_id);
  Result<Ca> SignerGetCA(const Context& ctx, const SignerGetCAParams& arg);
  Result<std::vector<Ca>> SignerListCAs(const Context& ctx, const std::string& org_id);
  Result<int64_t> SignerCountStagedCAs(const Context& ctx, const std::string& org_id);

  // Devices, join codes and approvals.
  Result<Device> SignerGetDevice(const Context& ctx, const SignerGetDeviceParams& arg);
  Result<JoinCode> SignerGetJoinCode(const Context& ctx, const SignerGetJoinCodeParams& arg);
  Result<bool> SignerDeviceApproved(const Context& ctx, const SignerDeviceApprovedParams& arg);
  Result<Approval> SignerGetApproval(const Context& ctx, const SignerGetApprovalParams& arg);

  // Certificates and the blocklist.
  Result<IssuedCert> SignerLatestCertForDevice(const Context& ctx,
                                               const SignerLatestCertForDeviceParams& arg);
  Result<bool> SignerIsBlocklisted(const Context& ctx, const SignerIsBlocklistedParams& arg);
  Result<bool> SignerDevicePriorBlocked(const Context& ctx,
                                        const SignerDevicePriorBlockedParams& arg);
  Result<bool> SignerHostKeyBlocklisted(const Context& ctx,
                                        const SignerHostKeyBlocklistedParams& arg);
  Status SignerInsertCert(const Context& ctx, const SignerInsertCertParams& arg);

  // Sites, egress, NAT and relays.
  Result<Site> SignerGetSite(const Context& ctx, const SignerGetSiteParams& arg);
  Result<std::vector<Site>> SignerListSites(const Context& ctx, const std::string& org_id);
  Result<std::vector<SignerListSiteEgressRow>> SignerListSiteEgress(
      const Context& ctx, const SignerListSiteEgressParams& arg);
  Result<std::vector<SignerListEgressCatalogRow>> SignerListEgressCatalog(
      const Context& ctx, const std::optional<std::string>& org_id);
  Result<std::vector<IPPrefix>> SignerListNatAllocations(const Context& ctx,
                                                         const std::string& org_id);
  Result<std::vector<std::string>> SignerListSiteRelayAddrs(const Context& ctx,
                                                            const std::string& org_id);

  // Keys.
  Result<SignerKey> SignerGetKey(const Context& ctx, const std::string& ref);
  Status SignerInsertKey(const Context& ctx, const SignerInsertKeyParams& arg);
  Result<std::vector<SignerListKeysRow>> SignerListKeys(const Context& ctx,
                                                        const std::optional<std::string>& org_id);
  Result<std::vector<SignerOrgKeysByClassRow>> SignerOrgKeysByClass(
      const Context& ctx, const SignerOrgKeysByClassParams& arg);
  Result<int64_t> SignerSetEscrowRef(const Context& ctx, const SignerSetEscrowRefParams& arg);
  Result<int64_t> SignerResealKey(const Context& ctx, const SignerResealKeyParams& arg);

  // Audit and roles.
  Status SignerInsertAudit(const Context& ctx, const SignerInsertAuditParams& arg);
  Result<std::vector<std::string>> SignerUserRoles(const Context& ctx,
                                                   const SignerUserRolesParams& arg);
  Result<std::vector<std::string>> SignerUserDirectRoles(const Context& ctx,
                                                         const SignerUserDirectRolesParams& arg);

  // Every statement of this file, for the PREPARE check.
  static const std::vector<NamedStatement>& Statements();
};

}  // namespace korvel::store::db
