#include "core/identity/home_renew.h"

#include <string>
#include <utility>

#include "base/ids.h"
#include "core/core.h"
#include "core/identity/homestatement.h"
#include "core/ports/home_federation.h"
#include "store/db/orgs.h"
#include "store/db/statement.h"
#include "store/store.h"

namespace korvel::core {

Result<HomeRenewal> RenewHomeStatement(Core& c, const Context& ctx, std::string_view org,
                                       std::string_view user, const KeyID& kid) {
  namespace db = store::db;
  // A text not of its form is no person at their own home here.
  std::optional<OrgID> home = OrgID::Parse(org);
  std::optional<PersonID> person = PersonID::Parse(user);
  if (!home || !person) return Fail(notAtOwnHome());
  HomeStatementAnswer stated = KORVEL_TRY(c.Home->HomeStatement(ctx, *home, *person, kid));
  HomeRenewal out{.statement = std::move(stated.envelope)};
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::GetCurrentTrustDocRow row =
        KORVEL_TRY(db::Do(ctx, tx, db::GetCurrentTrustDoc, std::string(org)));
    out.trust = std::move(row.envelope);
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
