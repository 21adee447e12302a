// An org's lifecycle status as the machine-facing operations read it
// (enrolment, check-in, the watch and discovery), inside the caller's org
// transaction. A Tx is its runner's thread's.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/org_status.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// The status of the transaction's org; none when it has no row.
Result<std::optional<OrgStatus>> OrgLifecycle(const Context& ctx, store::Tx& tx);

}  // namespace korvel::core
