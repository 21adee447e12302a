// The technician, computer-link and home verb set: approving a tech device
// or an over-limit mint, linking a computer's agent key to the person's
// admin key, the home statement and first-visit voucher a person takes to
// another org, the org's tech listing with its people's home orgs, and
// revoking, unblocking and releasing tech devices. Stateless; safe from any
// request task.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "base/context.h"
#include "base/error.h"

namespace korvel::core {
struct Core;
}

namespace korvel::adminapi {

// The set's 8 rows in table order.
std::vector<Verb> techVerbs();

}  // namespace korvel::adminapi
