// The core's org-lifecycle queries that the shared query files lack: the
// predecessor-import guard row, the org's release ring, the handle lock and
// directory release of org creation, the base zones seeding, the IPv4-range use
// test and the tag rows behind the tech-mintable list. Each statement is one
// typed function, written at build time from its text in org_lifecycle_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/v0_state.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct V0OrgGuardRow {
  V0State state{};
  bool writeback = false;
  std::optional<std::string> writeback_paused;
  bool operator==(const V0OrgGuardRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(V0OrgGuardRow, (), (state, writeback, writeback_paused))

struct SetOrgRingParams {
  std::string id;
  std::string ring;
};
BOOST_DESCRIBE_STRUCT(SetOrgRingParams, (), (id, ring))

struct SeedOrgZonesParams {
  OrgID org_id;
  std::optional<bool> v0_names;
};
BOOST_DESCRIBE_STRUCT(SeedOrgZonesParams, (), (org_id, v0_names))

// The predecessor-import row of the org; no row: the org is no import.
Result<V0OrgGuardRow> GetV0OrgGuard(const Context& ctx, DBTX& db, const std::string& args);

Result<std::string> LockOrgRing(const Context& ctx, DBTX& db, const OrgID& args);

Status SetOrgRing(const Context& ctx, DBTX& db, const SetOrgRingParams& args);

Result<int64_t> ClearDeviceRings(const Context& ctx, DBTX& db, const OrgID& args);

// Serialises every change of the handle's holder until the transaction ends.
Result<bool> LockOrgHandleName(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> DeleteOrgHandle(const Context& ctx, DBTX& db, const std::string& args);

Status SetOrgOwnerLess(const Context& ctx, DBTX& db, const std::string& args);

// Zone-governs the untouched base rules and makes the org's four zones.
Result<bool> SeedOrgZones(const Context& ctx, DBTX& db, const SeedOrgZonesParams& args);

// True unless an issued certificate (live or archived) carries an IPv4
// network for no device or a device that is no hosted lighthouse, or the
// org has any grant row.
Result<bool> OrgV4NeverUsed(const Context& ctx, DBTX& db, const OrgID& args);

// Tag rows: seeded from the names in use, counted, and those Techs may apply.
Result<bool> SeedOrgGroups(const Context& ctx, DBTX& db, const EmptyIfNone<OrgID>& args);

Result<int64_t> CountOrgGroups(const Context& ctx, DBTX& db, const EmptyIfNone<OrgID>& args);

Result<std::vector<std::string>> ListTechMintableGroups(const Context& ctx, DBTX& db,
                                                        const EmptyIfNone<OrgID>& args);

}  // namespace korvel::store::db
