#include "signer/envelope/gcm.h"

#include <fmt/format.h>

#include "base/random.h"
#include "crypto/aead.h"
#include "signer/custody/key.h"

namespace korvel::signer {

namespace {

constexpr size_t kNonceLen = crypto::AesGcm::kNonceSize;
constexpr size_t kTagLen = crypto::AesGcm::kTagSize;

// The cipher under the key, with this backend's own refusal of a key of
// another size.
Result<crypto::AesGcm> gcmCipher(std::span<const uint8_t> key) {
  if (key.size() != crypto::AesGcm::kKeySize)
    return Fail(fmt::format("aes-gcm: key is {} bytes, not 32", key.size()));
  auto c = crypto::AesGcm::New(key);
  if (!c) return Fail(Error::Prefix("aes-gcm", c.error()));
  return std::move(*c);
}

}  // namespace

const Error kErrMessageAuth = NewError("cipher: message authentication failed");

Result<Bytes> gcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                      std::span<const uint8_t> aad) {
  crypto::AesGcm c = KORVEL_TRY(gcmCipher(key));
  Bytes out = RandomBytes(kNonceLen);
  out.resize(kNonceLen + plaintext.size() + kTagLen);
  std::span<const uint8_t, kNonceLen> nonce(out.data(), kNonceLen);
  if (auto st = c.Seal(nonce, aad, plaintext, std::span(out).subspan(kNonceLen)); !st)
    return Fail(Error::Prefix("aes-gcm", st.error()));
  return out;
}

Result<Bytes> gcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> blob,
                      std::span<const uint8_t> aad) {
  if (blob.size() < kNonceLen) return Fail("sealed blob too short");
  // A rest shorter than the tag cannot authenticate.
  if (blob.size() < kNonceLen + kTagLen) return Fail(kErrMessageAuth);
  crypto::AesGcm c = KORVEL_TRY(gcmCipher(key));
  std::span<const uint8_t, kNonceLen> nonce(blob.data(), kNonceLen);
  Bytes out(blob.size() - kNonceLen - kTagLen);
  if (auto st = c.Open(nonce, aad, blob.subspan(kNonceLen), out); !st) {
    // The plaintext of a blob that failed its tag is never handed out.
    zero(out);
    if (Is(st.error(), crypto::kErrAeadOpen)) return Fail(kErrMessageAuth);
    return Fail(Error::Prefix("aes-gcm", st.error()));
  }
  return out;
}

}  // namespace korvel::signer
