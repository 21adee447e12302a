// The org and posture verbs: making, showing, configuring, switching off,
// deleting and moving an org (rows 0 to 16 of the built-in table), and the
// org view every org verb answers for its caller.
#pragma once

#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "base/context.h"
#include "base/error.h"
#include "core/org/orgs.h"

namespace korvel::adminapi {

class Server;

std::vector<Verb> orgVerbs();

// The org's view as the caller may see it: without v4_approval for a caller
// who is neither the operator nor of rank admin or more.
Result<core::OrgInfo> orgFor(Server& s, const Context& ctx, const OrgID& org, const Principal& p);

}  // namespace korvel::adminapi
