// The registry server and the mirror publisher built from the control
// configuration: the registry section's server over the instance's store
// and signer, and the registry_mirror section's publisher over a directory
// or a blob container, fed with Core's registry input.
#pragma once

#include <memory>

#include "base/error.h"
#include "control/config.h"
#include "control/mirror.h"
#include "core/core.h"
#include "registry/mirror/mirror.h"
#include "registry/server/server.h"

namespace korvel::control {

// The server of cfg.registry (which must be set): a root_pub that isn't a
// base64url Ed25519 key stops start-up; an empty zone_domain is the
// built-in org-zone domain.
Result<std::unique_ptr<registry::server::Server>> registryServer(const Config& cfg,
                                                                 const core::Core& c);

// The publisher of the mirror settings; c must outlive it.
Result<std::shared_ptr<registry::mirror::Publisher>> mirrorPublisher(const MirrorSettings& m,
                                                                     core::Core& c);

}  // namespace korvel::control
