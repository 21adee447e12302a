// The release gates' statements: the site-node marks (one listing per
// counter, insert-only) and the edge release marks with what the edge gate
// reads beside them (running rollouts, placements off a digest). Constant
// descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "store/db/statement.h"

namespace korvel::store::db {

struct SiteNodeMarkRow {
  int64_t counter = 0;
  std::string version;
  std::string gateway_digest;
  std::string nat64_digest;
};
BOOST_DESCRIBE_STRUCT(SiteNodeMarkRow, (), (counter, version, gateway_digest, nat64_digest))

struct InsertSiteNodeMarkParams {
  int64_t counter = 0;
  std::string version;
  std::string gateway_digest;
  std::string nat64_digest;
  std::string role;
  std::string rollback_of;
};
BOOST_DESCRIBE_STRUCT(InsertSiteNodeMarkParams, (),
                      (counter, version, gateway_digest, nat64_digest, role, rollback_of))

inline constexpr Many<SiteNodeMarkRow> ListSiteNodeMarks{R"sql(-- name: ListSiteNodeMarks :many
SELECT counter, version, gateway_digest, nat64_digest FROM site_node_marks ORDER BY counter
)sql"};

// Inserts nothing when that counter is recorded.
inline constexpr ExecRows<InsertSiteNodeMarkParams> InsertSiteNodeMark{
    R"sql(-- name: InsertSiteNodeMark :execrows
INSERT INTO site_node_marks (counter, version, gateway_digest, nat64_digest, role, rollback_of)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (counter) DO NOTHING
)sql"};

inline constexpr One<SiteNodeMarkRow, int64_t> GetSiteNodeMark{R"sql(-- name: GetSiteNodeMark :one
SELECT counter, version, gateway_digest, nat64_digest FROM site_node_marks WHERE counter = $1
)sql"};

struct EdgeMarkRow {
  int64_t id = 0;
  int64_t counter = 0;
  std::string version;
  std::string digest;
  std::string outcome;
};
BOOST_DESCRIBE_STRUCT(EdgeMarkRow, (), (id, counter, version, digest, outcome))

struct InsertEdgeMarkParams {
  int64_t counter = 0;
  std::string version;
  std::string digest;
  std::string outcome;
  std::optional<int64_t> rollout_id;
  std::string rollback_of;
  std::string actor;
};
BOOST_DESCRIBE_STRUCT(InsertEdgeMarkParams, (),
                      (counter, version, digest, outcome, rollout_id, rollback_of, actor))

inline constexpr Many<EdgeMarkRow> ListEdgeMarks{R"sql(-- name: ListEdgeMarks :many
SELECT id, counter, version, digest, outcome FROM edge_release_marks ORDER BY id
)sql"};

// Writers of marks wait for each other across control instances; readers don't.
inline constexpr Exec<NoArgs> LockEdgeMarks{R"sql(-- name: LockEdgeMarks :exec
LOCK TABLE edge_release_marks IN SHARE ROW EXCLUSIVE MODE
)sql"};

inline constexpr One<int64_t> MaxEdgeMarkCounter{R"sql(-- name: MaxEdgeMarkCounter :one
SELECT coalesce(max(counter), 0)::bigint FROM edge_release_marks
)sql"};

inline constexpr One<int64_t> CountRunningRollouts{R"sql(-- name: CountRunningRollouts :one
SELECT count(*) FROM edge_rollouts WHERE state = 'running'
)sql"};

// Placements not on the digest or still moving, plus running rollouts.
inline constexpr One<int64_t, std::string> CountEdgeUnsettled{R"sql(-- name: CountEdgeUnsettled :one
SELECT (SELECT count(*) FROM edge_placements
        WHERE image <> $1 OR rollout_state IN ('restarting', 'direct'))
     + (SELECT count(*) FROM edge_rollouts WHERE state = 'running')
)sql"};

inline constexpr Exec<InsertEdgeMarkParams> InsertEdgeMark{R"sql(-- name: InsertEdgeMark :exec
INSERT INTO edge_release_marks (counter, version, digest, outcome, rollout_id, rollback_of, actor)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql"};

inline constexpr One<std::string> CurrentEdgeImage{R"sql(-- name: CurrentEdgeImage :one
SELECT digest FROM edge_release_marks WHERE outcome = 'done' ORDER BY counter DESC, id DESC LIMIT 1
)sql"};

}  // namespace korvel::store::db
