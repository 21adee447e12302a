/*
 * Runs the two halves of HKDF through OpenSSL's EVP_KDF. The two public functions check the output
 * size and then share Step, which differs between them only in its mode and in whether the second
 * input goes in as salt or as info. Each call has its own context; only the fetched algorithm is
 * shared.
 */
#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

#include "crypto/evp.h"

namespace korvel::crypto {
namespace {

using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX_free>>;

// The fetch runs once, on first use, and the handle is kept for the life of the process. A failed
// fetch is kept too: Step then sees null and fails on each call.
EVP_KDF* HkdfAlgorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// One step: extract (key = ikm, salt) or expand (key = prk, info).
Status Step(int mode, std::span<const uint8_t> key, std::span<const uint8_t> salt_or_info,
            std::span<uint8_t> out) {
  EVP_KDF* kdf = HkdfAlgorithm();
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf) : nullptr);
  if (!ctx) return Fail(OpenSSLReason("crypto: HKDF is not available"));
  char digest[] = "SHA256";
  const bool extract = mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  // The array holds pointers, not copies: digest, mode and the caller's spans must stay alive
  // until EVP_KDF_derive returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(extract ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
                                        const_cast<uint8_t*>(salt_or_info.data()),
                                        salt_or_info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return Fail(OpenSSLReason("crypto: HKDF failed"));
  return Ok();
}

}  // namespace

Status HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                   std::span<uint8_t> prk) {
  // Extract yields one whole hash, so a buffer of another size is refused before OpenSSL sees it.
  if (prk.size() != kHkdfHashSize) return Fail("crypto: an HKDF-SHA256 PRK is 32 bytes");
  static const uint8_t kZeros[kHkdfHashSize] = {};
  return Step(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm,
              salt.empty() ? std::span<const uint8_t>(kZeros) : salt, prk);
}

Status HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                  std::span<uint8_t> out) {
  // The block counter T(i) is a single byte, so the limit is 255 * 32 = 8160 bytes.
  if (out.size() > 255 * kHkdfHashSize) return Fail("crypto: HKDF output too long");
  return Step(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, info, out);
}

}  // namespace korvel::crypto
