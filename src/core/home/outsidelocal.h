// This org's own approval of an outside person's device while the person's
// home org (held on this instance) can't answer, and its retirement or
// revocation once the home answers again. Safe from any thread; each call
// runs its own transaction of the org.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/ports/home_federation.h"

namespace korvel::core {

// The device's effective status from the home question's status, its
// answer time (zero: none) and its error, keeping the local rows in step.
// Never fails: trouble is logged and the given status returned.
std::string outsideLocal(Core& c, const Context& ctx, std::string status, Time answered,
                         const HomeAsk& ask, const std::optional<Error>& err);

}  // namespace korvel::core
