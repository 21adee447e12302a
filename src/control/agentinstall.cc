#include "control/agentinstall.h"

#include "control/releaseroot.h"
#include "core/fleet/installlines.h"

namespace korvel::control {

Result<std::shared_ptr<core::AgentInstall>> agentInstall(const Config& cfg, const core::Core& c) {
  ReleaseRoot root = KORVEL_TRY(releaseStoreRoot(cfg, c));
  if (!root.key) return nullptr;
  auto ai = std::make_shared<core::AgentInstall>();
  ai->Store = root.store;
  ai->Fetch = releaseFetch(root, "korvel-agent", false);
  return ai;
}

}  // namespace korvel::control
