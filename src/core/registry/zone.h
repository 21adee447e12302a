// The org's DNS zone row: its name (the org's handle, a dot and the DNS
// settings' zone suffix) and its delegation state. Free functions over
// Core; no state of their own.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/core.h"

namespace korvel::core {

// Creates the org's zones row with its zone name and delegation_state, or
// sets an existing row's delegation_state (its name stays); the zone name.
// Without a zone suffix in the DNS settings nothing is written and the
// answer is "core: the DNS settings give no zone suffix": the suffix is the
// deployment's, and none is built in.
Result<std::string> EnsureZone(Core& c, const Context& ctx, const OrgID& org_id,
                               std::string_view delegation_state);

}  // namespace korvel::core
