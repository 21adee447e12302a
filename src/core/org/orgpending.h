// A pending org (waiting for its first Owner): its activation once the
// signer has bound a first Owner credential, and the sweep that settles
// one org: activated, abandoned once the first-Owner window has passed
// with no Owner, or left alone. Functions keep no state; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/org/orgabandon.h"

namespace korvel::core {

struct Core;

// Makes the org active when it is pending and a first Owner credential
// exists, auditing "org.activate" by the actor; true when it did. Under
// the "owner-bind:" lock, so it happens once however many callers race.
Result<bool> activateFirstOwner(Core& c, const Context& ctx, const OrgID& org,
                                std::string_view actor);

// Settles one org: "activated", "abandoned" or "" (nothing to do, or not
// yet). An abandon whose commit went through answers "abandoned" even when
// a step after it failed, with that failure.
Answered<std::string> SweepPending(Core& c, const Context& ctx, const OrgID& org);

}  // namespace korvel::core
