// The org checks of a DNS-delegation trigger: the org id behind a handle,
// and whether the org's deletion allows the trigger. Each call reads the
// database (and on the allocator instance the registry) afresh.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "signer/service.h"

namespace korvel::signer {

// The days between an org's deletion request and the removal of its zone.
inline constexpr auto kDelegationRemoveWait = std::chrono::days(14);

// The org id the handle names: the verified registry's on the allocator
// instance; elsewhere the one org id of the stored org statements (a remove
// is refused there at once).
Result<std::string> delegationOrg(const Service& s, const Context& ctx, std::string_view handle,
                                  std::string_view op);

// No upsert for an org being deleted; a remove only for one whose deletion
// the signer holds and whose waiting time has run (request time plus 14
// days, that instant included).
Status delegationRetireCheck(const Service& s, const Context& ctx, std::string_view handle,
                             std::string_view op);

}  // namespace korvel::signer
