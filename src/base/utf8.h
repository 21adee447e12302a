// Cutting text without leaving half a character behind.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// s cut to at most n bytes at the end of its last whole UTF-8 character (a
// stray invalid byte counts as one character), so that a cut of valid
// UTF-8 stays valid.
std::string CutUTF8(std::string_view s, size_t n);

}  // namespace korvel
