#include "crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "crypto/evp.h"

namespace korvel::crypto {
namespace {

// A message's nonce, and the tag an open checks, set in one call to the
// cipher's context: the AEAD's fixed-IV parameter with the length -1 sets
// the whole IV, and the key schedule stays as New made it. (A
// re-initialisation with only the nonce, EVP_*Init_ex, asks the context
// for its sizes each time, and the tag's ctrl is one more call: together
// a tenth or so of a 1,300-byte message's seal.)
bool SetNonce(EVP_CIPHER_CTX* c, std::span<const uint8_t, AesGcm::kNonceSize> nonce, uint8_t* tag) {
  OSSL_PARAM params[3] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                            const_cast<uint8_t*>(nonce.data()),
                                                            static_cast<size_t>(-1)),
                          OSSL_PARAM_END, OSSL_PARAM_END};
  if (tag != nullptr)
    params[1] =
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, AesGcm::kTagSize);
  return EVP_CIPHER_CTX_set_params(c, params) == 1;
}

}  // namespace

const Error kErrAeadOpen = NewError("aead: open failed");

void AesGcm::CtxFree::operator()(evp_cipher_ctx_st* c) const { EVP_CIPHER_CTX_free(c); }

Result<AesGcm> AesGcm::New(std::span<const uint8_t> key) {
  if (key.size() != kKeySize) return Fail("aead: an AES-256 key is 32 bytes");
  CtxPtr seal(EVP_CIPHER_CTX_new()), open(EVP_CIPHER_CTX_new());
  // The key schedule is made here once; each message then sets only its nonce.
  // The IV's length is the default, 12 bytes, which SetNonce relies on.
  if (!seal || !open ||
      EVP_EncryptInit_ex(seal.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(open.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_get_iv_length(seal.get()) != static_cast<int>(kNonceSize))
    return Fail(OpenSSLReason("aead: AES-256-GCM is not available"));
  return AesGcm(std::move(seal), std::move(open));
}

AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

Status AesGcm::Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
                    std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  if (out.size() < plaintext.size() + kTagSize) return Fail("aead: output too small");
  EVP_CIPHER_CTX* c = seal_.get();
  int len = 0, fin = 0;
  OSSL_PARAM tag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                         out.data() + plaintext.size(), kTagSize),
                       OSSL_PARAM_END};
  if (!SetNonce(c, nonce, nullptr) ||
      (!aad.empty() &&
       EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out.data() + len, &fin) != 1 || EVP_CIPHER_CTX_get_params(c, tag) != 1)
    return Fail(OpenSSLReason("aead: AES-GCM seal failed"));
  return Ok();
}

Status AesGcm::Open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
                    std::span<const uint8_t> ciphertext, std::span<uint8_t> out) {
  if (ciphertext.size() < kTagSize)
    return Fail(Error::Wrap(kErrAeadOpen, "the ciphertext is shorter than its tag"));
  const size_t n = ciphertext.size() - kTagSize;
  if (out.size() < n) return Fail("aead: output too small");
  EVP_CIPHER_CTX* c = open_.get();
  int len = 0, fin = 0;
  // The tag is read before the data: an in-place open overwrites the
  // ciphertext but never its tag, which lies past the plaintext.
  if (!SetNonce(c, nonce, const_cast<uint8_t*>(ciphertext.data() + n)) ||
      (!aad.empty() &&
       EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(n)) != 1)
    return Fail(OpenSSLReason("aead: AES-GCM open failed"));
  if (EVP_DecryptFinal_ex(c, out.data() + len, &fin) != 1) {
    OpenSSLReason("");  // the refusal is the same for every cause
    return Fail(Error::Wrap(kErrAeadOpen, "authentication failed"));
  }
  return Ok();
}

}  // namespace korvel::crypto
