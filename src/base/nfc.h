// Unicode normalisation form C, for texts compared or hashed as a person
// typed them (two spellings of one letter are one text).
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// s in NFC; s unchanged when it isn't valid UTF-8 or ICU can't normalise.
std::string NFC(std::string_view s);

}  // namespace korvel
