/*
 * Recognises a presented API key and decides which client addresses may use it. Parse looks only
 * at the token's form and check characters and yields the key id; Matches compares the whole
 * token's hash with a stored one. The check is a plain CRC that needs no secret, so passing Parse
 * shows only that a token is well formed, and Matches must still follow.
 */
#include "apikey/apikey.h"

#include <array>
#include <cstdint>

#include "base/encoding.h"
#include "base/sha256.h"
#include "crypto/secret.h"

namespace korvel::apikey {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr size_t kIdLen = 16;
// 4 of prefix, 16 of id, 1 underscore and 52 of secret make 73; with the 7 check characters that
// is 80.
constexpr size_t kCheckedLen = 73;  // everything before the check
constexpr size_t kCheckLen = 7;

const std::array<uint32_t, 256>& CrcTable() {
  // Built on first use. C++ makes the initialisation of a local static run once even when threads
  // race.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

uint32_t Crc32(std::string_view s) {
  const auto& t = CrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : s) c = t[(c ^ ch) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool InAlphabet(char c) { return c == '_' || kAlphabet.find(c) != std::string_view::npos; }

}  // namespace

std::string Check(std::string_view text) {
  const uint32_t crc = Crc32(text);
  // Five bytes are 40 bits, exactly eight base32 characters. The 32 CRC bits end within the
  // seventh, so the eighth is constant and is cut off.
  const uint8_t buf[5] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc),
                          0};
  return Base32EncodeLower(buf, false).substr(0, kCheckLen);
}

std::optional<std::string> Parse(std::string_view token) {
  // The length is tested first, which makes the fixed positions below valid.
  if (token.size() != kTokenLen || !token.starts_with(kPrefix)) return std::nullopt;
  if (token[kPrefix.size() + kIdLen] != '_') return std::nullopt;
  // Underscores pass here, so id and secret may contain them; only position 20 must be one.
  for (size_t i = kPrefix.size(); i < kCheckedLen; ++i)
    if (!InAlphabet(token[i])) return std::nullopt;
  const std::string want = Check(token.substr(0, kCheckedLen));
  if (!crypto::ConstantTimeEqual(AsBytes(want), AsBytes(token.substr(kCheckedLen, kCheckLen))))
    return std::nullopt;
  return std::string(token.substr(kPrefix.size(), kIdLen));
}

bool Matches(std::string_view token, std::span<const uint8_t> stored) {
  if (stored.size() != 32) return false;
  const Digest d = Sha256(token);
  return crypto::ConstantTimeEqual(d, stored);
}

bool NeedsIPs(const std::vector<std::string>& scopes) {
  for (const std::string& s : scopes) {
    if (s == "audit:read") return true;
    for (std::string_view w : kWriteScopes)
      if (s == w) return true;
  }
  return false;
}

IPAddr Client(IPAddr addr) { return addr.Unmap(); }

IPAddr Client(std::string_view addr) {
  if (size_t pct = addr.find('%'); pct != std::string_view::npos) addr = addr.substr(0, pct);
  auto parsed = IPAddr::Parse(addr);
  return parsed ? Client(*parsed) : IPAddr();
}

bool Allowed(const std::vector<IPPrefix>& allow, IPAddr addr) {
  if (allow.empty()) return true;
  if (!addr.valid()) return false;
  // Unmapped here again, so callers may pass an address that hasn't been through Client.
  const IPAddr c = Client(addr);
  for (const IPPrefix& p : allow)
    if (p.Contains(c)) return true;
  return false;
}

}  // namespace korvel::apikey
