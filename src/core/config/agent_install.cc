/*
 * Makes a separate, empty AgentInstall on each call, so callers share no cache.
 */
#include "core/config/agent_install.h"

#include "core/core.h"

namespace korvel::core {

std::shared_ptr<AgentInstall> NoAgentInstall() { return std::make_shared<AgentInstall>(); }

}  // namespace korvel::core
