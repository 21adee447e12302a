// Recording a predecessor org's machine certificates as issued, each after
// it is checked against the org's CAs and the device it belongs to. Nothing
// is signed: the certificates are recorded as they are.
#pragma once

#include <boost/describe.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "signer/import/records.h"
#include "signer/service.h"

namespace korvel::signer {

// All of the batch or, after a database error, none of it.
Result<ImportCertsResp> ImportCerts(Service& s, const Context& ctx, const ImportCertsReq& req);

}  // namespace korvel::signer
