// The core's queries over a tombstone's hold on its handle: what keeps a
// handle from being given back, the release and its undo, the signer's
// retire state of the org's keys and the earliest time a new org may take
// the tombstone's place. Constant descriptors run with Do() of
// store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/timefmt.h"
#include "store/db/org_retire_state_codec.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct OrgHandleParams {
  std::string org_id;
  std::string handle;
};
BOOST_DESCRIBE_STRUCT(OrgHandleParams, (), (org_id, handle))

struct ReleaseBlocksRow {
  int64_t statements = 0;
  bool delegated = false;
  bool operator==(const ReleaseBlocksRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReleaseBlocksRow, (), (statements, delegated))

struct SignerRetireStateRow {
  OrgRetireState state{};
  std::string deletion_id;
  bool operator==(const SignerRetireStateRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerRetireStateRow, (), (state, deletion_id))

struct RecreateAfterRow {
  Time after{};
  bool future = false;
  bool operator==(const RecreateAfterRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(RecreateAfterRow, (), (after, future))

// The org's registry statements and whether the handle's zone is still
// delegated (any state but removed).
inline constexpr One<ReleaseBlocksRow, OrgHandleParams> GetReleaseBlocks{
    R"sql(-- name: GetReleaseBlocks :one
SELECT (SELECT count(*) FROM registry_statements WHERE org_id = $1) AS statements,
       EXISTS (SELECT 1 FROM dns_delegations WHERE handle = $2 AND state <> 'removed') AS delegated
)sql"};

inline constexpr Exec<std::string> SetOrgHandleReleased{R"sql(-- name: SetOrgHandleReleased :exec
UPDATE orgs SET handle_released_at = now()
WHERE id = $1
)sql"};

inline constexpr ExecRows<OrgHandleParams> ForgetDirectoryHandle{
    R"sql(-- name: ForgetDirectoryHandle :execrows
UPDATE org_handles SET handle = NULL
WHERE org_id = $1 AND handle = $2
)sql"};

inline constexpr One<SignerRetireStateRow, std::string> GetSignerRetireState{
    R"sql(-- name: GetSignerRetireState :one
SELECT state, deletion_id
FROM signer_org_retire
WHERE org_id = $1
)sql"};

// 24 hours after the latest start of the org's deletions; no row when the
// org has none.
inline constexpr One<RecreateAfterRow, std::string> GetRecreateAfter{
    R"sql(-- name: GetRecreateAfter :one
SELECT max(started_at) + interval '86400 seconds' AS after,
       max(started_at) + interval '86400 seconds' > now() AS future
FROM org_deletions
WHERE org_id = $1
GROUP BY org_id
)sql"};

inline constexpr ExecRows<OrgHandleParams> UnreleaseOrgHandle{
    R"sql(-- name: UnreleaseOrgHandle :execrows
UPDATE orgs SET handle_released_at = NULL
WHERE id = $1 AND handle = $2
)sql"};

inline constexpr ExecRows<OrgHandleParams> RestoreDirectoryHandle{
    R"sql(-- name: RestoreDirectoryHandle :execrows
UPDATE org_handles SET handle = $2
WHERE org_id = $1 AND handle IS NULL
)sql"};

}  // namespace korvel::store::db
