// The typed functions of store/db/egress.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/egress.h"

#include "store/db/egress_sql.h"

namespace korvel::store::db {

Result<Time> EgressClockNow(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::EgressClockNow);
}

// The header spells this parameter EmptyIfNone<OrgID>; both must name the same type, or this would
// define a separate overload.
Result<bool> EgressV0Imported(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::EgressV0Imported, args);
}

Result<bool> EgressActiveAnchoredAt(const Context& ctx, DBTX& db, const EgressSiteParams& args) {
  return Do(ctx, db, sql::EgressActiveAnchoredAt, args);
}

// The value is the number of rows changed. A refused write is a successful Result holding 0, so
// callers must check the count as well as the error.
Result<int64_t> DeclareEgressRow(const Context& ctx, DBTX& db, const DeclareEgressRowParams& args) {
  return Do(ctx, db, sql::DeclareEgressRow, args);
}

// A missing row and a status outside allowed_from both give 0; the count alone can't tell them
// apart.
Result<int64_t> SetEgressStatusGuarded(const Context& ctx, DBTX& db,
                                       const SetEgressStatusParams& args) {
  return Do(ctx, db, sql::SetEgressStatusGuarded, args);
}

Result<int64_t> SetEgressScopeGuarded(const Context& ctx, DBTX& db,
                                      const SetEgressScopeParams& args) {
  return Do(ctx, db, sql::SetEgressScopeGuarded, args);
}

// On 0 the org's existing entry stays untouched, including its cidrs and notes.
Result<int64_t> InsertEgressCatalogIfAbsent(const Context& ctx, DBTX& db,
                                            const InsertEgressCatalogParams& args) {
  return Do(ctx, db, sql::InsertEgressCatalogIfAbsent, args);
}

}  // namespace korvel::store::db
