/*
 * Builds the site-node release gate in two steps: siteNodeGate derives version and fetch from the
 * release root, and wireSiteNode adds the callbacks that siteNodeGate leaves empty.
 */
#include "control/sitenode.h"

#include "base/version.h"
#include "control/edgegate.h"

namespace korvel::control {

Result<std::optional<SiteNodeGateSettings>> siteNodeGate(const Config& cfg, const core::Core& c) {
  ReleaseRoot root = KORVEL_TRY(releaseStoreRoot(cfg, c));
  if (!root.key) return std::nullopt;
  // A missing edge or release section reads as false, so canaries need an explicit accept_canary.
  bool canary = cfg.edge && cfg.edge->release && cfg.edge->release->accept_canary;
  return SiteNodeGateSettings{.Version = std::string(kRelease),
                              .Fetch = verifiedFetch(root, "korvel-site-node", canary)};
}

Result<std::optional<SiteNodeGateSettings>> wireSiteNode(const Config& cfg, core::Core& c,
                                                         GateAlert alert, GateClear clear) {
  // Must stay ahead of KORVEL_TRY and the none return, since either exit would leave the flag
  // unset.
  c.SiteNodeRequired = servingInstance(cfg);
  std::optional<SiteNodeGateSettings> gate = KORVEL_TRY(siteNodeGate(cfg, c));
  if (!gate) return std::nullopt;
  gate->Alert = std::move(alert);
  gate->Clear = std::move(clear);
  return gate;
}

}  // namespace korvel::control
