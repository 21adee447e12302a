/*
 * Writes the status and then the audit line in one org transaction; a failed status write returns
 * at once, so no suspension is audited that didn't happen.
 */
#include "core/org/suspend.h"

#include <string>

#include "base/org_status.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

Status SuspendOrg(Core& c, const Context& ctx, const OrgID& org, std::string_view actor) {
  namespace db = store::db;
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::SetOrgStatus(ctx, tx, {.id = org, .status = OrgStatus::kSuspended}));
    Audit(ctx, tx, actor, "org.suspend", org);
    return Ok();
  });
}

}  // namespace korvel::core
