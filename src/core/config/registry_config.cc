/*
 * Builds the record for an instance in no registry; every call allocates its own, so none is
 * shared.
 */
#include "core/config/registry_config.h"

#include "core/core.h"
#include "core/service/errors.h"

namespace korvel::core {

Status NoRegistryConfig::Configured() const { return Fail(kErrNoRegistry); }

std::shared_ptr<RegistryConfig> NoRegistry() { return std::make_shared<NoRegistryConfig>(); }

}  // namespace korvel::core
