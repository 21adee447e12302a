// The release sync's statements: the mirrored rings and ladder documents
// (insert-only, the highest version the mirror and the floor), the sticky
// security floor rows, and an org's live frozen overrides as the ladder
// reconciles them. Each statement is one typed function, written at build time
// from its text in release_sync_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct MirroredRings {
  int64_t version = 0;
  Bytes doc;
  std::vector<std::string> canary_orgs;
  std::vector<std::string> canary_kids;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(MirroredRings, (), (version, doc, canary_orgs, canary_kids, expires_at))

Result<std::vector<MirroredRings>> NewestMirroredRings(const Context& ctx, DBTX& db);

Result<int64_t> MaxRingsVersion(const Context& ctx, DBTX& db);

struct InsertRingMembershipParams {
  int64_t version = 0;
  Bytes doc, sig;
  std::vector<std::string> canary_orgs;
  std::vector<std::string> canary_kids;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(InsertRingMembershipParams, (),
                      (version, doc, sig, canary_orgs, canary_kids, expires_at))

Status InsertRingMembership(const Context& ctx, DBTX& db, const InsertRingMembershipParams& args);

struct MirroredLadder {
  int64_t version = 0;
  Bytes doc;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(MirroredLadder, (), (version, doc, expires_at))

Result<std::vector<MirroredLadder>> NewestMirroredLadder(const Context& ctx, DBTX& db);

Result<int64_t> MaxLadderVersion(const Context& ctx, DBTX& db);

struct InsertReleaseLadderParams {
  int64_t version = 0;
  Bytes doc, sig;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(InsertReleaseLadderParams, (), (version, doc, sig, expires_at))

Status InsertReleaseLadder(const Context& ctx, DBTX& db, const InsertReleaseLadderParams& args);

struct InsertReleaseFloorParams {
  std::string component, version, manifest_url;
  Time canary_at{}, early_at{}, main_at{}, late_at{};
  int64_t ladder_version = 0;
};
BOOST_DESCRIBE_STRUCT(InsertReleaseFloorParams, (),
                      (component, version, manifest_url, canary_at, early_at, main_at, late_at,
                       ladder_version))

// 1 when added; 0 when a row of that release with the same four dates exists,
// whatever ladder version added it.
Result<int64_t> InsertReleaseFloor(const Context& ctx, DBTX& db,
                                   const InsertReleaseFloorParams& args);

struct LiveOverridesParams {
  OrgID org_id;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(LiveOverridesParams, (), (org_id, now))

struct LiveOverride {
  std::string component, ring, version;
  Time expires_at{};
  bool noted = false;
};
BOOST_DESCRIBE_STRUCT(LiveOverride, (), (component, ring, version, expires_at, noted))

Result<std::vector<LiveOverride>> ListLiveOverrides(const Context& ctx, DBTX& db,
                                                    const LiveOverridesParams& args);

struct OverrideKey {
  std::string org_id, component, ring;
};
BOOST_DESCRIBE_STRUCT(OverrideKey, (), (org_id, component, ring))

Result<int64_t> DeleteReleaseOverride(const Context& ctx, DBTX& db, const OverrideKey& args);

struct NoteOverrideParams {
  std::string org_id, component, ring;
  Time noted_at{};
};
BOOST_DESCRIBE_STRUCT(NoteOverrideParams, (), (org_id, component, ring, noted_at))

Result<int64_t> NoteReleaseOverride(const Context& ctx, DBTX& db, const NoteOverrideParams& args);

}  // namespace korvel::store::db
