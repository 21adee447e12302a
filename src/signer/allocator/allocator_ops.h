// The table entries of the registry allocator.
#pragma once

#include "signer/rpc/ops.h"
#include "signer/service.h"

namespace korvel::signer {

// Puts AllocatorCosign and AllocatorAppend into control, replacing entries
// of the same names. s must outlive the table.
void AddAllocatorOps(Service& s, OpTable& control);

}  // namespace korvel::signer
