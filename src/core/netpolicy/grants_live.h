// The count of an org's live grants (active, not yet past not_after); the
// admin API asks it to tell whether the org needs federation lighthouses.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::core {

struct Core;

// In an org transaction of its own, as of the service clock.
Result<int64_t> LiveGrants(Core& c, const Context& ctx, const OrgID& org);

}  // namespace korvel::core
