// The devices query file: an org's device rows and their check-ins, join codes
// with their bound rings, address leases, device events, drift findings, failed
// releases and the version census. Each statement is one typed function,
// written at build time from its text in store/db/devices_sql.h; nothing else
// is kept, so thread- safety is the executor's.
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
#include "base/join_code_kind.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/db/models_devices.h"
#include "store/db/models_orgs.h"
#include "store/db/params.h"

namespace korvel::store::db {

// --- device rows --------------------------------------------------------------

// join_code: absent for a device that enrolled without one.
struct InsertDeviceParams {
  std::string id;
  OrgID org_id;
  std::string kid;
  std::string kind;
  std::string name;
  std::string hostname;
  std::string status;
  std::vector<std::string> groups;
  std::string zone;
  std::string posture;
  std::vector<std::string> profiles;
  IPAddr v6_addr;
  std::optional<IPAddr> v4_addr;
  Bytes host_pub;
  std::vector<std::string> caps;
  json::RawJson agent;
  std::optional<Bytes> join_code;
};
BOOST_DESCRIBE_STRUCT(InsertDeviceParams, (),
                      (id, org_id, kid, kind, name, hostname, status, groups, zone, posture,
                       profiles, v6_addr, v4_addr, host_pub, caps, agent, join_code))

struct SetDeviceStatusParams {
  OrgID org_id;
  std::string id;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(SetDeviceStatusParams, (), (org_id, id, status))

struct SetDevicePolicyParams {
  OrgID org_id;
  std::string id;
  std::vector<std::string> groups;
  std::string zone;
  std::string posture;
  std::vector<std::string> profiles;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(SetDevicePolicyParams, (),
                      (org_id, id, groups, zone, posture, profiles, name))

struct SetDeviceGroupsParams {
  OrgID org_id;
  std::string id;
  std::vector<std::string> groups;
};
BOOST_DESCRIBE_STRUCT(SetDeviceGroupsParams, (), (org_id, id, groups))

struct SetDeviceHostKeyParams {
  OrgID org_id;
  std::string id;
  Bytes host_pub;
};
BOOST_DESCRIBE_STRUCT(SetDeviceHostKeyParams, (), (org_id, id, host_pub))

// last_claim: empty stores NULL.
struct SetDeviceClaimParams {
  OrgID org_id;
  std::string id;
  json::RawJson last_claim;
};
BOOST_DESCRIBE_STRUCT(SetDeviceClaimParams, (), (org_id, id, last_claim))

struct SetDeviceV4AddrParams {
  OrgID org_id;
  std::string id;
  std::optional<IPAddr> v4_addr;
};
BOOST_DESCRIBE_STRUCT(SetDeviceV4AddrParams, (), (org_id, id, v4_addr))

// --- check-in recording -------------------------------------------------------

// have: empty stores NULL.
struct RecordCheckinParams {
  OrgID org_id;
  std::string id;
  std::vector<std::string> caps;
  json::RawJson agent;
  json::RawJson health;
  json::RawJson have;
};
BOOST_DESCRIBE_STRUCT(RecordCheckinParams, (), (org_id, id, caps, agent, health, have))

struct RecordSeenFromParams {
  OrgID org_id;
  std::string id;
  std::optional<IPAddr> seen_from;
};
BOOST_DESCRIBE_STRUCT(RecordSeenFromParams, (), (org_id, id, seen_from))

struct InsertEventParams {
  OrgID org_id;
  std::string device_id;
  Time t{};
  std::string code;
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(InsertEventParams, (), (org_id, device_id, t, code, detail))

// --- join codes ---------------------------------------------------------------

struct InsertJoinCodeParams {
  Bytes hash;
  EmptyIfNone<OrgID> org_id;
  JoinCodeKind kind{};
  std::string created_by;
  std::vector<std::string> groups;
  std::string zone;
  std::string posture;
  std::vector<std::string> profiles;
  int32_t cap = 0;
  Time expires_at{};
  bool require_approval = false;
  std::optional<std::string> bound_kind;
  std::optional<std::string> bound_name;
  std::optional<std::string> creator_role;
  std::optional<std::string> bound_site;
};
BOOST_DESCRIBE_STRUCT(InsertJoinCodeParams, (),
                      (hash, org_id, kind, created_by, groups, zone, posture, profiles, cap,
                       expires_at, require_approval, bound_kind, bound_name, creator_role,
                       bound_site))

struct InsertJoinCodeRingParams {
  Bytes hash;
  OrgID org_id;
  std::string ring;
};
BOOST_DESCRIBE_STRUCT(InsertJoinCodeRingParams, (), (hash, org_id, ring))

struct ListJoinCodeRingsRow {
  Bytes hash;
  std::string ring;
  bool operator==(const ListJoinCodeRingsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListJoinCodeRingsRow, (), (hash, ring))

// --- address leases -----------------------------------------------------------

struct InsertAddrLeaseParams {
  OrgID org_id;
  IPAddr addr;
  std::optional<std::string> device_id;
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(InsertAddrLeaseParams, (), (org_id, addr, device_id, purpose))

struct HoldDeviceLeasesParams {
  OrgID org_id;
  std::optional<std::string> device_id;
  std::optional<Time> held_until;
};
BOOST_DESCRIBE_STRUCT(HoldDeviceLeasesParams, (), (org_id, device_id, held_until))

// --- events -------------------------------------------------------------------

// created_at: the "since" bound; column_3: the event codes.
struct RollupEventCodesParams {
  OrgID org_id;
  Time created_at{};
  std::vector<std::string> column_3;
};
BOOST_DESCRIBE_STRUCT(RollupEventCodesParams, (), (org_id, created_at, column_3))

struct RollupEventCodesRow {
  std::string code;
  int32_t devices = 0;
  int32_t n = 0;
  Time newest{};
  bool operator==(const RollupEventCodesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(RollupEventCodesRow, (), (code, devices, n, newest))

// created_at: the "since" bound.
struct HeldWithoutLighthouseParams {
  OrgID org_id;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(HeldWithoutLighthouseParams, (), (org_id, created_at))

struct HeldWithoutLighthouseRow {
  std::string id;
  std::string name;
  std::string status;
  std::optional<Time> last_seen;
  json::RawJson health;
  Time held_at{};
  bool operator==(const HeldWithoutLighthouseRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(HeldWithoutLighthouseRow, (), (id, name, status, last_seen, health, held_at))

// --- drift findings -----------------------------------------------------------

struct UpsertDeviceDriftParams {
  OrgID org_id;
  std::string device_id;
  std::string kind;
  std::string desired_fp;
  std::string observed_fp;
  Time drift_since{};
  std::optional<Time> offered_at;
};
BOOST_DESCRIBE_STRUCT(UpsertDeviceDriftParams, (),
                      (org_id, device_id, kind, desired_fp, observed_fp, drift_since, offered_at))

struct DeleteDeviceDriftParams {
  OrgID org_id;
  std::string device_id;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(DeleteDeviceDriftParams, (), (org_id, device_id, kind))

// --- release failures and the version census ------------------------------------

struct RecordReleaseFailureParams {
  OrgID org_id;
  DeviceID device_id;
  std::string component;
  std::string version;
  int64_t counter = 0;
  Time first_at{};
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(RecordReleaseFailureParams, (),
                      (org_id, device_id, component, version, counter, first_at, detail))

struct TrimReleaseFailuresParams {
  OrgID org_id;
  DeviceID device_id;
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(TrimReleaseFailuresParams, (), (org_id, device_id, limit))

struct ReleaseFailuresByVersionRow {
  std::string component;
  std::string version;
  int64_t counter = 0;
  int64_t devices = 0;
  Time first_at{};
  Time last_at{};
  std::string detail;
  bool operator==(const ReleaseFailuresByVersionRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReleaseFailuresByVersionRow, (),
                      (component, version, counter, devices, first_at, last_at, detail))

struct DeviceVersionCensusRow {
  std::string ring;
  std::string agent_version;
  std::string dadaze_version;
  int64_t devices = 0;
  bool operator==(const DeviceVersionCensusRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(DeviceVersionCensusRow, (), (ring, agent_version, dadaze_version, devices))

// Device rows.
Result<Device> GetDevice(const Context& ctx, DBTX& db, const OrgNamedDevice& args);

Result<Device> GetDeviceByKid(const Context& ctx, DBTX& db, const OrgKey& args);

// Archived rows of the org whose device carried this key id.
Result<int64_t> CountArchivedDevicesByKid(const Context& ctx, DBTX& db, const OrgKey& args);

Result<Device> GetDeviceForUpdate(const Context& ctx, DBTX& db, const OrgNamedDevice& args);

Result<std::vector<Device>> ListDevices(const Context& ctx, DBTX& db, const OrgID& args);

// The active devices a render's device walk reads (relays, gateways,
// lighthouses), in ListDevices' order: an org's endpoints don't enter it.
Result<std::vector<Device>> ListEdgeDevices(const Context& ctx, DBTX& db, const std::string& args);

// A device that one of the org's names targets ("device:<id>").
struct NamedDevice {
  std::string id;
  std::string status;
  IPAddr v6_addr;
  bool operator==(const NamedDevice&) const = default;
};
BOOST_DESCRIBE_STRUCT(NamedDevice, (), (id, status, v6_addr))

Result<std::vector<NamedDevice>> ListNamedDevices(const Context& ctx, DBTX& db,
                                                  const std::string& args);

Status InsertDevice(const Context& ctx, DBTX& db, const InsertDeviceParams& args);

Status SetDeviceStatus(const Context& ctx, DBTX& db, const SetDeviceStatusParams& args);

Status SetDevicePolicy(const Context& ctx, DBTX& db, const SetDevicePolicyParams& args);

Status SetDeviceGroups(const Context& ctx, DBTX& db, const SetDeviceGroupsParams& args);

Status SetDeviceHostKey(const Context& ctx, DBTX& db, const SetDeviceHostKeyParams& args);

Status SetDeviceClaim(const Context& ctx, DBTX& db, const SetDeviceClaimParams& args);

// The step that completes a hand-off: a device still on the bridge
// transport moves to v1 and is no longer ready for a hand-off; any other
// device is left as it is.
Status CompleteDeviceHandoff(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<int64_t> SetDeviceV4Addr(const Context& ctx, DBTX& db, const SetDeviceV4AddrParams& args);

Result<int64_t> LatchSiteRelayLive(const Context& ctx, DBTX& db, const OrgAndId& args);

// Check-in recording.
Status RecordCheckin(const Context& ctx, DBTX& db, const RecordCheckinParams& args);

Status RecordSeenFrom(const Context& ctx, DBTX& db, const RecordSeenFromParams& args);

Status InsertEvent(const Context& ctx, DBTX& db, const InsertEventParams& args);

// Join codes.
Status InsertJoinCode(const Context& ctx, DBTX& db, const InsertJoinCodeParams& args);

Result<JoinCode> GetJoinCode(const Context& ctx, DBTX& db, const OrgAndHash& args);

Result<std::vector<JoinCode>> ListJoinCodes(const Context& ctx, DBTX& db, const std::string& args);

// One statement: the conditions and the increment cannot be separated, so a
// code is never redeemed more than cap times.
Result<JoinCode> RedeemJoinCode(const Context& ctx, DBTX& db, const OrgAndHash& args);

Status RevokeJoinCode(const Context& ctx, DBTX& db, const OrgAndHash& args);

Status InsertJoinCodeRing(const Context& ctx, DBTX& db, const InsertJoinCodeRingParams& args);

Result<std::string> GetJoinCodeRing(const Context& ctx, DBTX& db, const OrgAndHash& args);

Result<std::vector<ListJoinCodeRingsRow>> ListJoinCodeRings(const Context& ctx, DBTX& db,
                                                            const std::string& args);

// Address leases.
Status InsertAddrLease(const Context& ctx, DBTX& db, const InsertAddrLeaseParams& args);

Status HoldDeviceLeases(const Context& ctx, DBTX& db, const HoldDeviceLeasesParams& args);

// Events.
Result<std::vector<RollupEventCodesRow>> RollupEventCodes(const Context& ctx, DBTX& db,
                                                          const RollupEventCodesParams& args);

Result<std::vector<HeldWithoutLighthouseRow>> HeldWithoutLighthouse(
    const Context& ctx, DBTX& db, const HeldWithoutLighthouseParams& args);

// Drift findings.
Result<std::vector<DeviceDrift>> ListDeviceDrift(const Context& ctx, DBTX& db,
                                                 const std::string& args);

// drift_since is kept: the time a drift was first seen survives later findings.
Status UpsertDeviceDrift(const Context& ctx, DBTX& db, const UpsertDeviceDriftParams& args);

Status DeleteDeviceDrift(const Context& ctx, DBTX& db, const DeleteDeviceDriftParams& args);

// Release failures and the version census.
// A retransmitted report is one row whose span widens.
Status RecordReleaseFailure(const Context& ctx, DBTX& db, const RecordReleaseFailureParams& args);

Status TrimReleaseFailures(const Context& ctx, DBTX& db, const TrimReleaseFailuresParams& args);

Result<std::vector<ReleaseFailuresByVersionRow>> ReleaseFailuresByVersion(const Context& ctx,
                                                                          DBTX& db,
                                                                          const OrgID& args);

// A device without a ring of its own follows its org's ring.
Result<std::vector<DeviceVersionCensusRow>> DeviceVersionCensus(const Context& ctx, DBTX& db,
                                                                const OrgID& args);

}  // namespace korvel::store::db
