// Share-set ids: the short name printed on every share of one key, which
// the client and control both derive from the public key, so a typed id
// can be checked against the key it claims. Pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ceremony/key_kind.h"

namespace korvel::ceremony {

// The first 4 bytes of SHA-256("korvel/1/share-set\n" kind "\n" public_key)
// as upper-case hex with a hyphen after the fourth digit ("1A2B-3C4D").
std::string SetID(KeyKind kind, std::span<const uint8_t> public_key);

}  // namespace korvel::ceremony
