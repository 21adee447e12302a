// The membership guards' and zones' statements beyond the shared query set:
// share locks on tag and profile rows, the zone counts, the moves of a zone's
// members and the rename of a zone across every row that names it. Each
// statement is one typed function, written at build time from its text in
// zones_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "store/conn.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct LockNamesParams {
  EmptyIfNone<OrgID> org_id;
  std::vector<std::string> names;
};
BOOST_DESCRIBE_STRUCT(LockNamesParams, (), (org_id, names))

// Share-locks the org's tag rows of the names, in name order.
Result<std::vector<std::string>> LockGroupsForShare(const Context& ctx, DBTX& db,
                                                    const LockNamesParams& args);

// Share-locks the org's own profile rows of the names (catalog rows are
// never locked), in name order.
Result<std::vector<std::string>> LockProfilesForShare(const Context& ctx, DBTX& db,
                                                      const LockNamesParams& args);

struct OrgZoneParams {
  EmptyIfNone<OrgID> org_id;
  std::string zone;
};
BOOST_DESCRIBE_STRUCT(OrgZoneParams, (), (org_id, zone))

// A move of every row of one zone to another (or a rename).
struct ZoneMoveParams {
  EmptyIfNone<OrgID> org_id;
  std::string from;
  std::string to;
};
BOOST_DESCRIBE_STRUCT(ZoneMoveParams, (), (org_id, from, to))

struct OrgZoneAtParams {
  EmptyIfNone<OrgID> org_id;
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
Result<ZoneHoldings> CountZoneHoldings(const Context& ctx, DBTX& db, const OrgZoneAtParams& args);

// Members of the zone (any kind, status or state) that carry profiles.
Result<int64_t> CountZoneProfileCarriers(const Context& ctx, DBTX& db, const OrgZoneParams& args);

Result<int64_t> ClearZoneDeviceProfiles(const Context& ctx, DBTX& db, const OrgZoneParams& args);

Result<int64_t> ClearZoneNatProfiles(const Context& ctx, DBTX& db, const OrgZoneParams& args);

Result<int64_t> ClearZoneCodeProfiles(const Context& ctx, DBTX& db, const OrgZoneParams& args);

Result<int64_t> ClearZoneReservationProfiles(const Context& ctx, DBTX& db,
                                             const OrgZoneParams& args);

Status RenameNetZone(const Context& ctx, DBTX& db, const ZoneMoveParams& args);

// Endpoints and mobiles only: edge kinds never read a zone.
Status MoveZoneDevices(const Context& ctx, DBTX& db, const ZoneMoveParams& args);

Status MoveZoneNat(const Context& ctx, DBTX& db, const ZoneMoveParams& args);

Status MoveZoneCodes(const Context& ctx, DBTX& db, const ZoneMoveParams& args);

Status MoveZoneRules(const Context& ctx, DBTX& db, const ZoneMoveParams& args);

Status MoveZoneReservations(const Context& ctx, DBTX& db, const ZoneMoveParams& args);

// default_zone and default_nat_zone naming the old zone name the new one.
Status RenameDefaultZones(const Context& ctx, DBTX& db, const ZoneMoveParams& args);

struct OrgProfileParams {
  EmptyIfNone<OrgID> org_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(OrgProfileParams, (), (org_id, name))

struct OrgProfileAtParams {
  EmptyIfNone<OrgID> org_id;
  std::string name;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(OrgProfileAtParams, (), (org_id, name, now))

Result<std::string> LockProfileForUpdate(const Context& ctx, DBTX& db,
                                         const OrgProfileParams& args);

struct ProfileCounts {
  int64_t devices = 0;
  int64_t nat = 0;
  int64_t codes = 0;
  int64_t reservations = 0;
};
BOOST_DESCRIBE_STRUCT(ProfileCounts, (), (devices, nat, codes, reservations))

// What carries the profile: devices not forgotten, NAT resources, live join
// codes, reservations.
Result<ProfileCounts> CountProfileUsers(const Context& ctx, DBTX& db,
                                        const OrgProfileAtParams& args);

struct ProfileDeviceRow {
  std::string id;
  std::string name;
  std::string zone;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(ProfileDeviceRow, (), (id, name, zone, status))

Result<std::vector<ProfileDeviceRow>> ListProfileDevices(const Context& ctx, DBTX& db,
                                                         const OrgProfileParams& args);

struct ProfileNatRow {
  std::string id;
  std::optional<std::string> name;
  std::string site;
};
BOOST_DESCRIBE_STRUCT(ProfileNatRow, (), (id, name, site))

// The site's slug, empty when the site is missing.
Result<std::vector<ProfileNatRow>> ListProfileNat(const Context& ctx, DBTX& db,
                                                  const OrgProfileParams& args);

}  // namespace korvel::store::db
