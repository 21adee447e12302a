// The membership guards' and zones' statements beyond the shared query set:
// share locks on tag and profile rows, the zone counts, the moves of a
// zone's members and the rename of a zone across every row that names it.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct LockNamesParams {
  std::string org_id;
  std::vector<std::string> names;
};
BOOST_DESCRIBE_STRUCT(LockNamesParams, (), (org_id, names))

// Share-locks the org's tag rows of the names, in name order.
inline constexpr Many<std::string, LockNamesParams> LockGroupsForShare{
    R"sql(-- name: LockGroupsForShare :many
SELECT name
FROM groups
WHERE org_id = $1 AND name = ANY($2::text[])
ORDER BY name
FOR SHARE
)sql"};

// Share-locks the org's own profile rows of the names (catalog rows are
// never locked), in name order.
inline constexpr Many<std::string, LockNamesParams> LockProfilesForShare{
    R"sql(-- name: LockProfilesForShare :many
SELECT name
FROM profiles
WHERE org_id = $1 AND name = ANY($2::text[])
ORDER BY name
FOR SHARE
)sql"};

struct OrgZoneParams {
  std::string org_id;
  std::string zone;
};
BOOST_DESCRIBE_STRUCT(OrgZoneParams, (), (org_id, zone))

// A move of every row of one zone to another (or a rename).
struct ZoneMoveParams {
  std::string org_id;
  std::string from;
  std::string to;
};
BOOST_DESCRIBE_STRUCT(ZoneMoveParams, (), (org_id, from, to))

struct OrgZoneAtParams {
  std::string org_id;
  std::string zone;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(OrgZoneAtParams, (), (org_id, zone, now))

struct ZoneHoldings {
  int64_t devices = 0;
  int64_t nat = 0;
  int64_t codes = 0;
  int64_t rules = 0;
  int64_t reservations = 0;
};
BOOST_DESCRIBE_STRUCT(ZoneHoldings, (), (devices, nat, codes, rules, reservations))

// What a zone holds: endpoints and mobiles not forgotten, NAT resources,
// live join codes (not infra), rules aimed at it, reservations.
inline constexpr One<ZoneHoldings, OrgZoneAtParams> CountZoneHoldings{
    R"sql(-- name: CountZoneHoldings :one
SELECT
  (SELECT count(*) FROM devices
   WHERE org_id = $1 AND zone = $2 AND kind IN ('endpoint', 'mobile') AND status <> 'forgotten'),
  (SELECT count(*) FROM nat_mappings WHERE org_id = $1 AND zone = $2),
  (SELECT count(*) FROM join_codes
   WHERE org_id = $1 AND zone = $2 AND kind <> 'infra' AND NOT revoked AND used < cap
     AND expires_at > $3),
  (SELECT count(*) FROM firewall_rules WHERE org_id = $1 AND to_zone = $2),
  (SELECT count(*) FROM reservations WHERE org_id = $1 AND zone = $2)
)sql"};

// Members of the zone (any kind, status or state) that carry profiles.
inline constexpr One<int64_t, OrgZoneParams> CountZoneProfileCarriers{
    R"sql(-- name: CountZoneProfileCarriers :one
SELECT
  (SELECT count(*) FROM devices WHERE org_id = $1 AND zone = $2 AND profiles <> '{}')
  + (SELECT count(*) FROM nat_mappings WHERE org_id = $1 AND zone = $2 AND profiles <> '{}')
  + (SELECT count(*) FROM join_codes WHERE org_id = $1 AND zone = $2 AND profiles <> '{}')
  + (SELECT count(*) FROM reservations WHERE org_id = $1 AND zone = $2 AND profiles <> '{}')
)sql"};

inline constexpr ExecRows<OrgZoneParams> ClearZoneDeviceProfiles{
    R"sql(-- name: ClearZoneDeviceProfiles :execrows
UPDATE devices SET profiles = '{}'
WHERE org_id = $1 AND zone = $2 AND profiles <> '{}'
)sql"};

inline constexpr ExecRows<OrgZoneParams> ClearZoneNatProfiles{
    R"sql(-- name: ClearZoneNatProfiles :execrows
UPDATE nat_mappings SET profiles = '{}', updated_at = now()
WHERE org_id = $1 AND zone = $2 AND profiles <> '{}'
)sql"};

inline constexpr ExecRows<OrgZoneParams> ClearZoneCodeProfiles{
    R"sql(-- name: ClearZoneCodeProfiles :execrows
UPDATE join_codes SET profiles = '{}'
WHERE org_id = $1 AND zone = $2 AND profiles <> '{}'
)sql"};

inline constexpr ExecRows<OrgZoneParams> ClearZoneReservationProfiles{
    R"sql(-- name: ClearZoneReservationProfiles :execrows
UPDATE reservations SET profiles = '{}'
WHERE org_id = $1 AND zone = $2 AND profiles <> '{}'
)sql"};

inline constexpr Exec<ZoneMoveParams> RenameNetZone{R"sql(-- name: RenameNetZone :exec
UPDATE net_zones SET name = $3
WHERE org_id = $1 AND name = $2
)sql"};

// Endpoints and mobiles only: edge kinds never read a zone.
inline constexpr Exec<ZoneMoveParams> MoveZoneDevices{R"sql(-- name: MoveZoneDevices :exec
UPDATE devices SET zone = $3
WHERE org_id = $1 AND zone = $2 AND kind IN ('endpoint', 'mobile')
)sql"};

inline constexpr Exec<ZoneMoveParams> MoveZoneNat{R"sql(-- name: MoveZoneNat :exec
UPDATE nat_mappings SET zone = $3, updated_at = now()
WHERE org_id = $1 AND zone = $2
)sql"};

inline constexpr Exec<ZoneMoveParams> MoveZoneCodes{R"sql(-- name: MoveZoneCodes :exec
UPDATE join_codes SET zone = $3
WHERE org_id = $1 AND zone = $2 AND kind <> 'infra'
)sql"};

inline constexpr Exec<ZoneMoveParams> MoveZoneRules{R"sql(-- name: MoveZoneRules :exec
UPDATE firewall_rules SET to_zone = $3
WHERE org_id = $1 AND to_zone = $2
)sql"};

inline constexpr Exec<ZoneMoveParams> MoveZoneReservations{
    R"sql(-- name: MoveZoneReservations :exec
UPDATE reservations SET zone = $3
WHERE org_id = $1 AND zone = $2
)sql"};

// default_zone and default_nat_zone naming the old zone name the new one.
inline constexpr Exec<ZoneMoveParams> RenameDefaultZones{R"sql(-- name: RenameDefaultZones :exec
UPDATE org_settings SET value = to_jsonb($3::text), updated_at = now()
WHERE org_id = $1 AND key IN ('default_zone', 'default_nat_zone') AND value = to_jsonb($2::text)
)sql"};

struct OrgProfileParams {
  std::string org_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(OrgProfileParams, (), (org_id, name))

struct OrgProfileAtParams {
  std::string org_id;
  std::string name;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(OrgProfileAtParams, (), (org_id, name, now))

inline constexpr One<std::string, OrgProfileParams> LockProfileForUpdate{
    R"sql(-- name: LockProfileForUpdate :one
SELECT name
FROM profiles
WHERE org_id = $1 AND name = $2
FOR UPDATE
)sql"};

struct ProfileCounts {
  int64_t devices = 0;
  int64_t nat = 0;
  int64_t codes = 0;
  int64_t reservations = 0;
};
BOOST_DESCRIBE_STRUCT(ProfileCounts, (), (devices, nat, codes, reservations))

// What carries the profile: devices not forgotten, NAT resources, live join
// codes, reservations.
inline constexpr One<ProfileCounts, OrgProfileAtParams> CountProfileUsers{
    R"sql(-- name: CountProfileUsers :one
SELECT
  (SELECT count(*) FROM devices
   WHERE org_id = $1 AND $2 = ANY(profiles) AND status <> 'forgotten'),
  (SELECT count(*) FROM nat_mappings WHERE org_id = $1 AND $2 = ANY(profiles)),
  (SELECT count(*) FROM join_codes
   WHERE org_id = $1 AND $2 = ANY(profiles) AND NOT revoked AND used < cap AND expires_at > $3),
  (SELECT count(*) FROM reservations WHERE org_id = $1 AND $2 = ANY(profiles))
)sql"};

struct ProfileDeviceRow {
  std::string id;
  std::string name;
  std::string zone;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(ProfileDeviceRow, (), (id, name, zone, status))

inline constexpr Many<ProfileDeviceRow, OrgProfileParams> ListProfileDevices{
    R"sql(-- name: ListProfileDevices :many
SELECT id, name, zone, status
FROM devices
WHERE org_id = $1 AND $2 = ANY(profiles) AND status <> 'forgotten'
ORDER BY name, id
)sql"};

struct ProfileNatRow {
  std::string id;
  std::optional<std::string> name;
  std::string site;
};
BOOST_DESCRIBE_STRUCT(ProfileNatRow, (), (id, name, site))

// The site's slug, empty when the site is missing.
inline constexpr Many<ProfileNatRow, OrgProfileParams> ListProfileNat{
    R"sql(-- name: ListProfileNat :many
SELECT m.id, m.name, coalesce(s.slug, '')
FROM nat_mappings m
LEFT JOIN sites s ON s.org_id = m.org_id AND s.id = m.site_id
WHERE m.org_id = $1 AND $2 = ANY(m.profiles)
ORDER BY coalesce(s.slug, ''), m.nat_ip
)sql"};

}  // namespace korvel::store::db
