// The registry mirror's settings, from the configuration's registry_mirror
// section: where the mirror publisher writes the registry's entries.
#pragma once

#include <optional>

#include "base/error.h"
#include "control/config.h"
#include "core/core.h"

namespace korvel::control {

// The mirror publisher's sink: a directory, or a blob container with the
// managed identity's client id. Its input is Core's registry input.
struct MirrorSettings {
  StoreSection sink;
};

// None without the section. Refusals in order: "registry_mirror: this
// instance has no registry (registry or registry_url)" when Core has no
// registry client (before any key of the section is read), "registry_mirror:
// name one of dir or container_url", "registry_mirror: client_id is for
// container_url".
Result<std::optional<MirrorSettings>> registryMirror(const Config& cfg, const core::Core& c);

}  // namespace korvel::control
