// The typed functions of store/db/bridge.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/bridge.h"

#include "store/db/bridge_sql.h"

namespace korvel::store::db {

// Registers a key or updates the one already stored; calling it again with the same arguments
// leaves the same values.
Status BridgeUpsertIdentity(const Context& ctx, DBTX& db, const BridgeIdentityParams& args) {
  return Do(ctx, db, sql::BridgeUpsertIdentity, args);
}

// The row lock lasts until the transaction ends, so run this and the BridgeSetState that depends
// on it in one transaction; otherwise the state can move in between.
Result<V0State> BridgeLockState(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::BridgeLockState, args);
}

// Only a Status comes back, so the caller learns nothing about whether the org had a row to
// update.
Status BridgeSetState(const Context& ctx, DBTX& db, const BridgeStateParams& args) {
  return Do(ctx, db, sql::BridgeSetState, args);
}

// An org without a verify run gives no row, which is not the same as a newest run whose ok is
// false.
Result<bool> BridgeNewestVerify(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::BridgeNewestVerify, args);
}

// Takes the same row lock as BridgeLockState, so the feed numbers it returns stay current until
// the transaction ends.
Result<BridgeDetachRow> BridgeLockDetach(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::BridgeLockDetach, args);
}

Result<int64_t> BridgeV1Devices(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::BridgeV1Devices, args);
}

Result<int64_t> BridgeNewCAs(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::BridgeNewCAs, args);
}

// The count tells whether anything was paused: 1 when a pause was lifted, 0 otherwise.
Result<int64_t> BridgeResume(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::BridgeResume, args);
}

Result<int64_t> BridgeEndWriteback(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::BridgeEndWriteback, args);
}

Result<int64_t> BridgeSetTechIssuer(const Context& ctx, DBTX& db,
                                    const BridgeTechIssuerParams& args) {
  return Do(ctx, db, sql::BridgeSetTechIssuer, args);
}

}  // namespace korvel::store::db
