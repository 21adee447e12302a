// The table entry of DNS-delegation triggers.
#pragma once

#include "signer/rpc/ops.h"
#include "signer/service.h"

namespace korvel::signer {

// Puts SignDelegation into control, replacing an entry of the same name. s
// must outlive the table.
void AddDNSOps(Service& s, OpTable& control);

}  // namespace korvel::signer
