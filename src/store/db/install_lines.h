// Join codes and agent install lines: the release ladder and halt reads of
// the install-line pick. Instance tables, read in instance transactions.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct ReleaseLadderDoc {
  int64_t version = 0;
  Bytes doc;
};
BOOST_DESCRIBE_STRUCT(ReleaseLadderDoc, (), (version, doc))

inline constexpr One<ReleaseLadderDoc> GetNewestReleaseLadder{
    R"sql(-- name: GetNewestReleaseLadder :one
SELECT version, doc FROM release_ladder ORDER BY version DESC LIMIT 1
)sql"};

struct ReleaseHaltKey {
  std::string component;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(ReleaseHaltKey, (), (component, version))

// Whether a halt of that component's version is in force.
inline constexpr One<bool, ReleaseHaltKey> ReleaseHalted{R"sql(-- name: ReleaseHalted :one
SELECT EXISTS (SELECT 1 FROM release_halts
               WHERE component = $1 AND version = $2 AND lifted_at IS NULL)
)sql"};

struct CanaryOverrideParams {
  std::string org_id;
  std::string ring;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(CanaryOverrideParams, (), (org_id, ring, now))

// Whether the org pins a release at signing level canary for that ring
// (any component), unexpired at now.
inline constexpr One<bool, CanaryOverrideParams> HasCanaryOverride{
    R"sql(-- name: HasCanaryOverride :one
SELECT EXISTS (SELECT 1 FROM release_overrides
               WHERE org_id = $1 AND ring = $2 AND signing_level = 'canary' AND expires_at > $3)
)sql"};

struct RingMembershipHead {
  std::vector<std::string> canary_orgs;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(RingMembershipHead, (), (canary_orgs, expires_at))

// The newest signed ring membership (highest version).
inline constexpr One<RingMembershipHead> GetNewestRingMembership{
    R"sql(-- name: GetNewestRingMembership :one
SELECT canary_orgs, expires_at FROM ring_membership ORDER BY version DESC LIMIT 1
)sql"};

}  // namespace korvel::store::db
