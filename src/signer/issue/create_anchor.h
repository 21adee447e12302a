// CreateAnchor: an org's one anchor key, the key its trust documents are
// signed under.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "signer/custody/key.h"
#include "signer/issue/records.h"
#include "signer/service.h"

namespace korvel::signer {

// The custody gate and the deletion freeze first; "signer: the org already
// has an anchor key" when it has one (no key is made); else a new "anchor"
// key and one "CreateAnchor" audit row naming its kid.
Result<KeyResp> CreateAnchor(const Service& s, const Context& ctx, const CreateAnchorReq& req);

}  // namespace korvel::signer
