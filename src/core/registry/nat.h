// Nat-allocation statements: the instance switch that lets them be sent,
// and the record of a submitted one in the org's tables. Free functions;
// no state of their own.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/core.h"
#include "registry/statement.h"

namespace korvel::core {

// Ok when the registry settings exist with NATAllocations on; else the
// refusal "... until agent and mobile ship a registry fold that knows them
// ...", matching kErrRefused and kErrNATAllocationsOff.
Status natAllocationsOn(const Core& c);

// Records the prefix of a submitted nat-allocation statement (payload
// decoded strictly) in nat_allocations with the statement's hash, and as
// the org's "nat64-reserved" prefix, in the org transaction tx.
Status recordSubmittedNATPrefix(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                                const registry::Parsed& statement);

}  // namespace korvel::core
