#include "control/agentinstall.h"

#include <utility>

#include "control/releaseroot.h"
#include "core/fleet/installlines.h"

namespace korvel::control {

namespace {

// The release store of the root: "korvel-agent" manifests verified against
// its key (never canary), each fetch limited to kReleaseFetchTimeout.
class ReleaseStoreInstall final : public core::InstallSource {
 public:
  explicit ReleaseStoreInstall(ReleaseRoot root) : root_(std::move(root)) {}
  Status Refresh(core::Core& c, const Context& ctx, core::AgentInstall& ai) const override {
    return core::RebuildAgentInstall(c, ctx, ai, releaseFetch(root_, "korvel-agent", false));
  }

 private:
  ReleaseRoot root_;
};

}  // namespace

Result<std::shared_ptr<core::AgentInstall>> agentInstall(const Config& cfg, const core::Core& c) {
  ReleaseRoot root = KORVEL_TRY(releaseStoreRoot(cfg, c));
  if (!root.key) return nullptr;
  auto ai = std::make_shared<core::AgentInstall>();
  ai->Store = root.store;
  ai->Source = std::make_shared<ReleaseStoreInstall>(std::move(root));
  return ai;
}

}  // namespace korvel::control
