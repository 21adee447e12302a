// An org's lifecycle status as the machine-facing operations read it
// (enrolment, check-in, the watch and discovery), inside the caller's org
// transaction. A Tx is its runner's thread's.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// The status of the transaction's org; "" when it has no row.
Result<std::string> OrgLifecycle(const Context& ctx, store::Tx& tx);

}  // namespace korvel::core
