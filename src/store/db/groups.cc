#include "store/db/groups.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

constexpr std::string_view kCountGroupRows = R"sql(-- name: CountGroupRows :one
SELECT count(*)
FROM groups
WHERE org_id = $1
)sql";

constexpr std::string_view kListGroupRows = R"sql(-- name: ListGroupRows :many
SELECT org_id, name, description, techs_may_apply, legacy, seeded_from, created_by, created_at,
       updated_at
FROM groups
WHERE org_id = $1
ORDER BY name
)sql";

constexpr std::string_view kGetGroupRow = R"sql(-- name: GetGroupRow :one
SELECT org_id, name, description, techs_may_apply, legacy, seeded_from, created_by, created_at,
       updated_at
FROM groups
WHERE org_id = $1 AND name = $2
)sql";

constexpr std::string_view kLockGroupRowForDelete = R"sql(-- name: LockGroupRowForDelete :one
SELECT org_id, name, description, techs_may_apply, legacy, seeded_from, created_by, created_at,
       updated_at
FROM groups
WHERE org_id = $1 AND name = $2
FOR UPDATE
)sql";

constexpr std::string_view kInsertGroupRow = R"sql(-- name: InsertGroupRow :exec
INSERT INTO groups (org_id, name, description, techs_may_apply, legacy, seeded_from, created_by)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql";

constexpr std::string_view kSetGroupDescription = R"sql(-- name: SetGroupDescription :execrows
UPDATE groups SET description = $3
WHERE org_id = $1 AND name = $2
)sql";

constexpr std::string_view kSetGroupTechs = R"sql(-- name: SetGroupTechs :execrows
UPDATE groups SET techs_may_apply = $3
WHERE org_id = $1 AND name = $2
)sql";

constexpr std::string_view kDeleteGroupRow = R"sql(-- name: DeleteGroupRow :execrows
DELETE FROM groups
WHERE org_id = $1 AND name = $2
)sql";

}  // namespace

Result<int64_t> GroupsQueries::CountGroupRows(const Context& ctx, const std::string& org_id) {
  return QueryOne<int64_t>(ctx, db(), kCountGroupRows, Args(org_id));
}
Result<std::vector<Group>> GroupsQueries::ListGroupRows(const Context& ctx,
                                                        const std::string& org_id) {
  return QueryMany<Group>(ctx, db(), kListGroupRows, Args(org_id));
}
Result<Group> GroupsQueries::GetGroupRow(const Context& ctx, const GetGroupRowParams& arg) {
  return QueryOne<Group>(ctx, db(), kGetGroupRow, ParamsOf(arg));
}
Result<Group> GroupsQueries::LockGroupRowForDelete(const Context& ctx,
                                                   const LockGroupRowForDeleteParams& arg) {
  return QueryOne<Group>(ctx, db(), kLockGroupRowForDelete, ParamsOf(arg));
}
Status GroupsQueries::InsertGroupRow(const Context& ctx, const InsertGroupRowParams& arg) {
  return ExecOnly(ctx, db(), kInsertGroupRow, ParamsOf(arg));
}
Result<int64_t> GroupsQueries::SetGroupDescription(const Context& ctx,
                                                   const SetGroupDescriptionParams& arg) {
  return ExecRows(ctx, db(), kSetGroupDescription, ParamsOf(arg));
}
Result<int64_t> GroupsQueries::SetGroupTechs(const Context& ctx, const SetGroupTechsParams& arg) {
  return ExecRows(ctx, db(), kSetGroupTechs, ParamsOf(arg));
}
Result<int64_t> GroupsQueries::DeleteGroupRow(const Context& ctx, const DeleteGroupRowParams& arg) {
  return ExecRows(ctx, db(), kDeleteGroupRow, ParamsOf(arg));
}

const std::vector<NamedStatement>& GroupsQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"CountGroupRows", kCountGroupRows}, {"ListGroupRows", kListGroupRows},
      {"GetGroupRow", kGetGroupRow},       {"LockGroupRowForDelete", kLockGroupRowForDelete},
      {"InsertGroupRow", kInsertGroupRow}, {"SetGroupDescription", kSetGroupDescription},
      {"SetGroupTechs", kSetGroupTechs},   {"DeleteGroupRow", kDeleteGroupRow},
  };
  return all;
}

}  // namespace korvel::store::db
