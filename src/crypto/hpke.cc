#include "crypto/hpke.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/random.h"
#include "crypto/evp.h"
#include "crypto/key.h"
#include "crypto/secret.h"

namespace korvel::crypto {

const Error kErrHpkeOpen = NewError("hpke: open failed");
const Error kErrHpkeKey = NewError("hpke: invalid X25519 key");

namespace {

constexpr size_t kX25519Size = 32;
constexpr size_t kHashSize = 32;   // SHA-256
constexpr size_t kKeySize = 32;    // AES-256
constexpr size_t kNonceSize = 12;  // GCM

// "KEM" || kem_id, and "HPKE" || kem_id || kdf_id || aead_id (RFC 9180 4.1, 5.1).
constexpr uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x02};
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr uint8_t kModeBase = 0x00;

using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX_free>>;

// Bytes that are cleared when the value ends.
struct Wiped {
  Bytes b;
  Wiped() = default;
  explicit Wiped(size_t n) : b(n) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  Wiped(Wiped&& o) noexcept : b(std::move(o.b)) { o.b.clear(); }
  ~Wiped() { Cleanse(b); }
};

void Append(Bytes& out, std::span<const uint8_t> part) {
  out.insert(out.end(), part.begin(), part.end());
}
void Append(Bytes& out, std::string_view part) { Append(out, AsBytes(part)); }

Error BadKey(std::string_view detail) { return Error::Wrap(kErrHpkeKey, detail); }

EVP_KDF* HkdfAlgorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// One HKDF-SHA256 step: extract (salt, ikm) or expand (prk as key, info).
Status Hkdf(int mode, std::span<const uint8_t> key, std::span<const uint8_t> salt_or_info,
            std::span<uint8_t> out) {
  EVP_KDF* kdf = HkdfAlgorithm();
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf) : nullptr);
  if (!ctx) return Fail(OpenSSLReason("hpke: HKDF is not available"));
  char digest[] = "SHA256";
  const bool extract = mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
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
    return Fail(OpenSSLReason("hpke: HKDF failed"));
  return Ok();
}

// LabeledExtract(salt, label, ikm) of RFC 9180 4. An empty salt is HashLen
// zero bytes (RFC 5869 2.2), which HMAC treats as the same key.
Result<Wiped> LabeledExtract(std::span<const uint8_t> suite, std::span<const uint8_t> salt,
                             std::string_view label, std::span<const uint8_t> ikm) {
  Wiped labeled;
  Append(labeled.b, kVersionLabel);
  Append(labeled.b, suite);
  Append(labeled.b, label);
  Append(labeled.b, ikm);
  const Bytes zeros(kHashSize, 0);
  Wiped prk(kHashSize);
  KORVEL_TRY(Hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, labeled.b, salt.empty() ? zeros : salt, prk.b));
  return prk;
}

// LabeledExpand(prk, label, info, L) of RFC 9180 4.
Result<Wiped> LabeledExpand(std::span<const uint8_t> suite, std::span<const uint8_t> prk,
                            std::string_view label, std::span<const uint8_t> info, size_t n) {
  Bytes labeled = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xff)};
  Append(labeled, kVersionLabel);
  Append(labeled, suite);
  Append(labeled, label);
  Append(labeled, info);
  Wiped out(n);
  KORVEL_TRY(Hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, labeled, out.b));
  return out;
}

Result<PrivateKey> X25519Private(std::span<const uint8_t> priv) {
  if (priv.size() != kX25519Size)
    return Fail(BadKey(fmt::format("a private key is 32 bytes, not {}", priv.size())));
  std::optional<PrivateKey> key = PrivateKey::X25519(priv);
  if (!key) return Fail(BadKey(OpenSSLReason("the private key is refused")));
  return std::move(*key);
}

// X25519(priv, pub), refusing the all-zero result of a low-order point
// (RFC 9180 7.1.4).
Result<Wiped> Dh(const PrivateKey& priv, std::span<const uint8_t> pub) {
  if (pub.size() != kX25519Size)
    return Fail(BadKey(fmt::format("a public key is 32 bytes, not {}", pub.size())));
  std::optional<PublicKey> peer = PublicKey::X25519(pub);
  if (!peer) return Fail(BadKey(OpenSSLReason("the public key is refused")));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(Evp(priv), nullptr));
  Wiped dh(kX25519Size);
  size_t len = dh.b.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), Evp(*peer)) != 1 ||
      EVP_PKEY_derive(ctx.get(), dh.b.data(), &len) != 1 || len != kX25519Size)
    return Fail(BadKey(OpenSSLReason("no shared secret with this public key")));
  if (std::all_of(dh.b.begin(), dh.b.end(), [](uint8_t c) { return c == 0; }))
    return Fail(BadKey("the public key is of low order"));
  return dh;
}

// ExtractAndExpand of DHKEM (RFC 9180 4.1): the KEM shared secret.
Result<Wiped> KemSharedSecret(std::span<const uint8_t> dh, std::span<const uint8_t> enc,
                              std::span<const uint8_t> recipient_pub) {
  Bytes kem_context;
  Append(kem_context, enc);
  Append(kem_context, recipient_pub);
  Wiped prk = KORVEL_TRY(LabeledExtract(kKemSuite, {}, "eae_prk", dh));
  return LabeledExpand(kKemSuite, prk.b, "shared_secret", kem_context, kHashSize);
}

// KeySchedule of RFC 9180 5.1 in base mode (no psk, no psk_id); fills
// schedule's key and base_nonce.
Status KeySchedule(std::span<const uint8_t> info, HpkeSchedule& schedule) {
  Wiped psk_id_hash = KORVEL_TRY(LabeledExtract(kHpkeSuite, {}, "psk_id_hash", {}));
  Wiped info_hash = KORVEL_TRY(LabeledExtract(kHpkeSuite, {}, "info_hash", info));
  Bytes context = {kModeBase};
  Append(context, psk_id_hash.b);
  Append(context, info_hash.b);
  Wiped secret = KORVEL_TRY(LabeledExtract(kHpkeSuite, schedule.shared_secret, "secret", {}));
  Wiped key = KORVEL_TRY(LabeledExpand(kHpkeSuite, secret.b, "key", context, kKeySize));
  Wiped nonce = KORVEL_TRY(LabeledExpand(kHpkeSuite, secret.b, "base_nonce", context, kNonceSize));
  schedule.key = std::move(key.b);
  schedule.base_nonce = std::move(nonce.b);
  return Ok();
}

Result<Bytes> GcmSeal(const HpkeSchedule& s, std::span<const uint8_t> aad,
                      std::span<const uint8_t> plaintext) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kHpkeTagSize);
  int len = 0, fin = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, s.key.data(),
                         s.base_nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kHpkeTagSize),
                          out.data() + plaintext.size()) != 1)
    return Fail(OpenSSLReason("hpke: AES-GCM seal failed"));
  return out;
}

Result<Bytes> GcmOpen(const HpkeSchedule& s, std::span<const uint8_t> aad,
                      std::span<const uint8_t> ciphertext) {
  if (ciphertext.size() < kHpkeTagSize)
    return Fail(Error::Wrap(kErrHpkeOpen, "the ciphertext is shorter than its tag"));
  const size_t n = ciphertext.size() - kHpkeTagSize;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Wiped out(n);
  int len = 0, fin = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, s.key.data(),
                         s.base_nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.b.data(), &len, ciphertext.data(), static_cast<int>(n)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kHpkeTagSize),
                          const_cast<uint8_t*>(ciphertext.data() + n)) != 1)
    return Fail(OpenSSLReason("hpke: AES-GCM open failed"));
  if (EVP_DecryptFinal_ex(ctx.get(), out.b.data() + len, &fin) != 1) {
    OpenSSLReason("");  // drop the queued reason: the refusal is the same for every cause
    return Fail(Error::Wrap(kErrHpkeOpen, "authentication failed"));
  }
  return std::move(out.b);
}

}  // namespace

HpkeSchedule::~HpkeSchedule() {
  Cleanse(shared_secret);
  Cleanse(key);
  Cleanse(base_nonce);
}

Result<HpkeSealed> HpkeSeal(std::span<const uint8_t> recipient_pub, std::span<const uint8_t> info,
                            std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  Wiped eph;
  eph.b = RandomBytes(kX25519Size);
  return HpkeSealWithEphemeral(eph.b, recipient_pub, info, aad, plaintext);
}

Result<HpkeSealed> HpkeSealWithEphemeral(std::span<const uint8_t> ephemeral_priv,
                                         std::span<const uint8_t> recipient_pub,
                                         std::span<const uint8_t> info,
                                         std::span<const uint8_t> aad,
                                         std::span<const uint8_t> plaintext,
                                         HpkeSchedule* schedule) {
  PrivateKey eph = KORVEL_TRY(X25519Private(ephemeral_priv));
  Wiped dh = KORVEL_TRY(Dh(eph, recipient_pub));
  HpkeSealed sealed;
  sealed.enc = eph.Public().Raw();
  HpkeSchedule local;
  HpkeSchedule& s = schedule ? *schedule : local;
  Wiped ss = KORVEL_TRY(KemSharedSecret(dh.b, sealed.enc, recipient_pub));
  s.shared_secret = std::move(ss.b);
  KORVEL_TRY(KeySchedule(info, s));
  sealed.ciphertext = KORVEL_TRY(GcmSeal(s, aad, plaintext));
  return sealed;
}

Result<Bytes> HpkeOpen(std::span<const uint8_t> recipient_priv, std::span<const uint8_t> enc,
                       std::span<const uint8_t> info, std::span<const uint8_t> aad,
                       std::span<const uint8_t> ciphertext, HpkeSchedule* schedule) {
  PrivateKey priv = KORVEL_TRY(X25519Private(recipient_priv));
  Wiped dh = KORVEL_TRY(Dh(priv, enc));
  const Bytes pub = priv.Public().Raw();
  HpkeSchedule local;
  HpkeSchedule& s = schedule ? *schedule : local;
  Wiped ss = KORVEL_TRY(KemSharedSecret(dh.b, enc, pub));
  s.shared_secret = std::move(ss.b);
  KORVEL_TRY(KeySchedule(info, s));
  return GcmOpen(s, aad, ciphertext);
}

Result<Bytes> X25519Public(std::span<const uint8_t> priv) {
  PrivateKey key = KORVEL_TRY(X25519Private(priv));
  return key.Public().Raw();
}

}  // namespace korvel::crypto
