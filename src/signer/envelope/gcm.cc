#include "signer/envelope/gcm.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "base/random.h"
#include "crypto/evp.h"
#include "signer/custody/key.h"

namespace korvel::signer {

namespace {

constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, crypto::Freer<EVP_CIPHER_CTX_free>>;

Error gcmError(std::string_view step) {
  return Error::New(fmt::format("aes-gcm: {}: {}", step, crypto::OpenSSLReason("failed")));
}

// A cipher context set up for AES-256-GCM with the key and nonce.
Result<CipherCtxPtr> gcmContext(bool encrypt, std::span<const uint8_t> key,
                                std::span<const uint8_t> nonce) {
  if (key.size() != 32) return Fail(fmt::format("aes-gcm: key is {} bytes, not 32", key.size()));
  CipherCtxPtr c(EVP_CIPHER_CTX_new());
  if (!c) return Fail(gcmError("context"));
  int ok = encrypt ? EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1)
    return Fail(gcmError("init"));
  ok = encrypt ? EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data())
               : EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data());
  if (ok != 1) return Fail(gcmError("key"));
  return c;
}

}  // namespace

const Error kErrMessageAuth = NewError("cipher: message authentication failed");

Result<Bytes> gcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                      std::span<const uint8_t> aad) {
  Bytes out = RandomBytes(kNonceLen);
  CipherCtxPtr c = KORVEL_TRY(gcmContext(true, key, out));
  int n = 0;
  if (!aad.empty() && EVP_EncryptUpdate(c.get(), nullptr, &n, aad.data(), aad.size()) != 1)
    return Fail(gcmError("additional data"));
  out.resize(kNonceLen + plaintext.size() + kTagLen);
  uint8_t* ct = out.data() + kNonceLen;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c.get(), ct, &n, plaintext.data(), plaintext.size()) != 1)
    return Fail(gcmError("encrypt"));
  if (EVP_EncryptFinal_ex(c.get(), ct + plaintext.size(), &n) != 1) return Fail(gcmError("final"));
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plaintext.size()) != 1)
    return Fail(gcmError("tag"));
  return out;
}

Result<Bytes> gcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> blob,
                      std::span<const uint8_t> aad) {
  if (blob.size() < kNonceLen) return Fail("sealed blob too short");
  // A rest shorter than the tag cannot authenticate.
  if (blob.size() < kNonceLen + kTagLen) return Fail(kErrMessageAuth);
  std::span<const uint8_t> nonce = blob.first(kNonceLen);
  std::span<const uint8_t> ct = blob.subspan(kNonceLen, blob.size() - kNonceLen - kTagLen);
  std::span<const uint8_t> tag = blob.last(kTagLen);
  CipherCtxPtr c = KORVEL_TRY(gcmContext(false, key, nonce));
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(c.get(), nullptr, &n, aad.data(), aad.size()) != 1)
    return Fail(gcmError("additional data"));
  Bytes out(ct.size());
  if (!ct.empty() && EVP_DecryptUpdate(c.get(), out.data(), &n, ct.data(), ct.size()) != 1) {
    zero(out);
    return Fail(gcmError("decrypt"));
  }
  Bytes tag_copy(tag.begin(), tag.end());
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag_copy.data()) != 1) {
    zero(out);
    return Fail(gcmError("tag"));
  }
  if (EVP_DecryptFinal_ex(c.get(), out.data() + out.size(), &n) != 1) {
    // The plaintext of a blob that failed its tag is never handed out.
    zero(out);
    crypto::OpenSSLReason("");  // drop the queued reason
    return Fail(kErrMessageAuth);
  }
  return out;
}

}  // namespace korvel::signer
