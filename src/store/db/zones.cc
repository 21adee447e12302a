// The typed functions of store/db/zones.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/zones.h"

#include "store/db/zones_sql.h"

namespace korvel::store::db {

// Gives callers plain functions over the statements in store/db/zones_sql.h. Each one passes its
// connection and arguments unchanged to Do with a single statement and returns what Do returns, so
// errors reach the caller as they are. No state is kept between calls, and nothing here begins or
// commits a transaction: the caller decides through db which calls belong together.
Result<std::vector<std::string>> LockGroupsForShare(const Context& ctx, DBTX& db,
                                                    const LockNamesParams& args) {
  return Do(ctx, db, sql::LockGroupsForShare, args);
}

// Takes the same LockNamesParams as LockGroupsForShare, so the compiler cannot catch a call to the
// wrong one of the two.
Result<std::vector<std::string>> LockProfilesForShare(const Context& ctx, DBTX& db,
                                                      const LockNamesParams& args) {
  return Do(ctx, db, sql::LockProfilesForShare, args);
}

// Needs OrgZoneAtParams, while the carrier count below takes the plain OrgZoneParams.
Result<ZoneHoldings> CountZoneHoldings(const Context& ctx, DBTX& db, const OrgZoneAtParams& args) {
  return Do(ctx, db, sql::CountZoneHoldings, args);
}

Result<int64_t> CountZoneProfileCarriers(const Context& ctx, DBTX& db, const OrgZoneParams& args) {
  return Do(ctx, db, sql::CountZoneProfileCarriers, args);
}

// The four Clear functions share one parameter type and return a number, each for its own
// statement; a caller that wants a total adds them up.
Result<int64_t> ClearZoneDeviceProfiles(const Context& ctx, DBTX& db, const OrgZoneParams& args) {
  return Do(ctx, db, sql::ClearZoneDeviceProfiles, args);
}

Result<int64_t> ClearZoneNatProfiles(const Context& ctx, DBTX& db, const OrgZoneParams& args) {
  return Do(ctx, db, sql::ClearZoneNatProfiles, args);
}

Result<int64_t> ClearZoneCodeProfiles(const Context& ctx, DBTX& db, const OrgZoneParams& args) {
  return Do(ctx, db, sql::ClearZoneCodeProfiles, args);
}

Result<int64_t> ClearZoneReservationProfiles(const Context& ctx, DBTX& db,
                                             const OrgZoneParams& args) {
  return Do(ctx, db, sql::ClearZoneReservationProfiles, args);
}

// Returns a bare Status, so no row count reaches the caller, unlike the Clear functions.
Status RenameNetZone(const Context& ctx, DBTX& db, const ZoneMoveParams& args) {
  return Do(ctx, db, sql::RenameNetZone, args);
}

// This and the other functions taking ZoneMoveParams run separately. None calls another, so a
// caller can pass one args value to each in turn, and a failure in one does not stop the rest by
// itself.
Status MoveZoneDevices(const Context& ctx, DBTX& db, const ZoneMoveParams& args) {
  return Do(ctx, db, sql::MoveZoneDevices, args);
}

Status MoveZoneNat(const Context& ctx, DBTX& db, const ZoneMoveParams& args) {
  return Do(ctx, db, sql::MoveZoneNat, args);
}

Status MoveZoneCodes(const Context& ctx, DBTX& db, const ZoneMoveParams& args) {
  return Do(ctx, db, sql::MoveZoneCodes, args);
}

Status MoveZoneRules(const Context& ctx, DBTX& db, const ZoneMoveParams& args) {
  return Do(ctx, db, sql::MoveZoneRules, args);
}

Status MoveZoneReservations(const Context& ctx, DBTX& db, const ZoneMoveParams& args) {
  return Do(ctx, db, sql::MoveZoneReservations, args);
}

Status RenameDefaultZones(const Context& ctx, DBTX& db, const ZoneMoveParams& args) {
  return Do(ctx, db, sql::RenameDefaultZones, args);
}

// Yields one string, where the ForShare functions yield a list.
Result<std::string> LockProfileForUpdate(const Context& ctx, DBTX& db,
                                         const OrgProfileParams& args) {
  return Do(ctx, db, sql::LockProfileForUpdate, args);
}

Result<ProfileCounts> CountProfileUsers(const Context& ctx, DBTX& db,
                                        const OrgProfileAtParams& args) {
  return Do(ctx, db, sql::CountProfileUsers, args);
}

// Takes the same OrgProfileParams as ListProfileNat but has its own row type, so the two lists
// cannot be mixed up.
Result<std::vector<ProfileDeviceRow>> ListProfileDevices(const Context& ctx, DBTX& db,
                                                         const OrgProfileParams& args) {
  return Do(ctx, db, sql::ListProfileDevices, args);
}

Result<std::vector<ProfileNatRow>> ListProfileNat(const Context& ctx, DBTX& db,
                                                  const OrgProfileParams& args) {
  return Do(ctx, db, sql::ListProfileNat, args);
}

}  // namespace korvel::store::db
