// Text forms of the org lifecycle's names. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace korvel::core {

// The text in Unicode normalisation form C; invalid UTF-8 is returned as
// it came, for the name rules to refuse.
std::string NFC(std::string_view s);

}  // namespace korvel::core
