/*
 * Checks the mirror section against the registry and its own keys, then copies it unchanged into
 * the settings.
 */
#include "control/mirror.h"

#include "control/dirorcloud.h"
#include "core/config/registry_config.h"

namespace korvel::control {

Result<std::optional<MirrorSettings>> registryMirror(const Config& cfg, const core::Core& c) {
  // A missing section is a success with no value, not a refusal.
  if (!cfg.registry_mirror) return std::nullopt;
  if (!c.Registry->Configured())
    return Fail("registry_mirror: this instance has no registry (registry or registry_url)");
  const StoreSection& s = *cfg.registry_mirror;
  KORVEL_TRY(
      dirOrCloud("registry_mirror", "dir", "container_url", s.dir, s.container_url, s.client_id));
  return MirrorSettings{.sink = s};
}

}  // namespace korvel::control
