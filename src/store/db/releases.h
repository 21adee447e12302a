// The release statements: an org's suppressions of a version on one ring, the
// drop of a live per-ring override, the overrides as listed, the instance-wide
// halts (a live one per component and version, the database's partial unique
// index deciding between two concurrent halts) and the newest mirrored rings
// membership. Each statement is one typed function, written at build time from
// its text in releases_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

struct ReleaseSuppressionParams {
  OrgID org_id;
  std::string component;
  std::string ring;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(ReleaseSuppressionParams, (), (org_id, component, ring, version))

// Does nothing when the row exists.
Status InsertReleaseSuppression(const Context& ctx, DBTX& db, const ReleaseSuppressionParams& args);

Result<int64_t> DeleteReleaseSuppression(const Context& ctx, DBTX& db,
                                         const ReleaseSuppressionParams& args);

struct ReleaseOverrideKeyParams {
  OrgID org_id;
  std::string component;
  std::string ring;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(ReleaseOverrideKeyParams, (), (org_id, component, ring, now))

struct DroppedReleaseOverride {
  std::string version;
  std::string signing_level;
  Time expires_at{};
  bool operator==(const DroppedReleaseOverride&) const = default;
};
BOOST_DESCRIBE_STRUCT(DroppedReleaseOverride, (), (version, signing_level, expires_at))

// An override that already expired is left alone: no row then.
Result<DroppedReleaseOverride> DropLiveReleaseOverride(const Context& ctx, DBTX& db,
                                                       const ReleaseOverrideKeyParams& args);

struct ListedReleaseOverride {
  std::string component;
  std::string ring;
  std::string version;
  std::string signing_level;
  Time expires_at{};
  bool operator==(const ListedReleaseOverride&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListedReleaseOverride, (),
                      (component, ring, version, signing_level, expires_at))

// Expired ones included.
Result<std::vector<ListedReleaseOverride>> ListReleaseOverrides(const Context& ctx, DBTX& db,
                                                                const OrgID& args);

struct InsertReleaseHaltParams {
  std::string component;
  std::string version;
  std::string halted_by;
};
BOOST_DESCRIBE_STRUCT(InsertReleaseHaltParams, (), (component, version, halted_by))

// No row when a live halt of the component and version exists.
Result<int64_t> InsertReleaseHalt(const Context& ctx, DBTX& db,
                                  const InsertReleaseHaltParams& args);

struct LiftReleaseHaltParams {
  std::string component;
  std::string version;
  std::string lifted_by;
};
BOOST_DESCRIBE_STRUCT(LiftReleaseHaltParams, (), (component, version, lifted_by))

Result<int64_t> LiftReleaseHalt(const Context& ctx, DBTX& db, const LiftReleaseHaltParams& args);

struct RingMembershipRow {
  int64_t version = 0;
  std::vector<std::string> canary_orgs;
  std::vector<std::string> canary_kids;
  Time expires_at{};
  bool operator==(const RingMembershipRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(RingMembershipRow, (), (version, canary_orgs, canary_kids, expires_at))

// The newest stored membership; none when nothing was mirrored yet.
Result<std::vector<RingMembershipRow>> NewestRingMembership(const Context& ctx, DBTX& db);

struct LiveReleaseOverride {
  std::string version;
  std::string manifest_url;
  std::string signing_level;
};
BOOST_DESCRIBE_STRUCT(LiveReleaseOverride, (), (version, manifest_url, signing_level))

// The org's unexpired pin of a component on a ring name.
Result<LiveReleaseOverride> GetLiveReleaseOverride(const Context& ctx, DBTX& db,
                                                   const ReleaseOverrideKeyParams& args);

struct ReleaseFloorParams {
  std::string component;
  std::string ring;  // canary, early, main or late
  Time now{};
};
BOOST_DESCRIBE_STRUCT(ReleaseFloorParams, (), (component, ring, now))

struct ReleaseFloorRow {
  std::string version;
  std::string manifest_url;
};
BOOST_DESCRIBE_STRUCT(ReleaseFloorRow, (), (version, manifest_url))

// The component's floor rows whose date for the ring is not after now, in
// the order they were mirrored.
Result<std::vector<ReleaseFloorRow>> ListReleaseFloorReached(const Context& ctx, DBTX& db,
                                                             const ReleaseFloorParams& args);

// Whether the org or key is named by the newest rings version, unexpired.
Result<bool> IsCanaryMember(const Context& ctx, DBTX& db, const OrgKey& args);

struct ReleaseWithheldRow {
  bool halted = false;
  bool suppressed = false;
};
BOOST_DESCRIBE_STRUCT(ReleaseWithheldRow, (), (halted, suppressed))

// Whether a live halt holds the version back everywhere, and whether the
// org suppressed it on the ring.
Result<ReleaseWithheldRow> ReleaseWithheld(const Context& ctx, DBTX& db,
                                           const ReleaseSuppressionParams& args);

Result<std::string> GetOrgRing(const Context& ctx, DBTX& db, const OrgID& args);

}  // namespace korvel::store::db

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::ListedReleaseOverride>);
