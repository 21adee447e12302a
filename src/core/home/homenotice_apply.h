// The receiving end of a home org's notices: what a verified notice from a
// person's home changes here (the key's sessions, its live tech tunnels, a
// local approval), and the removal of a visiting person whom their home
// reports gone. The federation side verifies the notice and builds the ask
// (HomePerson); these run on its task in short transactions. Safe from any
// thread. Each can run again for the same notice without harm.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/home_status.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/ports/home_federation.h"

namespace korvel::core {

// Acts on the key's new standing at home (status as the home now says,
// iat the notice's issue time): under source "db" a notice about an account
// that isn't a visiting one does nothing; otherwise the local approval step
// runs, then, unless the status is "approved", an admin key's open sessions
// of the person valid for this org are revoked, or a tech device's live
// tunnels here are cut (cause "notice") unless this org approved the device
// itself and the home alone doesn't decide.
Status ApplyHomeNotice(Core& c, const Context& ctx, HomeStatus status, Time iat,
                       const HomeAsk& ask);

// Removes a visiting account whose home reports the person gone at iat: an
// account made after iat, or already removed, is left; with memberships here
// RemovePerson runs by "system:home:<home>" (not found passes, an Owner's
// refusal is returned); the account is then marked removed with its
// passkeys, identities and sessions gone, and, when it had no membership,
// one instance line "user.remove" is written. Any other ask: nothing.
Status HomeGone(Core& c, const Context& ctx, Time iat, const HomeAsk& ask);

}  // namespace korvel::core
