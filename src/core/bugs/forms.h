// The text forms the operator's bug verbs check and the watch status
// shapes by: report ids, fixed versions and lower-case codes. Pure.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvel::core {

// bug_ and 26 characters of 0-9 and A-Z.
bool IsBugID(std::string_view s);
// x.y.z (each 1 to 6 digits), optionally one "-" or "+" suffix of 1 to 40
// characters of 0-9, A-Z, a-z, "." and "-".
bool IsBugVersion(std::string_view s);
// A lower-case letter, then at most max_tail of a-z, 0-9 and "_".
bool IsBugCode(std::string_view s, size_t max_tail);

}  // namespace korvel::core
