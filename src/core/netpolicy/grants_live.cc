/*
 * Counts an org's live grants by listing them in one org transaction, with the time read
 * beforehand as the query's bound, and taking the list's size.
 */
#include "core/netpolicy/grants_live.h"

#include "core/core.h"
#include "store/db/grants.h"
#include "store/store.h"

namespace korvel::core {

Result<int64_t> LiveGrants(Core& c, const Context& ctx, const OrgID& org) {
  int64_t n = 0;
  Time now = Clock(c);
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto live =
        KORVEL_TRY(store::db::ListLiveGrants(ctx, tx, store::db::OrgAndNotAfter{tx.Org(), now}));
    n = static_cast<int64_t>(live.size());
    return Ok();
  }));
  return n;
}

}  // namespace korvel::core
