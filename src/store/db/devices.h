// The devices query file: an org's device rows and their check-ins, join
// codes with their bound rings, address leases, device events, drift
// findings, failed releases and the version census. Each method runs one
// fixed statement on the executor; no state besides it, so thread-safety is
// the executor's.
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
#include "store/db/models_devices.h"
#include "store/db/models_orgs.h"
#include "store/db/query_base.h"

namespace korvel::store::db {

// --- device rows --------------------------------------------------------------

struct GetDeviceParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetDeviceParams, (), (org_id, id))

struct GetDeviceByKidParams {
  std::string org_id;
  std::string kid;
};
BOOST_DESCRIBE_STRUCT(GetDeviceByKidParams, (), (org_id, kid))

struct GetDeviceForUpdateParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetDeviceForUpdateParams, (), (org_id, id))

// join_code: absent for a device that enrolled without one.
struct InsertDeviceParams {
  std::string id;
  std::string org_id;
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
  std::string org_id;
  std::string id;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(SetDeviceStatusParams, (), (org_id, id, status))

struct SetDevicePolicyParams {
  std::string org_id;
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
  std::string org_id;
  std::string id;
  std::vector<std::string> groups;
};
BOOST_DESCRIBE_STRUCT(SetDeviceGroupsParams, (), (org_id, id, groups))

struct SetDeviceHostKeyParams {
  std::string org_id;
  std::string id;
  Bytes host_pub;
};
BOOST_DESCRIBE_STRUCT(SetDeviceHostKeyParams, (), (org_id, id, host_pub))

// last_claim: empty stores NULL.
struct SetDeviceClaimParams {
  std::string org_id;
  std::string id;
  json::RawJson last_claim;
};
BOOST_DESCRIBE_STRUCT(SetDeviceClaimParams, (), (org_id, id, last_claim))

struct SetDeviceV4AddrParams {
  std::string org_id;
  std::string id;
  std::optional<IPAddr> v4_addr;
};
BOOST_DESCRIBE_STRUCT(SetDeviceV4AddrParams, (), (org_id, id, v4_addr))

struct LatchSiteRelayLiveParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(LatchSiteRelayLiveParams, (), (org_id, id))

// --- check-in recording -------------------------------------------------------

// have: empty stores NULL.
struct RecordCheckinParams {
  std::string org_id;
  std::string id;
  std::vector<std::string> caps;
  json::RawJson agent;
  json::RawJson health;
  json::RawJson have;
};
BOOST_DESCRIBE_STRUCT(RecordCheckinParams, (), (org_id, id, caps, agent, health, have))

struct RecordSeenFromParams {
  std::string org_id;
  std::string id;
  std::optional<IPAddr> seen_from;
};
BOOST_DESCRIBE_STRUCT(RecordSeenFromParams, (), (org_id, id, seen_from))

struct InsertEventParams {
  std::string org_id;
  std::string device_id;
  Time t{};
  std::string code;
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(InsertEventParams, (), (org_id, device_id, t, code, detail))

// --- join codes ---------------------------------------------------------------

struct InsertJoinCodeParams {
  Bytes hash;
  std::string org_id;
  std::string kind;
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

struct GetJoinCodeParams {
  std::string org_id;
  Bytes hash;
};
BOOST_DESCRIBE_STRUCT(GetJoinCodeParams, (), (org_id, hash))

struct RedeemJoinCodeParams {
  std::string org_id;
  Bytes hash;
};
BOOST_DESCRIBE_STRUCT(RedeemJoinCodeParams, (), (org_id, hash))

struct RevokeJoinCodeParams {
  std::string org_id;
  Bytes hash;
};
BOOST_DESCRIBE_STRUCT(RevokeJoinCodeParams, (), (org_id, hash))

struct InsertJoinCodeRingParams {
  Bytes hash;
  std::string org_id;
  std::string ring;
};
BOOST_DESCRIBE_STRUCT(InsertJoinCodeRingParams, (), (hash, org_id, ring))

struct GetJoinCodeRingParams {
  std::string org_id;
  Bytes hash;
};
BOOST_DESCRIBE_STRUCT(GetJoinCodeRingParams, (), (org_id, hash))

struct ListJoinCodeRingsRow {
  Bytes hash;
  std::string ring;
  bool operator==(const ListJoinCodeRingsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListJoinCodeRingsRow, (), (hash, ring))

// --- address leases -----------------------------------------------------------

struct InsertAddrLeaseParams {
  std::string org_id;
  IPAddr addr;
  std::optional<std::string> device_id;
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(InsertAddrLeaseParams, (), (org_id, addr, device_id, purpose))

struct HoldDeviceLeasesParams {
  std::string org_id;
  std::optional<std::string> device_id;
  std::optional<Time> held_until;
};
BOOST_DESCRIBE_STRUCT(HoldDeviceLeasesParams, (), (org_id, device_id, held_until))

// --- events -------------------------------------------------------------------

// created_at: the "since" bound; column_3: the event codes.
struct RollupEventCodesParams {
  std::string org_id;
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
  std::string org_id;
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
  std::string org_id;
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
  std::string org_id;
  std::string device_id;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(DeleteDeviceDriftParams, (), (org_id, device_id, kind))

// --- release failures and the version census ------------------------------------

struct RecordReleaseFailureParams {
  std::string org_id;
  std::string device_id;
  std::string component;
  std::string version;
  int64_t counter = 0;
  Time first_at{};
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(RecordReleaseFailureParams, (),
                      (org_id, device_id, component, version, counter, first_at, detail))

struct TrimReleaseFailuresParams {
  std::string org_id;
  std::string device_id;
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

class DevicesQueries : protected virtual QueryBase {
 public:
  // Device rows.
  Result<Device> GetDevice(const Context& ctx, const GetDeviceParams& arg);
  Result<Device> GetDeviceByKid(const Context& ctx, const GetDeviceByKidParams& arg);
  Result<Device> GetDeviceForUpdate(const Context& ctx, const GetDeviceForUpdateParams& arg);
  Result<std::vector<Device>> ListDevices(const Context& ctx, const std::string& org_id);
  Status InsertDevice(const Context& ctx, const InsertDeviceParams& arg);
  Status SetDeviceStatus(const Context& ctx, const SetDeviceStatusParams& arg);
  Status SetDevicePolicy(const Context& ctx, const SetDevicePolicyParams& arg);
  Status SetDeviceGroups(const Context& ctx, const SetDeviceGroupsParams& arg);
  Status SetDeviceHostKey(const Context& ctx, const SetDeviceHostKeyParams& arg);
  Status SetDeviceClaim(const Context& ctx, const SetDeviceClaimParams& arg);
  Result<int64_t> SetDeviceV4Addr(const Context& ctx, const SetDeviceV4AddrParams& arg);
  Result<int64_t> LatchSiteRelayLive(const Context& ctx, const LatchSiteRelayLiveParams& arg);

  // Check-in recording.
  Status RecordCheckin(const Context& ctx, const RecordCheckinParams& arg);
  Status RecordSeenFrom(const Context& ctx, const RecordSeenFromParams& arg);
  Status InsertEvent(const Context& ctx, const InsertEventParams& arg);

  // Join codes.
  Status InsertJoinCode(const Context& ctx, const InsertJoinCodeParams& arg);
  Result<JoinCode> GetJoinCode(const Context& ctx, const GetJoinCodeParams& arg);
  Result<std::vector<JoinCode>> ListJoinCodes(const Context& ctx, const std::string& org_id);
  Result<JoinCode> RedeemJoinCode(const Context& ctx, const RedeemJoinCodeParams& arg);
  Status RevokeJoinCode(const Context& ctx, const RevokeJoinCodeParams& arg);
  Status InsertJoinCodeRing(const Context& ctx, const InsertJoinCodeRingParams& arg);
  Result<std::string> GetJoinCodeRing(const Context& ctx, const GetJoinCodeRingParams& arg);
  Result<std::vector<ListJoinCodeRingsRow>> ListJoinCodeRings(const Context& ctx,
                                                              const std::string& org_id);

  // Address leases.
  Status InsertAddrLease(const Context& ctx, const InsertAddrLeaseParams& arg);
  Status HoldDeviceLeases(const Context& ctx, const HoldDeviceLeasesParams& arg);

  // Events.
  Result<std::vector<RollupEventCodesRow>> RollupEventCodes(const Context& ctx,
                                                            const RollupEventCodesParams& arg);
  Result<std::vector<HeldWithoutLighthouseRow>> HeldWithoutLighthouse(
      const Context& ctx, const HeldWithoutLighthouseParams& arg);

  // Drift findings.
  Result<std::vector<DeviceDrift>> ListDeviceDrift(const Context& ctx, const std::string& org_id);
  Status UpsertDeviceDrift(const Context& ctx, const UpsertDeviceDriftParams& arg);
  Status DeleteDeviceDrift(const Context& ctx, const DeleteDeviceDriftParams& arg);

  // Release failures and the version census.
  Status RecordReleaseFailure(const Context& ctx, const RecordReleaseFailureParams& arg);
  Status TrimReleaseFailures(const Context& ctx, const TrimReleaseFailuresParams& arg);
  Result<std::vector<ReleaseFailuresByVersionRow>> ReleaseFailuresByVersion(
      const Context& ctx, const std::string& org_id);
  Result<std::vector<DeviceVersionCensusRow>> DeviceVersionCensus(const Context& ctx,
                                                                  const std::string& org_id);

  // Every statement of this file, for the PREPARE check.
  static const std::vector<NamedStatement>& Statements();
};

}  // namespace korvel::store::db
