// The typed functions of store/db/selfserve.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/selfserve.h"

#include "store/db/selfserve_sql.h"

namespace korvel::store::db {

Result<SelfServeLimitRow> SelfServeLimitFor(const Context& ctx, DBTX& db, const IPAddr& args) {
  return Do(ctx, db, sql::SelfServeLimitFor, args);
}

Result<SelfServeLimitRow> GetSelfServeLimit(const Context& ctx, DBTX& db, const IPPrefix& args) {
  return Do(ctx, db, sql::GetSelfServeLimit, args);
}

Result<int64_t> CountSelfServeLimits(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::CountSelfServeLimits);
}

Result<std::vector<SelfServeLimitRow>> ListSelfServeLimits(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::ListSelfServeLimits);
}

// The time stored is args.set_at, so the caller sets it before the call; the value returned is
// read back from the row.
Result<Time> PutSelfServeLimit(const Context& ctx, DBTX& db, const SelfServeLimitRow& args) {
  return Do(ctx, db, sql::PutSelfServeLimit, args);
}

Result<int64_t> DeleteSelfServeLimit(const Context& ctx, DBTX& db, const IPPrefix& args) {
  return Do(ctx, db, sql::DeleteSelfServeLimit, args);
}

// There is no row until PutSelfServeDefault has run, or after DeleteSelfServeDefault, so callers
// need a path for a missing default.
Result<SelfServeDefaultRow> GetSelfServeDefault(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::GetSelfServeDefault);
}

Result<Time> PutSelfServeDefault(const Context& ctx, DBTX& db, const SelfServeDefaultRow& args) {
  return Do(ctx, db, sql::PutSelfServeDefault, args);
}

Result<int64_t> DeleteSelfServeDefault(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::DeleteSelfServeDefault);
}

// The count spans the whole instance, not one org or address.
Result<int64_t> CountOrgHandlesLastDay(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::CountOrgHandlesLastDay);
}

}  // namespace korvel::store::db
