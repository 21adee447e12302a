// The statement texts of store/db/release_marks.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/release_marks.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Keeps the release marks and reads what the edge gate weighs beside them. A site-node counter is
// stored once, and a repeat leaves the first row as it was. For edge marks the table lock comes
// first, so that no other writer can slip in between reading the highest counter and inserting the
// next mark.
inline constexpr Many<SiteNodeMarkRow> ListSiteNodeMarks{R"sql(-- name: ListSiteNodeMarks :many
SELECT counter, version, gateway_digest, nat64_digest FROM site_node_marks ORDER BY counter
)sql"};

inline constexpr ExecRows<InsertSiteNodeMarkParams> InsertSiteNodeMark{
    R"sql(-- name: InsertSiteNodeMark :execrows
INSERT INTO site_node_marks (counter, version, gateway_digest, nat64_digest, role, rollback_of)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (counter) DO NOTHING
)sql"};

inline constexpr One<SiteNodeMarkRow, int64_t> GetSiteNodeMark{R"sql(-- name: GetSiteNodeMark :one
SELECT counter, version, gateway_digest, nat64_digest FROM site_node_marks WHERE counter = $1
)sql"};

inline constexpr Many<EdgeMarkRow> ListEdgeMarks{R"sql(-- name: ListEdgeMarks :many
SELECT id, counter, version, digest, outcome FROM edge_release_marks ORDER BY id
)sql"};

// This mode conflicts with itself and with the lock a plain INSERT takes, but not with that of a
// SELECT.
inline constexpr Exec<NoArgs> LockEdgeMarks{R"sql(-- name: LockEdgeMarks :exec
LOCK TABLE edge_release_marks IN SHARE ROW EXCLUSIVE MODE
)sql"};

// max over an empty table is NULL, which an int64_t can't hold, so no marks reads as 0.
inline constexpr One<int64_t> MaxEdgeMarkCounter{R"sql(-- name: MaxEdgeMarkCounter :one
SELECT coalesce(max(counter), 0)::bigint FROM edge_release_marks
)sql"};

inline constexpr One<int64_t> CountRunningRollouts{R"sql(-- name: CountRunningRollouts :one
SELECT count(*) FROM edge_rollouts WHERE state = 'running'
)sql"};

// A placement that is both off the digest and restarting counts once. Two placements off the
// digest, one restarting on it and one running rollout give 4; 0 means settled.
inline constexpr One<int64_t, std::string> CountEdgeUnsettled{R"sql(-- name: CountEdgeUnsettled :one
SELECT (SELECT count(*) FROM edge_placements
        WHERE image <> $1 OR rollout_state IN ('restarting', 'direct'))
     + (SELECT count(*) FROM edge_rollouts WHERE state = 'running')
)sql"};

inline constexpr Exec<InsertEdgeMarkParams> InsertEdgeMark{R"sql(-- name: InsertEdgeMark :exec
INSERT INTO edge_release_marks (counter, version, digest, outcome, rollout_id, rollback_of, actor)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql"};

// Marks with another outcome are passed over: if counter 5 is 'done' and 6 is not, 5's digest is
// returned. The higher id decides between equal counters, and without a 'done' mark there is no
// row.
inline constexpr One<std::string> CurrentEdgeImage{R"sql(-- name: CurrentEdgeImage :one
SELECT digest FROM edge_release_marks WHERE outcome = 'done' ORDER BY counter DESC, id DESC LIMIT 1
)sql"};

}  // namespace korvel::store::db::sql
