// The statement texts of store/db/install_lines.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/install_lines.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<ReleaseLadderDoc> GetNewestReleaseLadder{
    R"sql(-- name: GetNewestReleaseLadder :one
SELECT version, doc FROM release_ladder ORDER BY version DESC LIMIT 1
)sql"};

inline constexpr One<bool, ReleaseHaltKey> ReleaseHalted{R"sql(-- name: ReleaseHalted :one
SELECT EXISTS (SELECT 1 FROM release_halts
               WHERE component = $1 AND version = $2 AND lifted_at IS NULL)
)sql"};

inline constexpr One<bool, CanaryOverrideParams> HasCanaryOverride{
    R"sql(-- name: HasCanaryOverride :one
SELECT EXISTS (SELECT 1 FROM release_overrides
               WHERE org_id = $1 AND ring = $2 AND signing_level = 'canary' AND expires_at > $3)
)sql"};

inline constexpr One<RingMembershipHead> GetNewestRingMembership{
    R"sql(-- name: GetNewestRingMembership :one
SELECT canary_orgs, expires_at FROM ring_membership ORDER BY version DESC LIMIT 1
)sql"};

}  // namespace korvel::store::db::sql
