// The org deletion freeze: from the moment an org's deletion is requested
// until it is cancelled, no key of that org signs anything. Every signature
// with an org's key passes refuseRetired first, at the moment of signing.
#pragma once

#include <optional>

#include "base/ids.h"
#include "signer/service.h"

namespace korvel::signer {

// Ok for none (an instance key is never frozen) without reading anything,
// and for an org with no deletion record or a cancelled one. "signer: org
// retire refused: <org> is being deleted: its keys sign nothing"
// (kErrOrgRetireRefused) while its deletion is requested or its keys are
// destroyed. A read failure (the store's no such org included) is returned
// as it is.
Status refuseRetired(const Service& s, const Context& ctx, const std::optional<OrgID>& org);

}  // namespace korvel::signer
