// The typed functions of store/db/devices.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/devices.h"

#include "store/db/devices_sql.h"

namespace korvel::store::db {

// No transaction is opened here or in the functions below. Calls that must succeed or fail
// together need a db handle on which the caller has already begun one.
Result<Device> GetDevice(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetDevice, args);
}

Result<Device> GetDeviceByKid(const Context& ctx, DBTX& db, const OrgAndKid& args) {
  return Do(ctx, db, sql::GetDeviceByKid, args);
}

// The result is a count, so a key id with no archived device is 0 and not a missing row.
Result<int64_t> CountArchivedDevicesByKid(const Context& ctx, DBTX& db, const OrgAndKid& args) {
  return Do(ctx, db, sql::CountArchivedDevicesByKid, args);
}

Result<Device> GetDeviceForUpdate(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetDeviceForUpdate, args);
}

Result<std::vector<Device>> ListDevices(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListDevices, args);
}

Result<std::vector<Device>> ListEdgeDevices(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListEdgeDevices, args);
}

// Each row carries the target's status, so the caller can tell what state a named device is in
// without reading the whole Device.
Result<std::vector<NamedDevice>> ListNamedDevices(const Context& ctx, DBTX& db,
                                                  const std::string& args) {
  return Do(ctx, db, sql::ListNamedDevices, args);
}

// An absent v4_addr or join_code binds as NULL, while v6_addr has no absent form and must be set
// before the call.
Status InsertDevice(const Context& ctx, DBTX& db, const InsertDeviceParams& args) {
  return Do(ctx, db, sql::InsertDevice, args);
}

// The result is a bare Status, so success does not tell the caller whether a device matched.
// SetDeviceV4Addr is the setter here that answers with a number.
Status SetDeviceStatus(const Context& ctx, DBTX& db, const SetDeviceStatusParams& args) {
  return Do(ctx, db, sql::SetDeviceStatus, args);
}

// The parameters have no optional members, so a caller changing one setting must also pass the
// current values of the others.
Status SetDevicePolicy(const Context& ctx, DBTX& db, const SetDevicePolicyParams& args) {
  return Do(ctx, db, sql::SetDevicePolicy, args);
}

// This takes the groups alone, so a group change need not resend the zone, posture, profiles and
// name that SetDevicePolicy asks for.
Status SetDeviceGroups(const Context& ctx, DBTX& db, const SetDeviceGroupsParams& args) {
  return Do(ctx, db, sql::SetDeviceGroups, args);
}

Status SetDeviceHostKey(const Context& ctx, DBTX& db, const SetDeviceHostKeyParams& args) {
  return Do(ctx, db, sql::SetDeviceHostKey, args);
}

Status SetDeviceClaim(const Context& ctx, DBTX& db, const SetDeviceClaimParams& args) {
  return Do(ctx, db, sql::SetDeviceClaim, args);
}

// A repeated call finds the transport already 'v1' and changes nothing, so a check-in can run it
// again without harm.
Status CompleteDeviceHandoff(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::CompleteDeviceHandoff, args);
}

// An absent v4_addr binds NULL, which lets the same call take the address away.
Result<int64_t> SetDeviceV4Addr(const Context& ctx, DBTX& db, const SetDeviceV4AddrParams& args) {
  return Do(ctx, db, sql::SetDeviceV4Addr, args);
}

Result<int64_t> LatchSiteRelayLive(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::LatchSiteRelayLive, args);
}

Status RecordCheckin(const Context& ctx, DBTX& db, const RecordCheckinParams& args) {
  return Do(ctx, db, sql::RecordCheckin, args);
}

// RecordCheckin's parameters hold no address, so a check-in that is to record where it came from
// needs this call as well.
Status RecordSeenFrom(const Context& ctx, DBTX& db, const RecordSeenFromParams& args) {
  return Do(ctx, db, sql::RecordSeenFrom, args);
}

// The caller supplies t as the event's time, whereas RollupEventCodes and HeldWithoutLighthouse
// take their lower bound as created_at.
Status InsertEvent(const Context& ctx, DBTX& db, const InsertEventParams& args) {
  return Do(ctx, db, sql::InsertEvent, args);
}

// The parameters carry the code's hash, not the code, and no ring. A ring is bound through
// InsertJoinCodeRing, so both calls belong in one transaction if the code must not be seen without
// its ring.
Status InsertJoinCode(const Context& ctx, DBTX& db, const InsertJoinCodeParams& args) {
  return Do(ctx, db, sql::InsertJoinCode, args);
}

Result<JoinCode> GetJoinCode(const Context& ctx, DBTX& db, const OrgAndHash& args) {
  return Do(ctx, db, sql::GetJoinCode, args);
}

Result<std::vector<JoinCode>> ListJoinCodes(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListJoinCodes, args);
}

// An earlier GetJoinCode does not settle whether a code can still be used, since another
// redemption may come between; this result decides. With a cap of 1 and two devices redeeming at
// once, only one is given the code.
Result<JoinCode> RedeemJoinCode(const Context& ctx, DBTX& db, const OrgAndHash& args) {
  return Do(ctx, db, sql::RedeemJoinCode, args);
}

Status RevokeJoinCode(const Context& ctx, DBTX& db, const OrgAndHash& args) {
  return Do(ctx, db, sql::RevokeJoinCode, args);
}

Status InsertJoinCodeRing(const Context& ctx, DBTX& db, const InsertJoinCodeRingParams& args) {
  return Do(ctx, db, sql::InsertJoinCodeRing, args);
}

Result<std::string> GetJoinCodeRing(const Context& ctx, DBTX& db, const OrgAndHash& args) {
  return Do(ctx, db, sql::GetJoinCodeRing, args);
}

// This answers hash and ring pairs for the whole org, so a listing can match them to ListJoinCodes
// by hash instead of calling GetJoinCodeRing for each code.
Result<std::vector<ListJoinCodeRingsRow>> ListJoinCodeRings(const Context& ctx, DBTX& db,
                                                            const std::string& args) {
  return Do(ctx, db, sql::ListJoinCodeRings, args);
}

// device_id may be absent, so a lease need not belong to a device; purpose is still passed.
Status InsertAddrLease(const Context& ctx, DBTX& db, const InsertAddrLeaseParams& args) {
  return Do(ctx, db, sql::InsertAddrLease, args);
}

// A hold keeps the lease rows, unlike DeleteDeviceLeases, so a later restore can still find its
// address and lift the hold with ClearDeviceLeaseHolds.
Status HoldDeviceLeases(const Context& ctx, DBTX& db, const HoldDeviceLeasesParams& args) {
  return Do(ctx, db, sql::HoldDeviceLeases, args);
}

// The codes are passed as a list, so one call covers several of them.
Result<std::vector<RollupEventCodesRow>> RollupEventCodes(const Context& ctx, DBTX& db,
                                                          const RollupEventCodesParams& args) {
  return Do(ctx, db, sql::RollupEventCodes, args);
}

// last_seen can be absent even though held_at is not, so callers must test it before use.
Result<std::vector<HeldWithoutLighthouseRow>> HeldWithoutLighthouse(
    const Context& ctx, DBTX& db, const HeldWithoutLighthouseParams& args) {
  return Do(ctx, db, sql::HeldWithoutLighthouse, args);
}

Result<std::vector<DeviceDrift>> ListDeviceDrift(const Context& ctx, DBTX& db,
                                                 const std::string& args) {
  return Do(ctx, db, sql::ListDeviceDrift, args);
}

// A drift first found at 10:00 and found again at 10:05 keeps 10:00, whatever drift_since the
// second call passes.
Status UpsertDeviceDrift(const Context& ctx, DBTX& db, const UpsertDeviceDriftParams& args) {
  return Do(ctx, db, sql::UpsertDeviceDrift, args);
}

// The kind is part of what is named, so clearing one finding is separate from clearing the
// device's others. Once the row is gone, the next finding starts a new drift_since.
Status DeleteDeviceDrift(const Context& ctx, DBTX& db, const DeleteDeviceDriftParams& args) {
  return Do(ctx, db, sql::DeleteDeviceDrift, args);
}

// Because a resent report widens its existing row, a device that retries its report does not
// appear as several failures.
Status RecordReleaseFailure(const Context& ctx, DBTX& db, const RecordReleaseFailureParams& args) {
  return Do(ctx, db, sql::RecordReleaseFailure, args);
}

// The limit applies to one device of the org. RecordReleaseFailure takes no limit, so callers that
// want the history bounded must call this too.
Status TrimReleaseFailures(const Context& ctx, DBTX& db, const TrimReleaseFailuresParams& args) {
  return Do(ctx, db, sql::TrimReleaseFailures, args);
}

// The rows hold a count of devices but no device ids, so they show how widely a version failed and
// not where.
Result<std::vector<ReleaseFailuresByVersionRow>> ReleaseFailuresByVersion(const Context& ctx,
                                                                          DBTX& db,
                                                                          const std::string& args) {
  return Do(ctx, db, sql::ReleaseFailuresByVersion, args);
}

// With the org on ring A, three devices without a ring and two set to A, all on the same versions,
// make one row of 5. A difference in either version splits the row.
Result<std::vector<DeviceVersionCensusRow>> DeviceVersionCensus(const Context& ctx, DBTX& db,
                                                                const std::string& args) {
  return Do(ctx, db, sql::DeviceVersionCensus, args);
}

}  // namespace korvel::store::db
