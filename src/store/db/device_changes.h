// The device verbs' own statements: the approval record an approve leaves for
// the signer, dropping a never-certified device's address leases, whether a
// device runs as a hosted instance (on another org's edge host, or placed at
// all), and the leases a restore reads and frees. Each statement is one typed
// function, written at build time from its text in device_changes_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

struct InsertDeviceApprovalParams {
  std::string id;
  EmptyIfNone<OrgID> org_id;
  json::RawJson subject;
  std::string actor;
  Time decided_at{};
};
BOOST_DESCRIBE_STRUCT(InsertDeviceApprovalParams, (), (id, org_id, subject, actor, decided_at))

// Requested and decided by the one actor at once.
Status InsertDeviceApproval(const Context& ctx, DBTX& db, const InsertDeviceApprovalParams& args);

// The addresses go back to the pool at once, without a hold.
Status DeleteDeviceLeases(const Context& ctx, DBTX& db, const OrgDevice& args);

// A placement of the org names the device and its edge host is another org's.
Result<bool> DeviceHostedElsewhere(const Context& ctx, DBTX& db, const OrgAndId& args);

// Any placement of the org names the device (whoever's edge host it is on).
Result<bool> DeviceHasPlacement(const Context& ctx, DBTX& db, const OrgAndId& args);

struct DeviceLeaseAtParams {
  EmptyIfNone<OrgID> org_id;
  IPAddr addr;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(DeviceLeaseAtParams, (), (org_id, addr, device_id))

// The device's leases of that address (0 or 1): a restore needs its own
// address still held for it.
Result<int64_t> CountDeviceLeaseAt(const Context& ctx, DBTX& db, const DeviceLeaseAtParams& args);

// A restored device's leases are its own again: the reaper leaves them.
Status ClearDeviceLeaseHolds(const Context& ctx, DBTX& db, const OrgAndId& args);

}  // namespace korvel::store::db
