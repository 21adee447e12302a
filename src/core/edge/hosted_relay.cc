#include "core/edge/hosted_relay.h"

#include <boost/json.hpp>
#include <string>

#include "core/core.h"
#include "core/service/audit.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

Status SetHostedRelay(Core& c, const Context& ctx, const OrgID& org_id, bool hosted,
                      std::string_view actor) {
  return c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(store::db::SetOrgSetting(ctx, tx,
                                        {.org_id = org_id,
                                         .key = "hosted_relay",
                                         .value = json::RawJson{hosted ? "true" : "false"}}));
    AuditJSON(ctx, tx, actor, "edge.relay", org_id,
              boost::json::serialize(boost::json::object{{"hosted", hosted}}));
    return Ok();
  });
}

}  // namespace korvel::core
