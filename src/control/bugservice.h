// The admin server's bug verbs over the core's bug operations.
// Holds only the Core pointer: safe from any request thread.
#pragma once

#include <memory>

#include "adminapi/bugs.h"

namespace korvel::core {
struct Core;
}

namespace korvel::control {

std::shared_ptr<adminapi::BugService> NewBugService(core::Core& c);

}  // namespace korvel::control
