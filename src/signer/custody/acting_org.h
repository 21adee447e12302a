// The acting org of a signer request, carried in its context so that a
// backend's key lookups run in that org's scope.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace korvel::signer {

// A child context carrying org as the acting org; empty means the instance.
Context WithOrg(const Context& ctx, std::string_view org);
// The acting org, or empty when the context carries none.
std::string ActingOrg(const Context& ctx);

}  // namespace korvel::signer
