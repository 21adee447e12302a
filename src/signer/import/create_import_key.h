// The operator's import keys: one X25519 key per import run of a
// predecessor org, whose private half stays sealed in the signer and to
// whose public half the predecessor export seals the org's CA key.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "signer/import/records.h"
#include "signer/service.h"

namespace korvel::signer {

// The label under which the data sealer holds an import key's private half.
std::string ImportKeySealLabel(std::string_view ref);

// A fresh open import key for the handle; any open key of the handle is
// superseded by it.
Result<ImportKeyResp> CreateImportKey(Service& s, const Context& ctx, const ImportKeyReq& req);

}  // namespace korvel::signer
