// Suspending an org: its status becomes "suspended" whatever it was, and
// no certificate is issued while it stays so. Nothing here resumes an org.
// One transaction; safe from any thread.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::core {

struct Core;

// In one org transaction: sets the org's status to "suspended" and audits
// "org.suspend" (subject the org, no detail). No generation is bumped.
Status SuspendOrg(Core& c, const Context& ctx, const OrgID& org, std::string_view actor);

}  // namespace korvel::core
