// The typed functions of store/db/groups.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/groups.h"

#include "store/db/groups_sql.h"

namespace korvel::store::db {

// Hands the matching statement from groups_sql.h to Do, together with the caller's context,
// executor and arguments. The statement's own type decides whether rows, a bare status or a count
// of changed rows comes back. No transaction is opened here, so steps that belong together must be
// given the same one by the caller.
Result<int64_t> CountGroupRows(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::CountGroupRows, args);
}

Result<std::vector<Group>> ListGroupRows(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListGroupRows, args);
}

Result<Group> GetGroupRow(const Context& ctx, DBTX& db, const OrgAndName& args) {
  return Do(ctx, db, sql::GetGroupRow, args);
}

// The row lock lasts as long as the transaction behind db, so DeleteGroupRow has to run in that
// same transaction to be covered by it.
Result<Group> LockGroupRowForDelete(const Context& ctx, DBTX& db, const OrgAndName& args) {
  return Do(ctx, db, sql::LockGroupRowForDelete, args);
}

Status InsertGroupRow(const Context& ctx, DBTX& db, const InsertGroupRowParams& args) {
  return Do(ctx, db, sql::InsertGroupRow, args);
}

Result<int64_t> SetGroupDescription(const Context& ctx, DBTX& db,
                                    const SetGroupDescriptionParams& args) {
  return Do(ctx, db, sql::SetGroupDescription, args);
}

Result<int64_t> SetGroupTechs(const Context& ctx, DBTX& db, const SetGroupTechsParams& args) {
  return Do(ctx, db, sql::SetGroupTechs, args);
}

Result<int64_t> DeleteGroupRow(const Context& ctx, DBTX& db, const OrgAndName& args) {
  return Do(ctx, db, sql::DeleteGroupRow, args);
}

}  // namespace korvel::store::db
