/*
 * Computes one HMAC-SHA256 in a single call, with a MAC handle and context that live only for that
 * call. It has no error result: a failure in any OpenSSL step ends the process, so a caller never
 * holds a wrong digest.
 */
#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

namespace korvel::crypto {

Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                        &EVP_MAC_free);
  if (!mac) std::abort();
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                &EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // EVP_MAC_init reads a null key pointer as "no key given", and an empty span may hold null. An
  // empty key therefore passes this address with length 0.
  static const uint8_t kNone = 0;
  Digest out{};
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &kNone : key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), msg.data(), msg.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size())
    std::abort();  // only a broken OpenSSL fails here
  return out;
}

}  // namespace korvel::crypto
