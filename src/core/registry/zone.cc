/*
 * Derives an org's zone name from its handle and the configured suffix and stores it with the
 * given delegation state: handle "acme" under "orgs.example.test" becomes
 * "acme.orgs.example.test".
 */
#include "core/registry/zone.h"

#include "core/service/dns_config.h"
#include "store/db/names.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

Result<std::string> EnsureZone(Core& c, const Context& ctx, const OrgID& org_id,
                               std::string_view delegation_state) {
  // Checked before the transaction, since an empty suffix would store a name ending in a bare dot.
  if (c.DNS->Suffix.empty()) return Fail("core: the DNS settings give no zone suffix");
  std::string zone;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    store::db::Org org = KORVEL_TRY(store::db::GetOrg(ctx, tx, org_id));
    zone = org.handle + "." + c.DNS->Suffix;
    return store::db::UpsertZone(
        ctx, tx,
        {.org_id = org_id, .zone = zone, .delegation_state = std::string(delegation_state)});
  }));
  return zone;
}

}  // namespace korvel::core
