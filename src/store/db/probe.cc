// The typed functions of store/db/probe.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/probe.h"

#include "store/db/probe_sql.h"

namespace korvel::store::db {

// Forwards each call to Do with the statement constant of the same name, passing the context,
// database handle and arguments through unchanged and returning what Do returns. The sql:: prefix
// is needed because the function and its constant share a name. No state is kept between calls, so
// any order among them is up to the caller.
Result<std::vector<PlacementProbeState>> ListPlacementProbeState(const Context& ctx, DBTX& db,
                                                                 const std::string& args) {
  return Do(ctx, db, sql::ListPlacementProbeState, args);
}

Result<int64_t> RecordPlacementProbe(const Context& ctx, DBTX& db,
                                     const RecordPlacementProbeParams& args) {
  return Do(ctx, db, sql::RecordPlacementProbe, args);
}

Result<int64_t> RecordSiteRelayProbe(const Context& ctx, DBTX& db,
                                     const RecordSiteRelayProbeParams& args) {
  return Do(ctx, db, sql::RecordSiteRelayProbe, args);
}

// Status carries only success or an error, unlike the two Record functions, which also return a
// number from their statement.
Status SetEchoFails(const Context& ctx, DBTX& db, const SetEchoFailsParams& args) {
  return Do(ctx, db, sql::SetEchoFails, args);
}

Status SetEchoOK(const Context& ctx, DBTX& db, const SetEchoOKParams& args) {
  return Do(ctx, db, sql::SetEchoOK, args);
}

Status SupersedeProbeCerts(const Context& ctx, DBTX& db, const SupersedeProbeCertsParams& args) {
  return Do(ctx, db, sql::SupersedeProbeCerts, args);
}

}  // namespace korvel::store::db
