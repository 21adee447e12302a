// The import operations' entries in the signer's operation tables.
#pragma once

#include "signer/rpc/ops.h"
#include "signer/service.h"

namespace korvel::signer {

// ImportCA and ImportCerts on the control table, CreateImportKey on the
// operator table; each replaces an entry of the same name.
void AddImportOps(Service& s, OpTable& control, OpTable& oper);

}  // namespace korvel::signer
