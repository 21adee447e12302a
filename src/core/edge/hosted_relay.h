// The org's hosted_relay switch: whether the placement reconciler keeps
// hosted relays for the org. Setting it places or removes nothing at once;
// the reconciler acts on it at its next run.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::core {

struct Core;

// Stores the org's hosted_relay setting and audits "edge.relay" by the actor.
Status SetHostedRelay(Core& c, const Context& ctx, const OrgID& org_id, bool hosted,
                      std::string_view actor);

}  // namespace korvel::core
