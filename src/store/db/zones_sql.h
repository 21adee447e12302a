// The statement texts of store/db/zones.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/statement.h"
#include "store/db/zones.h"

namespace korvel::store::db::sql {

// A name without a row is absent from the result instead of raising an error, and a name listed
// twice still yields its row once, so the result can be shorter than the list. Sorting before
// locking makes {b, a} and {a, b} take their locks in the same order, which avoids deadlocks with
// writers that follow that order too.
inline constexpr Many<std::string, LockNamesParams> LockGroupsForShare{
    R"sql(-- name: LockGroupsForShare :many
SELECT name
FROM groups
WHERE org_id = $1 AND name = ANY($2::text[])
ORDER BY name
FOR SHARE
)sql"};

// Share lockers of one row do not block each other, but they do block LockProfileForUpdate on it.
// The locks last until the transaction ends, so the caller must do its dependent writes in that
// same transaction.
inline constexpr Many<std::string, LockNamesParams> LockProfilesForShare{
    R"sql(-- name: LockProfilesForShare :many
SELECT name
FROM profiles
WHERE org_id = $1 AND name = ANY($2::text[])
ORDER BY name
FOR SHARE
)sql"};

// The subqueries carry no aliases, so their order must stay that of the fields of ZoneHoldings. A
// join code counts only while it can still be used: one with used 3 and cap 3 is out, and so is
// one whose expires_at equals the given time.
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

// The filters are those of the four ClearZone statements, so this is the number of rows they would
// change together. Two devices and one revoked join code with profiles give 3, although
// CountZoneHoldings would leave the revoked code out.
inline constexpr One<int64_t, OrgZoneParams> CountZoneProfileCarriers{
    R"sql(-- name: CountZoneProfileCarriers :one
SELECT
  (SELECT count(*) FROM devices WHERE org_id = $1 AND zone = $2 AND profiles <> '{}')
  + (SELECT count(*) FROM nat_mappings WHERE org_id = $1 AND zone = $2 AND profiles <> '{}')
  + (SELECT count(*) FROM join_codes WHERE org_id = $1 AND zone = $2 AND profiles <> '{}')
  + (SELECT count(*) FROM reservations WHERE org_id = $1 AND zone = $2 AND profiles <> '{}')
)sql"};

// Skipping rows that are already empty makes the returned count the rows really changed; a second
// run returns 0.
inline constexpr ExecRows<OrgZoneParams> ClearZoneDeviceProfiles{
    R"sql(-- name: ClearZoneDeviceProfiles :execrows
UPDATE devices SET profiles = '{}'
WHERE org_id = $1 AND zone = $2 AND profiles <> '{}'
)sql"};

// The last condition also keeps updated_at unchanged on mappings that had no profiles to clear.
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

// Changes the zone's own row only. Other tables hold the zone by name, so a full rename also needs
// the MoveZone statements and RenameDefaultZones. An old name that matches nothing is not
// reported, since the Status carries no row count.
inline constexpr Exec<ZoneMoveParams> RenameNetZone{R"sql(-- name: RenameNetZone :exec
UPDATE net_zones SET name = $3
WHERE org_id = $1 AND name = $2
)sql"};

// Forgotten devices move as well, so rows can change here even when CountZoneHoldings reports 0
// devices.
inline constexpr Exec<ZoneMoveParams> MoveZoneDevices{R"sql(-- name: MoveZoneDevices :exec
UPDATE devices SET zone = $3
WHERE org_id = $1 AND zone = $2 AND kind IN ('endpoint', 'mobile')
)sql"};

inline constexpr Exec<ZoneMoveParams> MoveZoneNat{R"sql(-- name: MoveZoneNat :exec
UPDATE nat_mappings SET zone = $3, updated_at = now()
WHERE org_id = $1 AND zone = $2
)sql"};

// Revoked, used-up and expired codes move along with the live ones; infra codes keep their zone.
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

// The value column is JSON, so the zone lan is stored as a quoted JSON string and both sides go
// through to_jsonb. The text casts are needed because to_jsonb accepts any type and could not
// infer one from a bare parameter.
inline constexpr Exec<ZoneMoveParams> RenameDefaultZones{R"sql(-- name: RenameDefaultZones :exec
UPDATE org_settings SET value = to_jsonb($3::text), updated_at = now()
WHERE org_id = $1 AND key IN ('default_zone', 'default_nat_zone') AND value = to_jsonb($2::text)
)sql"};

inline constexpr One<std::string, OrgProfileParams> LockProfileForUpdate{
    R"sql(-- name: LockProfileForUpdate :one
SELECT name
FROM profiles
WHERE org_id = $1 AND name = $2
FOR UPDATE
)sql"};

// Unlike CountZoneHoldings, this counts devices of every kind and includes infra codes. The column
// order must match ProfileCounts.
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

// Uses the same device filter as CountProfileUsers, so the two agree on unchanged data. The id
// settles the order of devices that share a name.
inline constexpr Many<ProfileDeviceRow, OrgProfileParams> ListProfileDevices{
    R"sql(-- name: ListProfileDevices :many
SELECT id, name, zone, status
FROM devices
WHERE org_id = $1 AND $2 = ANY(profiles) AND status <> 'forgotten'
ORDER BY name, id
)sql"};

// The left join keeps mappings whose site is gone, and coalesce turns their null slug into the
// empty string, because the site field is not optional while name is. Those rows sort first.
inline constexpr Many<ProfileNatRow, OrgProfileParams> ListProfileNat{
    R"sql(-- name: ListProfileNat :many
SELECT m.id, m.name, coalesce(s.slug, '')
FROM nat_mappings m
LEFT JOIN sites s ON s.org_id = m.org_id AND s.id = m.site_id
WHERE m.org_id = $1 AND $2 = ANY(m.profiles)
ORDER BY coalesce(s.slug, ''), m.nat_ip
)sql"};

}  // namespace korvel::store::db::sql
