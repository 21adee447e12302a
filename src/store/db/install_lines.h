// Join codes and agent install lines: the release ladder and halt reads of the
// install-line pick. Instance tables, read in instance transactions. Each
// statement is one typed function, written at build time from its text in
// install_lines_sql.h.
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

struct ReleaseLadderDoc {
  int64_t version = 0;
  Bytes doc;
};
BOOST_DESCRIBE_STRUCT(ReleaseLadderDoc, (), (version, doc))

Result<ReleaseLadderDoc> GetNewestReleaseLadder(const Context& ctx, DBTX& db);

struct ReleaseHaltKey {
  std::string component;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(ReleaseHaltKey, (), (component, version))

// Whether a halt of that component's version is in force.
Result<bool> ReleaseHalted(const Context& ctx, DBTX& db, const ReleaseHaltKey& args);

struct CanaryOverrideParams {
  OrgID org_id;
  std::string ring;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(CanaryOverrideParams, (), (org_id, ring, now))

// Whether the org pins a release at signing level canary for that ring
// (any component), unexpired at now.
Result<bool> HasCanaryOverride(const Context& ctx, DBTX& db, const CanaryOverrideParams& args);

struct RingMembershipHead {
  std::vector<std::string> canary_orgs;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(RingMembershipHead, (), (canary_orgs, expires_at))

// The newest signed ring membership (highest version).
Result<RingMembershipHead> GetNewestRingMembership(const Context& ctx, DBTX& db);

}  // namespace korvel::store::db
