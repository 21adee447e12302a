// The core query file: an org's sites, port profiles, NAT mappings and NAT
// allocations, egress catalog and rows, firewall rules, network zones, node
// windows, rings and DNS names; device forgetting and restoring, a few device
// columns, the certificate archive, approvals, admin devices, trust documents
// and the housekeeping of blocklist entries, events, leases and join codes.
// Each statement is one typed function, written at build time from its text in
// store/db/core_sql.h; nothing else is kept, so thread-safety is the
// executor's.  Statements that write a jsonb column carried as bytes elsewhere
// (a NAT mapping's https, an archived device's row) take that value as JSON
// text.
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
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_access.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"
#include "store/db/models_pki.h"
#include "store/db/params.h"

namespace korvel::store::db {

// --- sites ------------------------------------------------------------------

struct InsertSiteParams {
  OrgID org_id;
  std::string id;
  std::string slug;
  // A vector cannot be absent: a site without LAN ranges has an empty list here, while nat_slice
  // below uses nullopt for none.
  std::vector<IPPrefix> lan_cidrs;
  std::optional<IPPrefix> nat_slice;
  std::optional<std::string> lan_iface;
};
// Boost.Describe knows the members named here and no others, so a new field must be added to this
// list as well as to the struct. Keep the order in step with the statement's numbered parameters,
// as in bundle.h, where org_id is $1, id is $2 and ring is $6. The macro has to stand in the
// struct's own namespace.
BOOST_DESCRIBE_STRUCT(InsertSiteParams, (), (org_id, id, slug, lan_cidrs, nat_slice, lan_iface))

struct SetSiteLanCidrsParams {
  EmptyIfNone<OrgID> org_id;
  std::string id;
  // The list as it is to be, not ranges to add: the record has no way to say which entries are
  // new.
  std::vector<IPPrefix> lan_cidrs;
};
BOOST_DESCRIBE_STRUCT(SetSiteLanCidrsParams, (), (org_id, id, lan_cidrs))

struct SetSiteLanIfaceParams {
  OrgID org_id;
  std::string id;
  // nullopt and an empty string are different values: use nullopt for a site without an interface
  // name.
  std::optional<std::string> lan_iface;
};
BOOST_DESCRIBE_STRUCT(SetSiteLanIfaceParams, (), (org_id, id, lan_iface))

struct SetSiteNatSliceParams {
  OrgID org_id;
  std::string id;
  std::optional<IPPrefix> nat_slice;
};
BOOST_DESCRIBE_STRUCT(SetSiteNatSliceParams, (), (org_id, id, nat_slice))

struct SetSiteNat64Params {
  OrgID org_id;
  std::string id;
  // Index and prefix are optional independently, so the type allows one without the other. They
  // travel in one record so that a single statement can write the pair; the caller has to keep
  // them matched.
  std::optional<int64_t> nat64_index;
  std::optional<IPPrefix> nat64_prefix;
};
BOOST_DESCRIBE_STRUCT(SetSiteNat64Params, (), (org_id, id, nat64_index, nat64_prefix))

struct DeletePrefixByPurposeParams {
  OrgID org_id;
  // Chooses by purpose, not by address or id, so a caller cannot single out one prefix with this
  // record.
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(DeletePrefixByPurposeParams, (), (org_id, purpose))

// --- port profiles ----------------------------------------------------------

// org_id is absent for a shipped catalog profile.
struct ListProfilesRow {
  std::optional<std::string> org_id;
  std::string name;
  json::RawJson ports;
  // The defaulted comparison covers all members, and a field added later joins it without further
  // work.
  bool operator==(const ListProfilesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListProfilesRow, (), (org_id, name, ports))

struct UpsertProfileParams {
  // Absent is how ListProfilesRow marks a shipped profile. Since the field is optional, forgetting
  // the org compiles; a caller working for an org must fill it.
  std::optional<std::string> org_id;
  std::string name;
  json::RawJson ports;
};
BOOST_DESCRIBE_STRUCT(UpsertProfileParams, (), (org_id, name, ports))

struct DeleteProfileParams {
  // Optional like the one in UpsertProfileParams, and with the same care: absent does not mean the
  // caller's own org.
  std::optional<std::string> org_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(DeleteProfileParams, (), (org_id, name))

// --- NAT mappings and allocations ---------------------------------------------

struct InsertNatMappingParams {
  OrgID org_id;
  std::string id;
  std::string site_id;
  // nat_ip and lan_ip have the same type and stand side by side, so swapping them compiles. Name
  // the fields when filling the record.
  IPAddr nat_ip;
  IPAddr lan_ip;
  // nullopt is different from a RawJson that holds the text null: the first is an absent value,
  // the second is a JSON document.
  std::optional<json::RawJson> ports;
  std::string zone;
  std::vector<std::string> profiles;
  std::optional<std::string> name;
  std::string family;
  std::optional<json::RawJson> https;
  std::optional<std::string> icon;
};
// The order here is not that of UpdateNatMappingParams: this one has profiles before name, the
// update has name before ports. Do not copy one list to the other.
BOOST_DESCRIBE_STRUCT(InsertNatMappingParams, (),
                      (org_id, id, site_id, nat_ip, lan_ip, ports, zone, profiles, name, family,
                       https, icon))

struct UpdateNatMappingParams {
  EmptyIfNone<OrgID> org_id;
  // The site, both addresses and the family have no field here, so this record cannot change them;
  // a mapping that moves needs a delete and an insert.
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

struct InsertNatAllocationParams {
  OrgID org_id;
  IPPrefix prefix;
  // Optional, so an allocation can be recorded without a hash; an empty Bytes would be a value of
  // length zero, not an absent one.
  std::optional<Bytes> statement_hash;
};
BOOST_DESCRIBE_STRUCT(InsertNatAllocationParams, (), (org_id, prefix, statement_hash))

struct InsertNatAllocationIfFreeParams {
  OrgID org_id;
  // There is no statement_hash in this record, so an allocation that has a hash must go through
  // InsertNatAllocationParams.
  IPPrefix prefix;
};
BOOST_DESCRIBE_STRUCT(InsertNatAllocationIfFreeParams, (), (org_id, prefix))

// --- egress -----------------------------------------------------------------

// org_id is absent for a shipped entry.
struct ListEgressCatalogRow {
  std::optional<std::string> org_id;
  std::string name;
  // One entry may cover several ranges. They arrive as parsed prefixes, so readers need not parse
  // address text again.
  std::vector<IPPrefix> cidrs;
  std::string notes;
  bool operator==(const ListEgressCatalogRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListEgressCatalogRow, (), (org_id, name, cidrs, notes))

// --- firewall rules ---------------------------------------------------------

struct InsertFirewallRuleParams {
  OrgID org_id;
  std::string id;
  std::string direction;
  // Plain text, unlike the ports of a profile or a NAT mapping, which are JSON. The two forms
  // cannot be passed on to each other unconverted.
  std::string ports;
  std::string proto;
  std::string from_ca;
  std::vector<std::string> from_groups;
  // to_zone and to_selector are both optional and nothing in the type ties them together: a record
  // with both or with neither compiles, so the caller decides which target is meant.
  std::optional<std::string> to_zone;
  std::optional<json::RawJson> to_selector;
  std::string source;
  std::optional<std::string> created_by;
};
BOOST_DESCRIBE_STRUCT(InsertFirewallRuleParams, (),
                      (org_id, id, direction, ports, proto, from_ca, from_groups, to_zone,
                       to_selector, source, created_by))

// --- network zones ----------------------------------------------------------

struct NetZoneParams {
  OrgID org_id;
  std::string name;
  // The four flags start as false, so one the caller forgets is off and not undefined.
  bool takes_profiles = false;
  bool ping = false;
  bool techs_only = false;
  bool shareable = false;
  std::string colour;
};
BOOST_DESCRIBE_STRUCT(NetZoneParams, (),
                      (org_id, name, takes_profiles, ping, techs_only, shareable, colour))

// --- node windows, names ----------------------------------------------------

struct UpsertNodeWindowParams {
  OrgID org_id;
  std::string name;
  std::string kind;
  std::optional<std::string> site_id;
  std::string day;
  std::string start_time;
  // The window has a length and no end time, so running past midnight needs no second day: a start
  // of 23:30 with 60 minutes ends at 00:30 the next day. The default of 0 describes an empty
  // window.
  int32_t length_minutes = 0;
  std::optional<std::string> mac;
  std::optional<std::string> host;
};
BOOST_DESCRIBE_STRUCT(UpsertNodeWindowParams, (),
                      (org_id, name, kind, site_id, day, start_time, length_minutes, mac, host))

// target: "device:" and the device id when a device is forgotten.
struct FlagDeviceNamesParams {
  OrgID org_id;
  // The prefix is part of the value: for a device with id dev_1 the caller passes device:dev_1,
  // not the bare id.
  std::string target;
};
BOOST_DESCRIBE_STRUCT(FlagDeviceNamesParams, (), (org_id, target))

// --- devices and the device archive -------------------------------------------

// The caller passes the current value of every column it does not change.
struct SetDeviceFlagsParams {
  OrgID org_id;
  std::string id;
  // false is a value to write, not a sign for unchanged: a caller that sets the ring and leaves
  // this field at its default turns serving off. Read the device first and copy its columns over.
  bool tls_serving = false;
  bool allow_rekey = false;
  std::optional<std::string> site_id;
  std::optional<std::string> ring;
};
BOOST_DESCRIBE_STRUCT(SetDeviceFlagsParams, (),
                      (org_id, id, tls_serving, allow_rekey, site_id, ring))

// host_pub_next: absent clears it.
struct SetDeviceHostPubNextParams {
  OrgID org_id;
  std::string id;
  // An empty Bytes is still present and so does not clear the key; use nullopt for that.
  std::optional<Bytes> host_pub_next;
};
BOOST_DESCRIBE_STRUCT(SetDeviceHostPubNextParams, (), (org_id, id, host_pub_next))

// row: the device's row record as JSON.
struct ArchiveDeviceParams {
  // id comes before org_id, while the other parameter records of this header start with org_id. An
  // initialiser written in the usual order does not fit.
  std::string id;
  OrgID org_id;
  json::RawJson row;
  std::string reason;
  std::optional<std::string> reap_run_id;
};
BOOST_DESCRIBE_STRUCT(ArchiveDeviceParams, (), (id, org_id, row, reason, reap_run_id))

// One page before the cursor (column_2, column_3) = (archived_at, id).
struct ListArchivedDevicesParams {
  OrgID org_id;
  // The id settles ties between devices archived at the same time. If a page ends at 10:00 with
  // dev_b, passing that pair lets the next one go on with dev_a of 10:00; the time alone would
  // skip or repeat rows. The first page needs a cursor later than any archived row.
  Time column_2{};
  std::string column_3;
  // Set this in each call: in PostgreSQL, LIMIT 0 returns no rows, so the default would look like
  // the end of the list.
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
  // With id, this is what the caller passes back as column_2 and column_3. Take both from the last
  // row of the page.
  Time archived_at{};
  bool operator==(const ListArchivedDevicesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListArchivedDevicesRow, (),
                      (id, name, hostname, kind, status, status_at, reason, reap_run_id,
                       archived_at))

// column_2: the device ids.
struct ListDeviceLeaseHoldsParams {
  OrgID org_id;
  // Many devices are asked for in one call, which saves a query per device. Match the answers by
  // device_id and not by position in this list.
  std::vector<std::string> column_2;
};
BOOST_DESCRIBE_STRUCT(ListDeviceLeaseHoldsParams, (), (org_id, column_2))

struct ListDeviceLeaseHoldsRow {
  // Both members can be absent, so test them before use: dereferencing an empty optional is
  // undefined behaviour.
  std::optional<std::string> device_id;
  std::optional<Time> held_until;
  bool operator==(const ListDeviceLeaseHoldsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListDeviceLeaseHoldsRow, (), (device_id, held_until))

// --- certificates and the blocklist -------------------------------------------

struct DeleteExpiredBlocklistParams {
  OrgID org_id;
  // Chosen by the caller, so one moment can be used for a whole housekeeping run.
  Time cert_not_after{};
};
BOOST_DESCRIBE_STRUCT(DeleteExpiredBlocklistParams, (), (org_id, cert_not_after))

// --- approvals, admin devices, trust documents ----------------------------------

struct DecideApprovalParams {
  OrgID org_id;
  std::string id;
  // Free text here, while admin devices and trust documents use enums, so the compiler does not
  // catch a misspelt state. KeepSealedTrustDoc in ca_rotation_sql.h matches the exact text
  // approved, and a variant of it would match no row there.
  std::string state;
  std::optional<std::string> decided_by;
};
BOOST_DESCRIBE_STRUCT(DecideApprovalParams, (), (org_id, id, state, decided_by))

struct ListUserAdminDevicesRow {
  std::string kid;
  // The braces give a definite value until a row is read, but that value is no real status; do not
  // act on a record that was not filled.
  AdminDeviceStatus status{};
  std::string name;
  std::string os;
  Time created_at{};
  // Absent is a case of its own and must be handled before comparing with the current time.
  std::optional<Time> expires_at;
  bool operator==(const ListUserAdminDevicesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListUserAdminDevicesRow, (), (kid, status, name, os, created_at, expires_at))

struct ListTrustDocsRow {
  int64_t epoch = 0;
  // The envelope is raw bytes and not text: it may hold zero bytes, so handle it by length.
  Bytes envelope;
  std::string controller_id;
  TrustDocState state{};
  bool operator==(const ListTrustDocsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListTrustDocsRow, (), (epoch, envelope, controller_id, state))

// --- housekeeping -----------------------------------------------------------

struct DeleteOldEventsParams {
  OrgID org_id;
  // The cutoff as a point in time, not an age: a caller that keeps events for 30 days subtracts
  // the 30 days before the call.
  Time t{};
};
BOOST_DESCRIBE_STRUCT(DeleteOldEventsParams, (), (org_id, t))

// expires_at: the cutoff.
struct PurgeJoinCodesParams {
  OrgID org_id;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(PurgeJoinCodesParams, (), (org_id, expires_at))

// Sites.
Result<Site> GetSite(const Context& ctx, DBTX& db, const OrgAndId& args);

// id: a site id or a slug.
Result<Site> GetSiteByRef(const Context& ctx, DBTX& db, const OrgAndId& args);

// An empty vector is a normal answer and is not the same as an error, so check the result before
// looking at its size.
Result<std::vector<Site>> ListSites(const Context& ctx, DBTX& db, const std::string& args);

Status InsertSite(const Context& ctx, DBTX& db, const InsertSiteParams& args);

Result<int64_t> SetSiteLanCidrs(const Context& ctx, DBTX& db, const SetSiteLanCidrsParams& args);

Result<int64_t> SetSiteLanIface(const Context& ctx, DBTX& db, const SetSiteLanIfaceParams& args);

// The LAN ranges, the interface, the NAT slice and the NAT64 pair have a setter each, so changing
// one does not send the others. A change of several needs one transaction to appear as a whole.
Result<int64_t> SetSiteNatSlice(const Context& ctx, DBTX& db, const SetSiteNatSliceParams& args);

Result<int64_t> SetSiteNat64(const Context& ctx, DBTX& db, const SetSiteNat64Params& args);

Result<int64_t> DeletePrefixByPurpose(const Context& ctx, DBTX& db,
                                      const DeletePrefixByPurposeParams& args);

// Port profiles.
Result<std::vector<ListProfilesRow>> ListProfiles(const Context& ctx, DBTX& db,
                                                  const std::optional<std::string>& args);

// Returns no count and no row; the ports written are the ones passed in, so a caller that wants
// the stored form has to list again.
Status UpsertProfile(const Context& ctx, DBTX& db, const UpsertProfileParams& args);

Result<int64_t> DeleteProfile(const Context& ctx, DBTX& db, const DeleteProfileParams& args);

// NAT mappings and NAT allocations.
Result<NatMapping> GetNatMapping(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<std::vector<NatMapping>> ListNatMappings(const Context& ctx, DBTX& db,
                                                const std::string& args);

Status InsertNatMapping(const Context& ctx, DBTX& db, const InsertNatMappingParams& args);

// Returns a number where InsertNatMapping returns only Status, so a caller can find out that the
// mapping it meant to change was not matched.
Result<int64_t> UpdateNatMapping(const Context& ctx, DBTX& db, const UpdateNatMappingParams& args);

Result<int64_t> DeleteNatMapping(const Context& ctx, DBTX& db, const OrgAndId& args);

Status InsertNatAllocation(const Context& ctx, DBTX& db, const InsertNatAllocationParams& args);

// The number and the error answer different questions: whether the allocation was made, and
// whether the statement ran. Check the error first, as the number exists only on success.
Result<int64_t> InsertNatAllocationIfFree(const Context& ctx, DBTX& db,
                                          const InsertNatAllocationIfFreeParams& args);

Result<std::vector<NatAllocation>> ListNatAllocations(const Context& ctx, DBTX& db,
                                                      const std::string& args);

// Egress.
Result<std::vector<ListEgressCatalogRow>> ListEgressCatalog(const Context& ctx, DBTX& db,
                                                            const std::optional<std::string>& args);

// These are the org's own rows, in another type than the catalog entries above, and the org is
// required here where the catalog's argument is optional.
Result<std::vector<EgressRow>> ListEgressRows(const Context& ctx, DBTX& db,
                                              const std::string& args);

// Firewall rules.
Status InsertFirewallRule(const Context& ctx, DBTX& db, const InsertFirewallRuleParams& args);

Result<std::vector<FirewallRule>> ListFirewallRules(const Context& ctx, DBTX& db,
                                                    const std::string& args);

// Takes the rule's id, so several rules with the same ports and target can be removed one at a
// time.
Result<int64_t> DeleteFirewallRule(const Context& ctx, DBTX& db, const OrgAndId& args);

// Network zones.
Result<NetZone> GetNetZone(const Context& ctx, DBTX& db, const OrgAndName& args);

Result<NetZone> GetNetZoneForUpdate(const Context& ctx, DBTX& db, const OrgAndName& args);

Result<std::vector<NetZone>> ListNetZones(const Context& ctx, DBTX& db, const std::string& args);

Status InsertNetZone(const Context& ctx, DBTX& db, const NetZoneParams& args);

Status UpdateNetZone(const Context& ctx, DBTX& db, const NetZoneParams& args);

Result<int64_t> DeleteNetZone(const Context& ctx, DBTX& db, const OrgAndName& args);

// Node windows, rings and names.
Result<std::vector<NodeWindow>> ListNodeWindows(const Context& ctx, DBTX& db, const OrgID& args);

Status UpsertNodeWindow(const Context& ctx, DBTX& db, const UpsertNodeWindowParams& args);

Result<std::vector<Ring>> ListRings(const Context& ctx, DBTX& db, const OrgID& args);

Result<std::vector<Name>> ListNames(const Context& ctx, DBTX& db, const OrgID& args);

Status FlagDeviceNames(const Context& ctx, DBTX& db, const FlagDeviceNamesParams& args);

// Devices and the device archive.
Result<int64_t> DeleteDevice(const Context& ctx, DBTX& db, const OrgNamedDevice& args);

Status SetDeviceFlags(const Context& ctx, DBTX& db, const SetDeviceFlagsParams& args);

// Kept apart from SetDeviceFlags, so a key change need not repeat the device's flags, site and
// ring, and a flag change cannot clear the key by accident.
Status SetDeviceHostPubNext(const Context& ctx, DBTX& db, const SetDeviceHostPubNextParams& args);

// The caller must have the device's record in hand before this call, so read it before deleting
// the device.
Status ArchiveDevice(const Context& ctx, DBTX& db, const ArchiveDeviceParams& args);

Result<DevicesArchive> GetArchivedDevice(const Context& ctx, DBTX& db, const OrgNamedDevice& args);

Result<std::vector<ListArchivedDevicesRow>> ListArchivedDevices(
    const Context& ctx, DBTX& db, const ListArchivedDevicesParams& args);

// Bringing a device back takes more than this: it removes the archive entry and returns a number,
// not the record. Read the record first.
Result<int64_t> DeleteArchivedDevice(const Context& ctx, DBTX& db, const OrgAndId& args);

// A device without an entry in the answer is not an error, so look the ids up and allow for one
// that is not found.
Result<std::vector<ListDeviceLeaseHoldsRow>> ListDeviceLeaseHolds(
    const Context& ctx, DBTX& db, const ListDeviceLeaseHoldsParams& args);

// Certificates and the blocklist.
Result<std::vector<IssuedCert>> ListLiveCerts(const Context& ctx, DBTX& db,
                                              const std::string& args);

// The strings are what the two calls below take, together with the org. A certificate archived but
// not deleted stays in the ledger, so run both in one transaction.
Result<std::vector<std::string>> ListExpiredCerts(const Context& ctx, DBTX& db,
                                                  const OrgAndNotAfter& args);

// By position: the archive keeps the ledger's column order.
Status ArchiveCert(const Context& ctx, DBTX& db, const OrgAndFp& args);

// The ledger row is gone after this, so it must follow ArchiveCert and not come before it.
Result<int64_t> DeleteCert(const Context& ctx, DBTX& db, const OrgAndFp& args);

// Works on the blocklist alone; the ledger and its archive have their own calls above.
Result<int64_t> DeleteExpiredBlocklist(const Context& ctx, DBTX& db,
                                       const DeleteExpiredBlocklistParams& args);

// Approvals, admin devices and trust documents.
Result<int64_t> DecideApproval(const Context& ctx, DBTX& db, const DecideApprovalParams& args);

Result<AdminDevice> GetAdminDevice(const Context& ctx, DBTX& db, const OrgKey& args);

Result<std::vector<AdminDevice>> ListAdminDevices(const Context& ctx, DBTX& db, const OrgID& args);

// Narrowed to one user, and the record holds no user field: a caller that merges the lists of
// several users must remember whose list each was.
Result<std::vector<ListUserAdminDevicesRow>> ListUserAdminDevices(const Context& ctx, DBTX& db,
                                                                  const OrgAndUser& args);

Result<std::vector<ListTrustDocsRow>> ListTrustDocs(const Context& ctx, DBTX& db,
                                                    const std::string& args);

// Housekeeping of events, leases and join codes.
Result<int64_t> DeleteOldEvents(const Context& ctx, DBTX& db, const DeleteOldEventsParams& args);

Result<std::vector<AddrLease>> ListLeases(const Context& ctx, DBTX& db, const std::string& args);

// Takes the org and nothing else, so a caller cannot release a single lease or a chosen set
// through it.
Result<int64_t> ReleaseExpiredLeases(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> PurgeJoinCodes(const Context& ctx, DBTX& db, const PurgeJoinCodesParams& args);

}  // namespace korvel::store::db

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::ListProfilesRow>);
// Only the writing side, Marshal, is declared for these records. An entry here needs its matching
// definition in json_codecs.cc, or a unit that uses it fails to link.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::ListTrustDocsRow>);
// Declared for the vector and not for the single row, and written with the full name because these
// lines stand outside the namespace.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::ListEgressCatalogRow>);
