// The statement texts of store/db/groups.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/groups.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Holds the SQL for an org's group rows, each text typed by its parameters and by the shape of its
// result. The placeholders follow the field order of the parameter structs in groups.h.
inline constexpr One<int64_t, OrgID> CountGroupRows{R"sql(-- name: CountGroupRows :one
SELECT count(*)
FROM groups
WHERE org_id = $1
)sql"};

// This column list recurs in the two single-row reads, which fill the same Group, so a column
// added to one belongs in all three.
inline constexpr Many<Group, OrgID> ListGroupRows{R"sql(-- name: ListGroupRows :many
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

// FOR UPDATE makes other writers of this row wait until the transaction ends. Device rows carrying
// the tag are locked before it, as group_members.h lays down; the reverse order could deadlock.
inline constexpr One<Group, OrgAndName> LockGroupRowForDelete{
    R"sql(-- name: LockGroupRowForDelete :one
SELECT org_id, name, description, techs_may_apply, legacy, seeded_from, created_by, created_at,
       updated_at
FROM groups
WHERE org_id = $1 AND name = $2
FOR UPDATE
)sql"};

// There is no ON CONFLICT clause, so a row the table refuses comes back as an error.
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

// Names the groups table alone; tags held in devices.groups are not part of this statement.
inline constexpr ExecRows<OrgAndName> DeleteGroupRow{R"sql(-- name: DeleteGroupRow :execrows
DELETE FROM groups
WHERE org_id = $1 AND name = $2
)sql"};

}  // namespace korvel::store::db::sql
