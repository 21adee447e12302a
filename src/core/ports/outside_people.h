// What the org lifecycle below the people library asks of it about outside
// people: following a change of the org's outside_local_approval setting,
// and sweeping the org's people's tech devices out of the other orgs that
// hold them as outside tech devices when the org starts its deletion. Core
// holds one, never null; InitAccess (core/access) installs the built one
// at start-up, before any task starts. Every method may be called from any
// task at the same time; a store::Tx passed in is the caller's thread's.
//
// The default refuses every call, before anything is written, with
// "core: <name> isn't built in this build".
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core::ports {

class OutsidePeople {
 public:
  virtual ~OutsidePeople() = default;

  // Follows a change of outside_local_approval (old and new display
  // texts, actor) inside the setting's org transaction.
  virtual Status OutsideLocalSwitched(const Context& ctx, store::Tx& tx, std::string_view org_id,
                                      std::string_view from, std::string_view to,
                                      std::string_view actor) const;
  // Sweeps the org's people's tech devices out of the other orgs that hold
  // them as outside tech devices (by the actor); the joined failures.
  virtual Status SweepHomeTech(const Context& ctx, std::string_view org_id,
                               std::string_view actor) const;
};

// The default: nothing of the people library built. One shared instance.
std::shared_ptr<const OutsidePeople> NoOutsidePeople();

}  // namespace korvel::core::ports
