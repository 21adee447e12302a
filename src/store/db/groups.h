// The groups query file: an org's listed group tags. Each statement is one
// constant descriptor, run with Do() of store/db/statement.h; nothing else is
// kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/db/models_orgs.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct InsertGroupRowParams {
  std::string org_id;
  std::string name;
  std::string description;
  bool techs_may_apply = false;
  bool legacy = false;
  std::vector<std::string> seeded_from;
  std::string created_by;
};
BOOST_DESCRIBE_STRUCT(InsertGroupRowParams, (),
                      (org_id, name, description, techs_may_apply, legacy, seeded_from, created_by))

struct SetGroupDescriptionParams {
  std::string org_id;
  std::string name;
  std::string description;
};
BOOST_DESCRIBE_STRUCT(SetGroupDescriptionParams, (), (org_id, name, description))

struct SetGroupTechsParams {
  std::string org_id;
  std::string name;
  bool techs_may_apply = false;
};
BOOST_DESCRIBE_STRUCT(SetGroupTechsParams, (), (org_id, name, techs_may_apply))

inline constexpr One<int64_t, std::string> CountGroupRows{R"sql(-- name: CountGroupRows :one
SELECT count(*)
FROM groups
WHERE org_id = $1
)sql"};

inline constexpr Many<Group, std::string> ListGroupRows{R"sql(-- name: ListGroupRows :many
SELECT org_id, name, description, techs_may_apply, legacy, seeded_from, created_by, created_at,
       updated_at
FROM groups
WHERE org_id = $1
ORDER BY name
)sql"};

inline constexpr One<Group, OrgAndName> GetGroupRow{R"sql(-- name: GetGroupRow :one
SELECT org_id, name, description, techs_may_apply, legacy, seeded_from, created_by, created_at,
       updated_at
FROM groups
WHERE org_id = $1 AND name = $2
)sql"};

inline constexpr One<Group, OrgAndName> LockGroupRowForDelete{
    R"sql(-- name: LockGroupRowForDelete :one
SELECT org_id, name, description, techs_may_apply, legacy, seeded_from, created_by, created_at,
       updated_at
FROM groups
WHERE org_id = $1 AND name = $2
FOR UPDATE
)sql"};

inline constexpr Exec<InsertGroupRowParams> InsertGroupRow{R"sql(-- name: InsertGroupRow :exec
INSERT INTO groups (org_id, name, description, techs_may_apply, legacy, seeded_from, created_by)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql"};

inline constexpr ExecRows<SetGroupDescriptionParams> SetGroupDescription{
    R"sql(-- name: SetGroupDescription :execrows
UPDATE groups SET description = $3
WHERE org_id = $1 AND name = $2
)sql"};

inline constexpr ExecRows<SetGroupTechsParams> SetGroupTechs{R"sql(-- name: SetGroupTechs :execrows
UPDATE groups SET techs_may_apply = $3
WHERE org_id = $1 AND name = $2
)sql"};

inline constexpr ExecRows<OrgAndName> DeleteGroupRow{R"sql(-- name: DeleteGroupRow :execrows
DELETE FROM groups
WHERE org_id = $1 AND name = $2
)sql"};

}  // namespace korvel::store::db
