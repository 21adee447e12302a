// AES-256-GCM under one key for many messages: the key schedule is made
// once, and each Seal or Open only sets its 12-byte nonce, so a tunnel's
// packet path neither allocates nor expands the key per packet. An AesGcm
// is used by one thread at a time (each direction of a tunnel holds its
// own); distinct values are independent. Nonces are the caller's: one
// nonce must never seal two messages under one key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

// OpenSSL's cipher context; only aead.cc sees inside it.
struct evp_cipher_ctx_st;

namespace korvel::crypto {

// Every failure to open: a wrong key, nonce or aad, or a damaged or cut
// ciphertext; they are not told apart.
extern const Error kErrAeadOpen;

class AesGcm {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // A 32-byte key; the key is not kept outside OpenSSL's context.
  static Result<AesGcm> New(std::span<const uint8_t> key);

  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  // Writes ciphertext || tag (plaintext.size() + 16 bytes) to out, which may
  // begin at plaintext itself (in place). Fails only when out is too small
  // or OpenSSL fails.
  Status Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> plaintext, std::span<uint8_t> out);
  // Checks and decrypts ciphertext || tag into out (ciphertext.size() - 16
  // bytes; may begin at ciphertext itself). kErrAeadOpen on any mismatch;
  // out then holds no usable bytes.
  Status Open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> ciphertext, std::span<uint8_t> out);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* c) const;
  };
  using CtxPtr = std::unique_ptr<evp_cipher_ctx_st, CtxFree>;
  AesGcm(CtxPtr seal, CtxPtr open) : seal_(std::move(seal)), open_(std::move(open)) {}

  CtxPtr seal_;
  CtxPtr open_;
};

}  // namespace korvel::crypto
