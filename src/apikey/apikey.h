// API key tokens: the 80-character text form, how a presented token is
// recognised and matched against its stored SHA-256, which scopes need an
// address allow list, and how a client address is checked against it.
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"

namespace korvel::apikey {

// Every token begins with these four characters; the issuing side uses the
// same value.
inline constexpr std::string_view kPrefix = "kvk_";
inline constexpr size_t kTokenLen = 80;

// The scopes that put a key at the write level, in order.
inline constexpr std::string_view kWriteScopes[] = {"requests:file", "requests:annotate"};

// The 7-character check of `text`: CRC-32 (IEEE) big-endian plus one zero
// byte, in unpadded lower-case base32, first seven characters. The issuer
// appends it to the first 73 characters of a new token.
std::string Check(std::string_view text);

// The key id (positions 4 to 19) when `token` is a well-formed key whose
// check holds; nullopt otherwise, with no reason.
std::optional<std::string> Parse(std::string_view token);

// True iff `stored` is exactly 32 bytes and equals SHA-256 of the token;
// compares all 32 bytes in constant time.
bool Matches(std::string_view token, std::span<const uint8_t> stored);

// True iff keys with these scopes must carry an address allow list: any
// write scope, or "audit:read".
bool NeedsIPs(const std::vector<std::string>& scopes);

// The address as the allow list sees it: an IPv4-mapped IPv6 address
// becomes IPv4. IPAddr holds no zone, so there is none left to drop.
IPAddr Client(IPAddr addr);
// The same from text, where a "%zone" suffix is removed first; text that is
// no address gives the invalid address.
IPAddr Client(std::string_view addr);

// True iff the allow list admits the address: an empty list admits every
// address (an invalid one too); otherwise an invalid address is refused and
// a valid one must lie in a prefix of its own family.
bool Allowed(const std::vector<IPPrefix>& allow, IPAddr addr);

}  // namespace korvel::apikey
