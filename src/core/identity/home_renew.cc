/*
 * Asks the port for the statement first and opens the org's transaction only once that succeeds,
 * so a refused renewal reads no trust document and no transaction waits on the port. A failure of
 * either step returns its error, never half a renewal.
 */
#include "core/identity/home_renew.h"

#include <string>
#include <utility>

#include "base/ids.h"
#include "core/core.h"
#include "core/identity/homestatement.h"
#include "core/ports/home_federation.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

Result<HomeRenewal> RenewHomeStatement(Core& c, const Context& ctx, const OrgID& org,
                                       const PersonID& user, const KeyID& kid) {
  namespace db = store::db;
  HomeStatementAnswer stated = KORVEL_TRY(c.Home->HomeStatement(ctx, org, user, kid));
  HomeRenewal out{.statement = std::move(stated.envelope)};
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::GetCurrentTrustDocRow row = KORVEL_TRY(db::GetCurrentTrustDoc(ctx, tx, org));
    out.trust = std::move(row.envelope);
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
