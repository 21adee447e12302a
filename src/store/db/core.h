// The core query file: an org's sites, port profiles, NAT mappings and NAT
// allocations, egress catalog and rows, firewall rules, network zones, node
// windows, rings and DNS names; device forgetting and restoring, a few
// device columns, the certificate archive, approvals, admin devices, trust
// documents and the housekeeping of blocklist entries, events, leases and
// join codes. Each method runs one fixed statement on the executor; no state
// besides it, so thread-safety is the executor's.
//
// Statements that write a jsonb column carried as bytes elsewhere (a NAT
// mapping's https, an archived device's row) take that value as JSON text.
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
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"
#include "store/db/models_pki.h"
#include "store/db/query_base.h"

namespace korvel::store::db {

// --- sites ------------------------------------------------------------------

struct GetSiteParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetSiteParams, (), (org_id, id))

// id: a site id or a slug.
struct GetSiteByRefParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetSiteByRefParams, (), (org_id, id))

struct InsertSiteParams {
  std::string org_id;
  std::string id;
  std::string slug;
  std::vector<IPPrefix> lan_cidrs;
  std::optional<IPPrefix> nat_slice;
  std::optional<std::string> lan_iface;
};
BOOST_DESCRIBE_STRUCT(InsertSiteParams, (), (org_id, id, slug, lan_cidrs, nat_slice, lan_iface))

struct SetSiteLanCidrsParams {
  std::string org_id;
  std::string id;
  std::vector<IPPrefix> lan_cidrs;
};
BOOST_DESCRIBE_STRUCT(SetSiteLanCidrsParams, (), (org_id, id, lan_cidrs))

struct SetSiteLanIfaceParams {
  std::string org_id;
  std::string id;
  std::optional<std::string> lan_iface;
};
BOOST_DESCRIBE_STRUCT(SetSiteLanIfaceParams, (), (org_id, id, lan_iface))

struct SetSiteNatSliceParams {
  std::string org_id;
  std::string id;
  std::optional<IPPrefix> nat_slice;
};
BOOST_DESCRIBE_STRUCT(SetSiteNatSliceParams, (), (org_id, id, nat_slice))

struct SetSiteNat64Params {
  std::string org_id;
  std::string id;
  std::optional<int64_t> nat64_index;
  std::optional<IPPrefix> nat64_prefix;
};
BOOST_DESCRIBE_STRUCT(SetSiteNat64Params, (), (org_id, id, nat64_index, nat64_prefix))

struct DeletePrefixByPurposeParams {
  std::string org_id;
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(DeletePrefixByPurposeParams, (), (org_id, purpose))

// --- port profiles ----------------------------------------------------------

// org_id is absent for a shipped catalog profile.
struct ListProfilesRow {
  std::optional<std::string> org_id;
  std::string name;
  json::RawJson ports;
  bool operator==(const ListProfilesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListProfilesRow, (), (org_id, name, ports))

struct UpsertProfileParams {
  std::optional<std::string> org_id;
  std::string name;
  json::RawJson ports;
};
BOOST_DESCRIBE_STRUCT(UpsertProfileParams, (), (org_id, name, ports))

struct DeleteProfileParams {
  std::optional<std::string> org_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(DeleteProfileParams, (), (org_id, name))

// --- NAT mappings and allocations ---------------------------------------------

struct GetNatMappingParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetNatMappingParams, (), (org_id, id))

struct InsertNatMappingParams {
  std::string org_id;
  std::string id;
  std::string site_id;
  IPAddr nat_ip;
  IPAddr lan_ip;
  std::optional<json::RawJson> ports;
  std::string zone;
  std::vector<std::string> profiles;
  std::optional<std::string> name;
  std::string family;
  std::optional<json::RawJson> https;
  std::optional<std::string> icon;
};
BOOST_DESCRIBE_STRUCT(InsertNatMappingParams, (),
                      (org_id, id, site_id, nat_ip, lan_ip, ports, zone, profiles, name, family,
                       https, icon))

struct UpdateNatMappingParams {
  std::string org_id;
  std::string id;
  std::optional<std::string> name;
  std::optional<json::RawJson> ports;
  std::string zone;
  std::vector<std::string> profiles;
  std::optional<json::RawJson> https;
  std::optional<std::string> icon;
};
BOOST_DESCRIBE_STRUCT(UpdateNatMappingParams, (),
                      (org_id, id, name, ports, zone, profiles, https, icon))

struct DeleteNatMappingParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(DeleteNatMappingParams, (), (org_id, id))

struct InsertNatAllocationParams {
  std::string org_id;
  IPPrefix prefix;
  std::optional<Bytes> statement_hash;
};
BOOST_DESCRIBE_STRUCT(InsertNatAllocationParams, (), (org_id, prefix, statement_hash))

struct InsertNatAllocationIfFreeParams {
  std::string org_id;
  IPPrefix prefix;
};
BOOST_DESCRIBE_STRUCT(InsertNatAllocationIfFreeParams, (), (org_id, prefix))

// --- egress -----------------------------------------------------------------

// org_id is absent for a shipped entry.
struct ListEgressCatalogRow {
  std::optional<std::string> org_id;
  std::string name;
  std::vector<IPPrefix> cidrs;
  std::string notes;
  bool operator==(const ListEgressCatalogRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListEgressCatalogRow, (), (org_id, name, cidrs, notes))

// --- firewall rules ---------------------------------------------------------

struct InsertFirewallRuleParams {
  std::string org_id;
  std::string id;
  std::string direction;
  std::string ports;
  std::string proto;
  std::string from_ca;
  std::vector<std::string> from_groups;
  std::optional<std::string> to_zone;
  std::optional<json::RawJson> to_selector;
  std::string source;
  std::optional<std::string> created_by;
};
BOOST_DESCRIBE_STRUCT(InsertFirewallRuleParams, (),
                      (org_id, id, direction, ports, proto, from_ca, from_groups, to_zone,
                       to_selector, source, created_by))

struct DeleteFirewallRuleParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(DeleteFirewallRuleParams, (), (org_id, id))

// --- network zones ----------------------------------------------------------

struct GetNetZoneParams {
  std::string org_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(GetNetZoneParams, (), (org_id, name))

struct GetNetZoneForUpdateParams {
  std::string org_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(GetNetZoneForUpdateParams, (), (org_id, name))

struct InsertNetZoneParams {
  std::string org_id;
  std::string name;
  bool takes_profiles = false;
  bool ping = false;
  bool techs_only = false;
  bool shareable = false;
  std::string colour;
};
BOOST_DESCRIBE_STRUCT(InsertNetZoneParams, (),
                      (org_id, name, takes_profiles, ping, techs_only, shareable, colour))

struct UpdateNetZoneParams {
  std::string org_id;
  std::string name;
  bool takes_profiles = false;
  bool ping = false;
  bool techs_only = false;
  bool shareable = false;
  std::string colour;
};
BOOST_DESCRIBE_STRUCT(UpdateNetZoneParams, (),
                      (org_id, name, takes_profiles, ping, techs_only, shareable, colour))

struct DeleteNetZoneParams {
  std::string org_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(DeleteNetZoneParams, (), (org_id, name))

// --- node windows, names ----------------------------------------------------

struct UpsertNodeWindowParams {
  std::string org_id;
  std::string name;
  std::string kind;
  std::optional<std::string> site_id;
  std::string day;
  std::string start_time;
  int32_t length_minutes = 0;
  std::optional<std::string> mac;
  std::optional<std::string> host;
};
BOOST_DESCRIBE_STRUCT(UpsertNodeWindowParams, (),
                      (org_id, name, kind, site_id, day, start_time, length_minutes, mac, host))

// target: "device:" and the device id when a device is forgotten.
struct FlagDeviceNamesParams {
  std::string org_id;
  std::string target;
};
BOOST_DESCRIBE_STRUCT(FlagDeviceNamesParams, (), (org_id, target))

// --- devices and the device archive -------------------------------------------

struct DeleteDeviceParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(DeleteDeviceParams, (), (org_id, id))

// The caller passes the current value of every column it does not change.
struct SetDeviceFlagsParams {
  std::string org_id;
  std::string id;
  bool tls_serving = false;
  bool allow_rekey = false;
  std::optional<std::string> site_id;
  std::optional<std::string> ring;
};
BOOST_DESCRIBE_STRUCT(SetDeviceFlagsParams, (),
                      (org_id, id, tls_serving, allow_rekey, site_id, ring))

// host_pub_next: absent clears it.
struct SetDeviceHostPubNextParams {
  std::string org_id;
  std::string id;
  std::optional<Bytes> host_pub_next;
};
BOOST_DESCRIBE_STRUCT(SetDeviceHostPubNextParams, (), (org_id, id, host_pub_next))

// row: the device's row record as JSON.
struct ArchiveDeviceParams {
  std::string id;
  std::string org_id;
  json::RawJson row;
  std::string reason;
  std::optional<std::string> reap_run_id;
};
BOOST_DESCRIBE_STRUCT(ArchiveDeviceParams, (), (id, org_id, row, reason, reap_run_id))

struct GetArchivedDeviceParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetArchivedDeviceParams, (), (org_id, id))

// One page before the cursor (column_2, column_3) = (archived_at, id).
struct ListArchivedDevicesParams {
  std::string org_id;
  Time column_2{};
  std::string column_3;
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListArchivedDevicesParams, (), (org_id, column_2, column_3, limit))

struct ListArchivedDevicesRow {
  std::string id;
  std::string name;
  std::string hostname;
  std::string kind;
  std::string status;
  Time status_at{};
  std::string reason;
  std::optional<std::string> reap_run_id;
  Time archived_at{};
  bool operator==(const ListArchivedDevicesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListArchivedDevicesRow, (),
                      (id, name, hostname, kind, status, status_at, reason, reap_run_id,
                       archived_at))

struct DeleteArchivedDeviceParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(DeleteArchivedDeviceParams, (), (org_id, id))

// column_2: the device ids.
struct ListDeviceLeaseHoldsParams {
  std::string org_id;
  std::vector<std::string> column_2;
};
BOOST_DESCRIBE_STRUCT(ListDeviceLeaseHoldsParams, (), (org_id, column_2))

struct ListDeviceLeaseHoldsRow {
  std::optional<std::string> device_id;
  std::optional<Time> held_until;
  bool operator==(const ListDeviceLeaseHoldsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListDeviceLeaseHoldsRow, (), (device_id, held_until))

// --- certificates and the blocklist -------------------------------------------

struct ListExpiredCertsParams {
  std::string org_id;
  Time not_after{};
};
BOOST_DESCRIBE_STRUCT(ListExpiredCertsParams, (), (org_id, not_after))

struct ArchiveCertParams {
  std::string org_id;
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(ArchiveCertParams, (), (org_id, fp))

struct DeleteCertParams {
  std::string org_id;
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(DeleteCertParams, (), (org_id, fp))

struct DeleteExpiredBlocklistParams {
  std::string org_id;
  Time cert_not_after{};
};
BOOST_DESCRIBE_STRUCT(DeleteExpiredBlocklistParams, (), (org_id, cert_not_after))

// --- approvals, admin devices, trust documents ----------------------------------

struct DecideApprovalParams {
  std::string org_id;
  std::string id;
  std::string state;
  std::optional<std::string> decided_by;
};
BOOST_DESCRIBE_STRUCT(DecideApprovalParams, (), (org_id, id, state, decided_by))

struct GetAdminDeviceParams {
  std::string org_id;
  std::string kid;
};
BOOST_DESCRIBE_STRUCT(GetAdminDeviceParams, (), (org_id, kid))

struct ListUserAdminDevicesParams {
  std::string org_id;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(ListUserAdminDevicesParams, (), (org_id, user_id))

struct ListUserAdminDevicesRow {
  std::string kid;
  std::string status;
  std::string name;
  std::string os;
  Time created_at{};
  std::optional<Time> expires_at;
  bool operator==(const ListUserAdminDevicesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListUserAdminDevicesRow, (), (kid, status, name, os, created_at, expires_at))

struct ListTrustDocsRow {
  int64_t epoch = 0;
  Bytes envelope;
  std::string controller_id;
  std::string state;
  bool operator==(const ListTrustDocsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListTrustDocsRow, (), (epoch, envelope, controller_id, state))

// --- housekeeping -----------------------------------------------------------

struct DeleteOldEventsParams {
  std::string org_id;
  Time t{};
};
BOOST_DESCRIBE_STRUCT(DeleteOldEventsParams, (), (org_id, t))

// expires_at: the cutoff.
struct PurgeJoinCodesParams {
  std::string org_id;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(PurgeJoinCodesParams, (), (org_id, expires_at))

class CoreQueries : protected virtual QueryBase {
 public:
  // Sites.
  Result<Site> GetSite(const Context& ctx, const GetSiteParams& arg);
  Result<Site> GetSiteByRef(const Context& ctx, const GetSiteByRefParams& arg);
  Result<std::vector<Site>> ListSites(const Context& ctx, const std::string& org_id);
  Status InsertSite(const Context& ctx, const InsertSiteParams& arg);
  Result<int64_t> SetSiteLanCidrs(const Context& ctx, const SetSiteLanCidrsParams& arg);
  Result<int64_t> SetSiteLanIface(const Context& ctx, const SetSiteLanIfaceParams& arg);
  Result<int64_t> SetSiteNatSlice(const Context& ctx, const SetSiteNatSliceParams& arg);
  Result<int64_t> SetSiteNat64(const Context& ctx, const SetSiteNat64Params& arg);
  Result<int64_t> DeletePrefixByPurpose(const Context& ctx, const DeletePrefixByPurposeParams& arg);

  // Port profiles.
  Result<std::vector<ListProfilesRow>> ListProfiles(const Context& ctx,
                                                    const std::optional<std::string>& org_id);
  Status UpsertProfile(const Context& ctx, const UpsertProfileParams& arg);
  Result<int64_t> DeleteProfile(const Context& ctx, const DeleteProfileParams& arg);

  // NAT mappings and NAT allocations.
  Result<NatMapping> GetNatMapping(const Context& ctx, const GetNatMappingParams& arg);
  Result<std::vector<NatMapping>> ListNatMappings(const Context& ctx, const std::string& org_id);
  Status InsertNatMapping(const Context& ctx, const InsertNatMappingParams& arg);
  Result<int64_t> UpdateNatMapping(const Context& ctx, const UpdateNatMappingParams& arg);
  Result<int64_t> DeleteNatMapping(const Context& ctx, const DeleteNatMappingParams& arg);
  Status InsertNatAllocation(const Context& ctx, const InsertNatAllocationParams& arg);
  Result<int64_t> InsertNatAllocationIfFree(const Context& ctx,
                                            const InsertNatAllocationIfFreeParams& arg);
  Result<std::vector<NatAllocation>> ListNatAllocations(const Context& ctx,
                                                        const std::string& org_id);

  // Egress.
  Result<std::vector<ListEgressCatalogRow>> ListEgressCatalog(
      const Context& ctx, const std::optional<std::string>& org_id);
  Result<std::vector<EgressRow>> ListEgressRows(const Context& ctx, const std::string& org_id);

  // Firewall rules.
  Status InsertFirewallRule(const Context& ctx, const InsertFirewallRuleParams& arg);
  Result<std::vector<FirewallRule>> ListFirewallRules(const Context& ctx,
                                                      const std::string& org_id);
  Result<int64_t> DeleteFirewallRule(const Context& ctx, const DeleteFirewallRuleParams& arg);

  // Network zones.
  Result<NetZone> GetNetZone(const Context& ctx, const GetNetZoneParams& arg);
  Result<NetZone> GetNetZoneForUpdate(const Context& ctx, const GetNetZoneForUpdateParams& arg);
  Result<std::vector<NetZone>> ListNetZones(const Context& ctx, const std::string& org_id);
  Status InsertNetZone(const Context& ctx, const InsertNetZoneParams& arg);
  Status UpdateNetZone(const Context& ctx, const UpdateNetZoneParams& arg);
  Result<int64_t> DeleteNetZone(const Context& ctx, const DeleteNetZoneParams& arg);

  // Node windows, rings and names.
  Result<std::vector<NodeWindow>> ListNodeWindows(const Context& ctx, const std::string& org_id);
  Status UpsertNodeWindow(const Context& ctx, const UpsertNodeWindowParams& arg);
  Result<std::vector<Ring>> ListRings(const Context& ctx, const std::string& org_id);
  Result<std::vector<Name>> ListNames(const Context& ctx, const std::string& org_id);
  Status FlagDeviceNames(const Context& ctx, const FlagDeviceNamesParams& arg);

  // Devices and the device archive.
  Result<int64_t> DeleteDevice(const Context& ctx, const DeleteDeviceParams& arg);
  Status SetDeviceFlags(const Context& ctx, const SetDeviceFlagsParams& arg);
  Status SetDeviceHostPubNext(const Context& ctx, const SetDeviceHostPubNextParams& arg);
  Status ArchiveDevice(const Context& ctx, const ArchiveDeviceParams& arg);
  Result<DevicesArchive> GetArchivedDevice(const Context& ctx, const GetArchivedDeviceParams& arg);
  Result<std::vector<ListArchivedDevicesRow>> ListArchivedDevices(
      const Context& ctx, const ListArchivedDevicesParams& arg);
  Result<int64_t> DeleteArchivedDevice(const Context& ctx, const DeleteArchivedDeviceParams& arg);
  Result<std::vector<ListDeviceLeaseHoldsRow>> ListDeviceLeaseHolds(
      const Context& ctx, const ListDeviceLeaseHoldsParams& arg);

  // Certificates and the blocklist.
  Result<std::vector<IssuedCert>> ListLiveCerts(const Context& ctx, const std::string& org_id);
  Result<std::vector<std::string>> ListExpiredCerts(const Context& ctx,
                                                    const ListExpiredCertsParams& arg);
  Status ArchiveCert(const Context& ctx, const ArchiveCertParams& arg);
  Result<int64_t> DeleteCert(const Context& ctx, const DeleteCertParams& arg);
  Result<int64_t> DeleteExpiredBlocklist(const Context& ctx,
                                         const DeleteExpiredBlocklistParams& arg);

  // Approvals, admin devices and trust documents.
  Result<int64_t> DecideApproval(const Context& ctx, const DecideApprovalParams& arg);
  Result<AdminDevice> GetAdminDevice(const Context& ctx, const GetAdminDeviceParams& arg);
  Result<std::vector<AdminDevice>> ListAdminDevices(const Context& ctx, const std::string& org_id);
  Result<std::vector<ListUserAdminDevicesRow>> ListUserAdminDevices(
      const Context& ctx, const ListUserAdminDevicesParams& arg);
  Result<std::vector<ListTrustDocsRow>> ListTrustDocs(const Context& ctx,
                                                      const std::string& org_id);

  // Housekeeping of events, leases and join codes.
  Result<int64_t> DeleteOldEvents(const Context& ctx, const DeleteOldEventsParams& arg);
  Result<std::vector<AddrLease>> ListLeases(const Context& ctx, const std::string& org_id);
  Result<int64_t> ReleaseExpiredLeases(const Context& ctx, const std::string& org_id);
  Result<int64_t> PurgeJoinCodes(const Context& ctx, const PurgeJoinCodesParams& arg);

  // Every statement of this file, for the PREPARE check.
  static const std::vector<NamedStatement>& Statements();
};

}  // namespace korvel::store::db
