// The typed functions of store/db/audit_chain.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/audit_chain.h"

#include "store/db/audit_chain_sql.h"

namespace korvel::store::db {

Result<AuditHeadAndDetailRow> AuditHeadAndDetail(const Context& ctx, DBTX& db,
                                                 const AuditHeadAndDetailParams& args) {
  return Do(ctx, db, sql::AuditHeadAndDetail, args);
}

Result<int64_t> NotifyGeneration(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::NotifyGeneration, args);
}

Result<AuditSpanRow> AuditSpanOf(const Context& ctx, DBTX& db, const AuditSpanParams& args) {
  return Do(ctx, db, sql::AuditSpanOf, args);
}

Result<std::vector<std::string>> ListAuditAnchorValues(const Context& ctx, DBTX& db,
                                                       const ListAuditAnchorValuesParams& args) {
  return Do(ctx, db, sql::ListAuditAnchorValues, args);
}

Result<std::string> GetAuditDroppedAt(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetAuditDroppedAt, args);
}

}  // namespace korvel::store::db
