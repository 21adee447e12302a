/*
 * Makes and parses key references, decides which classes need escrow, and wipes key bytes.
 */
#include "signer/custody/key.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/random.h"
#include "crypto/secret.h"

namespace korvel::signer {

// An unknown class counts as escrowed too.
bool Escrowed(std::string_view key_class) { return key_class != kClassDNSAuth; }

KeyRef NewRef(std::string_view key_class) {
  return fmt::format("sk_{}_{}", key_class, HexEncode(RandomBytes(12)));
}

std::string RefClass(std::string_view ref) {
  // ^sk_([a-z-]+)_[0-9a-f]{24}$ without a regex engine: the class is what
  // lies between "sk_" and the last "_".
  if (!ref.starts_with("sk_") || ref.size() < 3 + 1 + 1 + 24) return {};
  // For "sk_ca_" plus 24 digits the size is 30: the underscore is at index 5 and the class is the
  // 2 characters from index 3.
  std::string_view hex = ref.substr(ref.size() - 24);
  if (ref[ref.size() - 25] != '_') return {};
  if (!IsLowerHex(hex)) return {};
  std::string_view cls = ref.substr(3, ref.size() - 3 - 25);
  if (cls.empty()) return {};
  for (char c : cls)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return {};
  return std::string(cls);
}

void zero(std::span<uint8_t> bytes) { crypto::Cleanse(bytes); }

}  // namespace korvel::signer
