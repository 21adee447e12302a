// The edge release gate's settings, from the configuration's edge section:
// the pin of the hosted edge release and the fetch of its releases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "control/config.h"
#include "control/releaseroot.h"
#include "core/core.h"

namespace korvel::control {

struct EdgeGateSettings {
  struct {
    std::string Version;
    int64_t MinCounter = 0;
    std::string Image;
  } Pin;
  bool accept_canary = false;
  VerifiedFetch Fetch;  // "korvel-edge" releases from the release root
};

// None without edge. Refusals in order: "edge.release.accept_canary is
// refused on a serving instance (operator_org with self_serve or a
// registry): hosted edge rollouts are release-signed only", "edge.min_counter
// must be >= 0", "edge.version %q is not a release version", then the
// release root's refusal unchanged.
Result<std::optional<EdgeGateSettings>> edgeReleaseGate(const Config& cfg, const core::Core& c);

// Whether this instance serves orgs beyond its own: self_serve, registry or
// registry_url configured.
bool servingInstance(const Config& cfg);

}  // namespace korvel::control
