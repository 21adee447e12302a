// The typed functions of store/db/identity.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/identity.h"

#include "store/db/identity_sql.h"

namespace korvel::store::db {

// Passes each call's context, connection and arguments unchanged to Do, together with the
// statement constant of the same name. The kind of that constant fixes the shape of the answer: a
// bare Status for the check-in count and the prune, one int32_t for the replay and
// blocked-certificate counts, a vector of rows for the two reads. Nothing is kept between calls,
// so steps that must commit together have to share one DBTX.
Status CountIdentityCheckin(const Context& ctx, DBTX& db, const CountIdentityCheckinParams& args) {
  return Do(ctx, db, sql::CountIdentityCheckin, args);
}

Result<int32_t> CountIdentityReplay(const Context& ctx, DBTX& db,
                                    const CountIdentityReplayParams& args) {
  return Do(ctx, db, sql::CountIdentityReplay, args);
}

Result<int32_t> CountIdentityBlockedCert(const Context& ctx, DBTX& db,
                                         const CountIdentityBlockedCertParams& args) {
  return Do(ctx, db, sql::CountIdentityBlockedCert, args);
}

Result<std::vector<IdentityActivitySinceRow>> IdentityActivitySince(
    const Context& ctx, DBTX& db, const IdentityActivitySinceParams& args) {
  return Do(ctx, db, sql::IdentityActivitySince, args);
}

Status PruneIdentityActivity(const Context& ctx, DBTX& db,
                             const PruneIdentityActivityParams& args) {
  return Do(ctx, db, sql::PruneIdentityActivity, args);
}

Result<std::vector<DevicesWithHostnameRow>> DevicesWithHostname(
    const Context& ctx, DBTX& db, const DevicesWithHostnameParams& args) {
  return Do(ctx, db, sql::DevicesWithHostname, args);
}

}  // namespace korvel::store::db
