// Handling of secret bytes: clearing them so that a freed buffer keeps no
// key, and comparing them in time that does not depend on where they
// differ. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korvel::crypto {

// Overwrites the bytes with zeros in a way the compiler does not remove.
void Cleanse(std::span<uint8_t> bytes);
void Cleanse(std::string& text);

// True iff a and b have the same length and bytes; the time taken depends
// only on the length.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace korvel::crypto
