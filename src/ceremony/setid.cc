/*
 * Names a key by hashing its kind and public bytes, so the same bytes under another kind hash
 * differently; 4 digest bytes give the 8 hex digits.
 */
#include "ceremony/setid.h"

#include <cctype>

#include "base/encoding.h"
#include "base/sha256.h"

namespace korvel::ceremony {

std::string SetID(KeyKind kind, std::span<const uint8_t> public_key) {
  Sha256Hasher h;
  h.Update("korvel/1/share-set\n");
  h.Update(Text(kind));
  h.Update("\n");
  h.Update(public_key);
  Digest d = h.Finish();
  std::string hex = HexEncode(std::span<const uint8_t>(d.data(), 4));
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return hex.substr(0, 4) + "-" + hex.substr(4);
}

}  // namespace korvel::ceremony
