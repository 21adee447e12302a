// What the org lifecycle below the people library asks of it about outside
// people: sweeping the org's people's tech devices out of the other orgs
// that hold them as outside tech devices when the org starts its deletion.
// (A change of outside_local_approval is followed by org set, above both:
// core/orgops/org_set.h.) Core
// holds one, never null; InitAccess (core/access) installs the built one
// at start-up, before any task starts. Every method may be called from any
// task at the same time.
//
// The default refuses every call, before anything is written, with
// "core: <name> isn't built in this build".
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace korvel::core::ports {

class OutsidePeople {
 public:
  virtual ~OutsidePeople() = default;

  // Sweeps the org's people's tech devices out of the other orgs that hold
  // them as outside tech devices (by the actor); the joined failures.
  virtual Status SweepHomeTech(const Context& ctx, std::string_view org_id,
                               std::string_view actor) const;
};

// The default: nothing of the people library built. One shared instance.
std::shared_ptr<const OutsidePeople> NoOutsidePeople();

}  // namespace korvel::core::ports
