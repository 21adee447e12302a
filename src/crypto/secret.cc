#include "crypto/secret.h"

#include <openssl/crypto.h>

namespace korvel::crypto {

void Cleanse(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void Cleanse(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvel::crypto
