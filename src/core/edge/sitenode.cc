#include "core/edge/sitenode.h"

#include <vector>

#include "base/json.h"
#include "core/core.h"
#include "core/org/settings.h"
#include "releasemanifest/manifest.h"
#include "store/db/instance.h"
#include "store/store.h"

namespace korvel::core {

Result<std::map<std::string, std::string>> SiteNodePins(Core& c, const Context& ctx) {
  std::vector<std::string> orgs;
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    std::vector<store::db::ListOrgHandlesRow> rows =
        KORVEL_TRY(store::db::Do(ctx, tx, store::db::ListOrgHandles));
    orgs.clear();
    for (store::db::ListOrgHandlesRow& r : rows) orgs.push_back(std::move(r.org_id));
    return Ok();
  }));
  std::map<std::string, std::string> pins;
  for (const std::string& org : orgs) {
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      SettingsMap m = KORVEL_TRY(RawSettings(ctx, tx));
      auto it = m.find("site_node_image");
      if (it == m.end()) return Ok();
      std::string pin;
      if (!json::Unmarshal(it->second, &pin)) return Ok();  // not a string
      if (releasemanifest::ImageDigest(pin)) pins[org] = pin;
      return Ok();
    }));
  }
  return pins;
}

}  // namespace korvel::core
