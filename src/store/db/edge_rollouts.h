// The start of an edge image rollout: the running rollout, the new row, and
// the edge operator org's id by its handle. Constant descriptors run with
// Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "store/db/statement.h"

namespace korvel::store::db {

struct InsertRolloutParams {
  std::string digest;
  int64_t batch = 0;
  std::string started_by;
};
BOOST_DESCRIBE_STRUCT(InsertRolloutParams, (), (digest, batch, started_by))

inline constexpr One<int64_t> GetRunningRolloutID{R"sql(-- name: GetRunningRolloutID :one
SELECT id FROM edge_rollouts WHERE state = 'running' LIMIT 1
)sql"};

inline constexpr One<int64_t, InsertRolloutParams> InsertRollout{R"sql(-- name: InsertRollout :one
INSERT INTO edge_rollouts (digest, state, batch, started_by) VALUES ($1, 'running', $2, $3) RETURNING id
)sql"};

inline constexpr One<std::string, std::string> OrgIDByHandle{R"sql(-- name: OrgIDByHandle :one
SELECT org_id FROM org_handles WHERE handle = $1
)sql"};

}  // namespace korvel::store::db
