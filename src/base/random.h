// Cryptographically secure random bytes (OpenSSL RAND_bytes) and NewID.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/timefmt.h"

namespace korvel {

Bytes RandomBytes(size_t n);

// "prefix_" + 26 upper-case Crockford base32 characters of 16 bytes: the low
// 48 bits of Unix milliseconds (big-endian) then 10 random bytes, most
// significant bit first, the 26th character being the last 3 bits followed by
// two zero bits. Ids of one prefix sort by their creation millisecond.
std::string NewID(std::string_view prefix);
std::string NewIDAt(std::string_view prefix, Time at);

}  // namespace korvel
