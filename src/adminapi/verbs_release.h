// The release verbs: an org's Admins hold a failed version back on one
// ring, lift it, drop a frozen per-ring override and read the census and
// the rings; the instance operator halts a version for every org, lifts a
// halt and mirrors the signed rings and ladder documents now. Offers, the
// census and the ladder are the release placement's (Core slots); the rings
// sync is the job runner's. Rows are built once and only read afterwards.
#pragma once

#include <string>
#include <vector>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "core/fleet/releases.h"

namespace korvel::adminapi {

// The rows of the release verbs, in row order.
std::vector<Verb> releaseVerbs();

// A release verb's checked arguments; the version without its leading "v",
// the ring with "default" read as "main".
using ReleaseArgs = core::ReleaseTarget;

// "component", then "version", then (with_ring) "ring", each refused in
// that order; with_version false skips the version (override drop).
Result<ReleaseArgs> releaseArgs(const adminclient::Args& a, bool with_ring,
                                bool with_version = true);

}  // namespace korvel::adminapi
