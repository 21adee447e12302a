// The predecessor guard: actions an org still bridged to the predecessor
// system can't take. Reads one row; safe from any thread.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// Refuses the action when the transaction's org is a predecessor import in
// a state that forbids it.
Status V0Guard(const Context& ctx, store::Tx& tx, std::string_view action);
// V0Guard in an org transaction of its own.
Status V0GuardOrg(Core& c, const Context& ctx, const OrgID& org, std::string_view action);

}  // namespace korvel::core
