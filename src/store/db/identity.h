// The identity query file: per device and UTC hour counts of check-ins, replay
// refusals and blocked-certificate check-ins, the rollup's read and prune, and
// the search for devices reporting the same host name. Each statement is one
// constant descriptor, run with Do() of store/db/statement.h; nothing else is
// kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// `hour` is the start of a UTC hour; the caller truncates, the statements
// never do.
struct CountIdentityCheckinParams {
  std::string org_id;
  std::string device_id;
  Time hour{};
};
BOOST_DESCRIBE_STRUCT(CountIdentityCheckinParams, (), (org_id, device_id, hour))

struct CountIdentityReplayParams {
  std::string org_id;
  std::string device_id;
  Time hour{};
};
BOOST_DESCRIBE_STRUCT(CountIdentityReplayParams, (), (org_id, device_id, hour))

struct CountIdentityBlockedCertParams {
  std::string org_id;
  std::string device_id;
  Time hour{};
};
BOOST_DESCRIBE_STRUCT(CountIdentityBlockedCertParams, (), (org_id, device_id, hour))

struct IdentityActivitySinceParams {
  std::string org_id;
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
  std::string org_id;
  Time hour{};
};
BOOST_DESCRIBE_STRUCT(PruneIdentityActivityParams, (), (org_id, hour))

struct DevicesWithHostnameParams {
  std::string org_id;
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

inline constexpr Exec<CountIdentityCheckinParams> CountIdentityCheckin{
    R"sql(-- name: CountIdentityCheckin :exec
INSERT INTO identity_activity (org_id, device_id, hour, checkins)
VALUES ($1, $2, $3, 1)
ON CONFLICT (org_id, device_id, hour) DO UPDATE
SET checkins = identity_activity.checkins + 1
)sql"};

// The hour's count including this one.
inline constexpr One<int32_t, CountIdentityReplayParams> CountIdentityReplay{
    R"sql(-- name: CountIdentityReplay :one
INSERT INTO identity_activity (org_id, device_id, hour, replays)
VALUES ($1, $2, $3, 1)
ON CONFLICT (org_id, device_id, hour) DO UPDATE
SET replays = identity_activity.replays + 1
RETURNING replays
)sql"};

inline constexpr One<int32_t, CountIdentityBlockedCertParams> CountIdentityBlockedCert{
    R"sql(-- name: CountIdentityBlockedCert :one
INSERT INTO identity_activity (org_id, device_id, hour, blocked_cert_checkins)
VALUES ($1, $2, $3, 1)
ON CONFLICT (org_id, device_id, hour) DO UPDATE
SET blocked_cert_checkins = identity_activity.blocked_cert_checkins + 1
RETURNING blocked_cert_checkins
)sql"};

inline constexpr Many<IdentityActivitySinceRow, IdentityActivitySinceParams> IdentityActivitySince{
    R"sql(-- name: IdentityActivitySince :many
SELECT a.device_id, coalesce(d.name, '')::text AS name, a.hour, a.replays, a.checkins,
       a.blocked_cert_checkins
FROM identity_activity a
LEFT JOIN devices d ON d.org_id = a.org_id AND d.id = a.device_id
WHERE a.org_id = $1
  AND a.hour >= $2
  AND (a.replays > 0
       OR a.blocked_cert_checkins > 0
       OR ($3::int > 0 AND a.checkins >= $3::int))
ORDER BY a.hour, a.device_id
)sql"};

inline constexpr Exec<PruneIdentityActivityParams> PruneIdentityActivity{
    R"sql(-- name: PruneIdentityActivity :exec
DELETE FROM identity_activity
WHERE org_id = $1 AND hour < $2
)sql"};

inline constexpr Many<DevicesWithHostnameRow, DevicesWithHostnameParams> DevicesWithHostname{
    R"sql(-- name: DevicesWithHostname :many
SELECT id, name
FROM devices
WHERE org_id = $1
  AND id <> $2
  AND agent->>'hostname' = $3::text
  AND status NOT IN ('revoked', 'decommissioned', 'moved', 'forgotten')
ORDER BY id
LIMIT 10
)sql"};

}  // namespace korvel::store::db
