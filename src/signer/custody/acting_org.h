// The acting org of a signer request, carried in its context so that a
// backend's key lookups run in that org's scope.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::signer {

// A child context carrying org as the acting org; none means the instance.
Context WithOrg(const Context& ctx, std::optional<OrgID> org);
// The acting org, or none when the context carries none.
std::optional<OrgID> ActingOrg(const Context& ctx);

// The key scope an escrow object or an import bundle names: none for no
// org (the instance), the org for an org id, and the store's refusal of any
// other text (store::kErrNoOrg), as the store would refuse it in that scope.
Result<std::optional<OrgID>> ScopeOrg(const NamedOrg& org);

}  // namespace korvel::signer
