// The signer's two operation tables, bound to one Service: the control
// table (32 operations, served to control) and the operator table (3,
// served only on the operator socket). Each call builds a fresh table.
#pragma once

#include "signer/rpc/ops.h"
#include "signer/service.h"

namespace korvel::signer {

OpTable ControlOps(Service& s);
OpTable OperatorOps(Service& s);

}  // namespace korvel::signer
