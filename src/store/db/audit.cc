// The typed functions of store/db/audit.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/audit.h"

#include "store/db/audit_sql.h"

namespace korvel::store::db {

// Hands each call unchanged to Do with the matching statement constant, whose type fixes the
// parameters and the result, and keeps nothing between calls. InsertAudit takes both hashes
// ready-made, so a caller reads GetAuditHead first and treats kErrNoRows as an empty chain. The
// org's audit lock has to be held from that read through the insert, or two lines could follow the
// same head.
Result<int64_t> CountAuditSince(const Context& ctx, DBTX& db, const CountAuditSinceParams& args) {
  return Do(ctx, db, sql::CountAuditSince, args);
}

Result<GetAuditHeadRow> GetAuditHead(const Context& ctx, DBTX& db,
                                     const std::optional<std::string>& args) {
  return Do(ctx, db, sql::GetAuditHead, args);
}

Result<int64_t> InsertAudit(const Context& ctx, DBTX& db, const InsertAuditParams& args) {
  return Do(ctx, db, sql::InsertAudit, args);
}

Result<std::vector<Audit>> ListAudit(const Context& ctx, DBTX& db, const ListAuditParams& args) {
  return Do(ctx, db, sql::ListAudit, args);
}

Result<std::vector<Audit>> ListAuditFiltered(const Context& ctx, DBTX& db,
                                             const ListAuditFilteredParams& args) {
  return Do(ctx, db, sql::ListAuditFiltered, args);
}

Result<std::vector<Audit>> ListGrantAudit(const Context& ctx, DBTX& db,
                                          const ListGrantAuditParams& args) {
  return Do(ctx, db, sql::ListGrantAudit, args);
}

}  // namespace korvel::store::db
