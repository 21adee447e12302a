// Byte encodings. Base64url is the strict unpadded form every signed byte
// value travels in: decoding refuses "=", characters outside the URL-safe
// alphabet and non-zero leftover bits, and skips CR and LF. Also padded
// standard base64, RFC 4648 base32 (upper/lower), Crockford base32 and
// lower-case hex. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string B64UrlEncode(std::span<const uint8_t> b);
inline std::string B64UrlEncode(std::string_view s) { return B64UrlEncode(AsBytes(s)); }
// nullopt on any refusal described above.
std::optional<Bytes> B64UrlDecode(std::string_view s);

std::string StdB64Encode(std::span<const uint8_t> b);     // padded, standard alphabet
std::optional<Bytes> StdB64Decode(std::string_view s);    // padded, strict
std::string StdB64RawEncode(std::span<const uint8_t> b);  // unpadded standard alphabet
std::optional<Bytes> StdB64RawDecode(std::string_view s);
std::optional<Bytes> B64UrlPaddedDecode(std::string_view s);  // padded URL alphabet

std::string Base32Encode(std::span<const uint8_t> b, bool pad = false);  // A-Z2-7
std::string Base32EncodeLower(std::span<const uint8_t> b, bool pad = false);
std::optional<Bytes> Base32Decode(std::string_view s);  // upper case, padding optional

// Crockford base32 alphabet 0-9A-Z without I L O U.
std::string CrockfordEncode(std::span<const uint8_t> b);
std::optional<Bytes> CrockfordDecode(std::string_view s);  // accepts lower case

std::string HexEncode(std::span<const uint8_t> b);  // lower case
inline std::string HexEncode(std::string_view s) { return HexEncode(AsBytes(s)); }
std::optional<Bytes> HexDecode(std::string_view s);  // either case, even length
// Whether every byte of s is a lower-case hex digit (0-9, a-f): the form
// of the hashes and ids the system writes. True for the empty text.
bool IsLowerHex(std::string_view s);
// Whether s is exactly n lower-case hex digits.
inline bool IsLowerHex(std::string_view s, size_t n) { return s.size() == n && IsLowerHex(s); }

}  // namespace korvel
