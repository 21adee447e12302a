// The display-name rule: whether a text may be shown to people as an org's
// or a person's name beside verified identities. Pure functions over tables
// built once; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::protocol {

// "trust: display_name refused"; every refusal wraps it with the reason.
extern const Error kErrDisplayNameRefused;

// Accepts a display name or refuses it with the reason. allowProduct lets the
// product's own name through (the registry sets it for handles that begin with
// the product word); the short zone domain is refused regardless.
Status ValidDisplayName(std::string_view name, bool allowProduct);

// The folded form used to find a claimed product name: NFKC, simple lower
// case, look-alike letters folded, only letters and decimal digits kept.
std::string Skeleton(std::string_view text);

// Decodes strict UTF-8 (no surrogates, overlong forms or values past
// U+10FFFF) into code points; false on any invalid byte.
bool DecodeUtf8(std::string_view text, std::u32string* out);

// The text with every character put through simple Unicode lower-casing.
std::string SimpleLower(std::string_view text);

}  // namespace korvel::protocol
