/*
 * Checks the edge section's own values before resolving the release root, so a bad pin is reported
 * ahead of a root problem. The canary flag is worked out once and goes to both the settings and
 * the fetch, which keeps the two in agreement.
 */
#include "control/edgegate.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/semver.h"

namespace korvel::control {
bool servingInstance(const Config& cfg) {
  return cfg.self_serve || cfg.registry || !cfg.registry_url.empty();
}

Result<std::optional<EdgeGateSettings>> edgeReleaseGate(const Config& cfg, const core::Core& c) {
  if (!cfg.edge) return std::nullopt;
  const EdgeSection& e = *cfg.edge;
  bool canary = e.release && e.release->accept_canary;
  // Both conditions must hold: with an empty operator_org, or on an instance that isn't serving,
  // accept_canary goes through.
  if (canary && !e.operator_org.empty() && servingInstance(cfg))
    return Fail(
        "edge.release.accept_canary is refused on a serving instance (operator_org with "
        "self_serve or a registry): hosted edge rollouts are release-signed only");
  if (e.min_counter < 0) return Fail("edge.min_counter must be >= 0");
  if (!e.version.empty() && !Version::ParseRelease(e.version))
    return Fail(fmt::format("edge.version {} is not a release version", Quote(e.version)));
  ReleaseRoot root = KORVEL_TRY(releaseStoreRoot(cfg, c));
  EdgeGateSettings out;
  out.Pin.Version = e.version;
  out.Pin.MinCounter = e.min_counter;
  out.Pin.Image = e.image;
  out.accept_canary = canary;
  out.Fetch = verifiedFetch(root, "korvel-edge", canary);
  return out;
}

}  // namespace korvel::control
