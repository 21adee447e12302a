// The typed functions of store/db/placement_codes.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/placement_codes.h"

#include "store/db/placement_codes_sql.h"

namespace korvel::store::db {

Result<EnrolPlacementRow> GetEnrolPlacement(const Context& ctx, DBTX& db,
                                            const EnrolPlacementParams& args) {
  return Do(ctx, db, sql::GetEnrolPlacement, args);
}

Status RedeemPlacement(const Context& ctx, DBTX& db, const RedeemPlacementParams& args) {
  return Do(ctx, db, sql::RedeemPlacement, args);
}

Status SetJoinCodeHostSig(const Context& ctx, DBTX& db, const SetJoinCodeHostSigParams& args) {
  return Do(ctx, db, sql::SetJoinCodeHostSig, args);
}

}  // namespace korvel::store::db
