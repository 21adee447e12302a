// The core's reads of an org's open deletion and of its status. Constant
// descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "store/db/deletion_state_codec.h"
#include "store/db/org_status_codec.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// The org's deletion in state leaving or purging, with the org's handle.
struct OpenDeletionRow {
  std::string id;
  std::string class_;
  std::string reason;
  std::string ticket;
  std::string started_by;
  DeletionState state{};
  Time started_at{};
  Time purge_after{};
  OrgStatus prev_status{};
  std::string handle;
  bool operator==(const OpenDeletionRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(OpenDeletionRow, (),
                      (id, class_, reason, ticket, started_by, state, started_at, purge_after,
                       prev_status, handle))

inline constexpr One<OpenDeletionRow, std::string> GetOpenDeletion{
    R"sql(-- name: GetOpenDeletion :one
SELECT d.id, d.class, d.reason, d.ticket, d.started_by, d.state, d.started_at, d.purge_after,
       d.prev_status, o.handle
FROM org_deletions d
JOIN orgs o ON o.id = d.org_id
WHERE d.org_id = $1 AND d.state IN ('leaving', 'purging')
)sql"};

inline constexpr One<OpenDeletionRow, std::string> LockOpenDeletion{
    R"sql(-- name: LockOpenDeletion :one
SELECT d.id, d.class, d.reason, d.ticket, d.started_by, d.state, d.started_at, d.purge_after,
       d.prev_status, o.handle
FROM org_deletions d
JOIN orgs o ON o.id = d.org_id
WHERE d.org_id = $1 AND d.state IN ('leaving', 'purging')
FOR UPDATE OF d
)sql"};

inline constexpr One<OrgStatus, std::string> GetOrgStatus{R"sql(-- name: GetOrgStatus :one
SELECT status
FROM orgs
WHERE id = $1
)sql"};

inline constexpr One<int64_t, std::string> CountHomePeople{R"sql(-- name: CountHomePeople :one
SELECT count(*)
FROM users
WHERE home_org = $1 AND removed_at IS NULL
)sql"};

// The rows of one org table (a catalogue name with an org_id column),
// written into the statement as a quoted identifier.
inline Result<int64_t> CountOrgTableRows(const Context& ctx, DBTX& db, std::string_view table,
                                         const std::string& org) {
  std::string ident = "\"";
  for (char ch : table) {
    if (ch == '"') ident += '"';
    ident += ch;
  }
  ident += '"';
  return QueryOne<int64_t>(ctx, db, "SELECT count(*) FROM " + ident + " WHERE org_id = $1",
                           store::Args(org));
}

}  // namespace korvel::store::db
