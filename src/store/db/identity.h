// The identity query file: per device and UTC hour counts of check-ins, replay
// refusals and blocked-certificate check-ins, the rollup's read and prune, and
// the search for devices reporting the same host name. Each statement is one
// typed function, written at build time from its text in
// store/db/identity_sql.h; nothing else is kept, so thread-safety is the
// executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

// `hour` is the start of a UTC hour; the caller truncates, the statements
// never do.
struct IdentityDeviceHourParams {
  OrgID org_id;
  std::string device_id;
  Time hour{};
};
BOOST_DESCRIBE_STRUCT(IdentityDeviceHourParams, (), (org_id, device_id, hour))

struct IdentityActivitySinceParams {
  OrgID org_id;
  Time hour{};
  int32_t column3 = 0;  // the check-in threshold; 0 or less: check-ins alone never list a row
};
BOOST_DESCRIBE_STRUCT(IdentityActivitySinceParams, (), (org_id, hour, column3))

struct IdentityActivitySinceRow {
  std::string device_id;
  std::string name;  // empty when the device row is gone
  Time hour{};
  int32_t replays = 0;
  int32_t checkins = 0;
  int32_t blocked_cert_checkins = 0;
  bool operator==(const IdentityActivitySinceRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(IdentityActivitySinceRow, (),
                      (device_id, name, hour, replays, checkins, blocked_cert_checkins))

struct PruneIdentityActivityParams {
  OrgID org_id;
  Time hour{};
};
BOOST_DESCRIBE_STRUCT(PruneIdentityActivityParams, (), (org_id, hour))

struct DevicesWithHostnameParams {
  OrgID org_id;
  std::string id;       // the device itself, left out
  std::string column3;  // the host name
};
BOOST_DESCRIBE_STRUCT(DevicesWithHostnameParams, (), (org_id, id, column3))

struct DevicesWithHostnameRow {
  std::string id;
  std::string name;
  bool operator==(const DevicesWithHostnameRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(DevicesWithHostnameRow, (), (id, name))

Status CountIdentityCheckin(const Context& ctx, DBTX& db, const IdentityDeviceHourParams& args);

// The hour's count including this one.
Result<int32_t> CountIdentityReplay(const Context& ctx, DBTX& db,
                                    const IdentityDeviceHourParams& args);

Result<int32_t> CountIdentityBlockedCert(const Context& ctx, DBTX& db,
                                         const IdentityDeviceHourParams& args);

Result<std::vector<IdentityActivitySinceRow>> IdentityActivitySince(
    const Context& ctx, DBTX& db, const IdentityActivitySinceParams& args);

Status PruneIdentityActivity(const Context& ctx, DBTX& db, const PruneIdentityActivityParams& args);

Result<std::vector<DevicesWithHostnameRow>> DevicesWithHostname(
    const Context& ctx, DBTX& db, const DevicesWithHostnameParams& args);

}  // namespace korvel::store::db
