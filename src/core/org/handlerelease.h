// Giving a deleted org's handle back to the instance's directory: the
// hourly job's step for one org once its hold has passed, and the release
// on request. Functions keep no state; safe from any thread.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/ids.h"
#include "core/org/orgabandon.h"

namespace korvel::core {

struct Core;

// The job's step: releases the handle of a deleted org whose hold has
// passed (its handle_release_after, else 90 days after its latest purge).
// A handle the registry or a live delegation still holds stays held with
// no error, for the next pass. True when released; an instance audit
// failure comes beside it.
Answered<bool> ReleaseDueHandle(Core& c, const Context& ctx, const OrgID& org);

// Releases a deleted org's handle now unless its handle_release_after is
// still ahead.
Answered<bool> ReleaseHandle(Core& c, const Context& ctx, const OrgID& org, std::string_view actor);

}  // namespace korvel::core
