// The late purge's and the retention trim's queries, run as the purge login
// (korvel_purge): the login the session runs as, the deleted orgs, an org's
// finished deletion and its record of the phases done, the deletes and
// purge functions of a phase, the org directory and the trim. Constant
// descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "store/bootstrap.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// The role whose rights the session's statements run with.
inline constexpr One<std::string> GetDatabaseUser{R"sql(-- name: GetDatabaseUser :one
SELECT current_user::text
)sql"};

// Every org whose status is deleted, by id.
inline constexpr Many<std::string> ListDeletedOrgIDs{R"sql(-- name: ListDeletedOrgIDs :many
SELECT id
FROM orgs
WHERE status = 'deleted'
ORDER BY id
)sql"};

// The org's latest finished deletion (the org deleted too), locked so that
// two runs can't do one phase twice.
struct LatePurgeDeletionRow {
  std::string id;
  std::optional<Time> purged_at;
  std::string late_purges;  // JSON object text
  bool operator==(const LatePurgeDeletionRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(LatePurgeDeletionRow, (), (id, purged_at, late_purges))

inline constexpr One<LatePurgeDeletionRow, std::string> LockLatePurgeDeletion{
    R"sql(-- name: LockLatePurgeDeletion :one
SELECT d.id, d.purged_at, d.late_purges::text AS late_purges
FROM org_deletions d
JOIN orgs o ON o.id = d.org_id
WHERE d.org_id = $1 AND d.state = 'deleted' AND o.status = 'deleted'
ORDER BY d.purged_at DESC NULLS LAST
LIMIT 1
FOR UPDATE OF d
)sql"};

struct AddLatePurgeParams {
  std::string id;
  std::string phase;
  std::string record;  // JSON object text: {"at", "counts"}
};
BOOST_DESCRIBE_STRUCT(AddLatePurgeParams, (), (id, phase, record))

// Records one phase done on the deletion, keeping the members there.
inline constexpr ExecRows<AddLatePurgeParams> AddLatePurge{R"sql(-- name: AddLatePurge :execrows
UPDATE org_deletions
SET late_purges = late_purges || jsonb_build_object($2::text, $3::jsonb)
WHERE id = $1
)sql"};

// Every org of the instance's directory, live and deleted, by id.
inline constexpr Many<std::string> ListDirectoryOrgIDs{R"sql(-- name: ListDirectoryOrgIDs :many
SELECT org_id
FROM org_handles
ORDER BY org_id
)sql"};

// The trim of one org's security records past their windows: its counts as
// JSON object text.
inline constexpr One<std::string, std::string> RetentionTrimOrg{
    R"sql(-- name: RetentionTrimOrg :one
SELECT retention_trim($1)::text
)sql"};

// Deletes the org's rows of one table of the late purge (a name with an
// org_id column, written as a quoted identifier); the number deleted.
inline Result<int64_t> DeleteLateOrgRows(const Context& ctx, DBTX& db, std::string_view table,
                                         const std::string& org) {
  return store::ExecRows(ctx, db, "DELETE FROM " + QuoteIdent(table) + " WHERE org_id = $1",
                         store::Args(org));
}

// Calls one purge function of the schema with the org id; its count.
inline Result<int64_t> CallLatePurgeFunction(const Context& ctx, DBTX& db, std::string_view fn,
                                             const std::string& org) {
  return QueryOne<int64_t>(ctx, db, "SELECT " + QuoteIdent(fn) + "($1)", store::Args(org));
}

}  // namespace korvel::store::db
