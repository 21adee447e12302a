// Escrow object names: 1 to 200 of A-Z a-z 0-9 _ . - ("^[A-Za-z0-9_.-]{1,200}$").
// Every store operation that takes a name checks it before touching the
// store. Pure functions.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvel::signer {

bool ValidEscrowName(std::string_view name);
// "escrow: bad name %q" unless the name is valid.
Status CheckEscrowName(std::string_view name);

}  // namespace korvel::signer
