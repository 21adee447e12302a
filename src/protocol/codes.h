// Human codes: the 12-character codes people read, type and dictate (join,
// invite, add-device and placement codes). Shown in three groups of four;
// any typed form is brought back to one canonical text; only its SHA-256 is
// stored. Pure functions (GenerateCode reads the system's random source);
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sha256.h"

namespace korvel::protocol {

// The digits and upper-case letters without I, L, O and U.
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

inline const Error kErrMalformedCode = NewError("protocol: malformed join code");

// A fresh code in its shown form "XXXX-XXXX-XXXX" (60 random bits).
std::string GenerateCode();
// The canonical 12 characters: case folded, blanks and hyphens dropped, I and
// L read as 1, O as 0. kErrMalformedCode for anything else.
Result<std::string> NormalizeCode(std::string_view text);
// SHA-256 of the canonical code; NormalizeCode's error unchanged.
Result<Digest> HashCode(std::string_view text);

}  // namespace korvel::protocol
