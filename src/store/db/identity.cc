#include "store/db/identity.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- identity activity ---------------------------------------------------------

constexpr std::string_view kCountIdentityCheckin = R"sql(-- name: CountIdentityCheckin :exec
INSERT INTO identity_activity (org_id, device_id, hour, checkins)
VALUES ($1, $2, $3, 1)
ON CONFLICT (org_id, device_id, hour) DO UPDATE
SET checkins = identity_activity.checkins + 1
)sql";

constexpr std::string_view kCountIdentityReplay = R"sql(-- name: CountIdentityReplay :one
INSERT INTO identity_activity (org_id, device_id, hour, replays)
VALUES ($1, $2, $3, 1)
ON CONFLICT (org_id, device_id, hour) DO UPDATE
SET replays = identity_activity.replays + 1
RETURNING replays
)sql";

constexpr std::string_view kCountIdentityBlockedCert = R"sql(-- name: CountIdentityBlockedCert :one
INSERT INTO identity_activity (org_id, device_id, hour, blocked_cert_checkins)
VALUES ($1, $2, $3, 1)
ON CONFLICT (org_id, device_id, hour) DO UPDATE
SET blocked_cert_checkins = identity_activity.blocked_cert_checkins + 1
RETURNING blocked_cert_checkins
)sql";

constexpr std::string_view kIdentityActivitySince = R"sql(-- name: IdentityActivitySince :many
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
)sql";

constexpr std::string_view kPruneIdentityActivity = R"sql(-- name: PruneIdentityActivity :exec
DELETE FROM identity_activity
WHERE org_id = $1 AND hour < $2
)sql";

constexpr std::string_view kDevicesWithHostname = R"sql(-- name: DevicesWithHostname :many
SELECT id, name
FROM devices
WHERE org_id = $1
  AND id <> $2
  AND agent->>'hostname' = $3::text
  AND status NOT IN ('revoked', 'decommissioned', 'moved', 'forgotten')
ORDER BY id
LIMIT 10
)sql";

}  // namespace

// --- identity activity ---------------------------------------------------------

Status IdentityQueries::CountIdentityCheckin(const Context& ctx,
                                             const CountIdentityCheckinParams& arg) {
  return ExecOnly(ctx, db(), kCountIdentityCheckin, ParamsOf(arg));
}
Result<int32_t> IdentityQueries::CountIdentityReplay(const Context& ctx,
                                                     const CountIdentityReplayParams& arg) {
  return QueryOne<int32_t>(ctx, db(), kCountIdentityReplay, ParamsOf(arg));
}
Result<int32_t> IdentityQueries::CountIdentityBlockedCert(
    const Context& ctx, const CountIdentityBlockedCertParams& arg) {
  return QueryOne<int32_t>(ctx, db(), kCountIdentityBlockedCert, ParamsOf(arg));
}
Result<std::vector<IdentityActivitySinceRow>> IdentityQueries::IdentityActivitySince(
    const Context& ctx, const IdentityActivitySinceParams& arg) {
  return QueryMany<IdentityActivitySinceRow>(ctx, db(), kIdentityActivitySince, ParamsOf(arg));
}
Status IdentityQueries::PruneIdentityActivity(const Context& ctx,
                                              const PruneIdentityActivityParams& arg) {
  return ExecOnly(ctx, db(), kPruneIdentityActivity, ParamsOf(arg));
}
Result<std::vector<DevicesWithHostnameRow>> IdentityQueries::DevicesWithHostname(
    const Context& ctx, const DevicesWithHostnameParams& arg) {
  return QueryMany<DevicesWithHostnameRow>(ctx, db(), kDevicesWithHostname, ParamsOf(arg));
}

const std::vector<NamedStatement>& IdentityQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"CountIdentityCheckin", kCountIdentityCheckin},
      {"CountIdentityReplay", kCountIdentityReplay},
      {"CountIdentityBlockedCert", kCountIdentityBlockedCert},
      {"IdentityActivitySince", kIdentityActivitySince},
      {"PruneIdentityActivity", kPruneIdentityActivity},
      {"DevicesWithHostname", kDevicesWithHostname},
  };
  return all;
}

}  // namespace korvel::store::db
