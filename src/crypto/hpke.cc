/*
 * Seals and opens single messages with HPKE. Both directions follow one path: an X25519 agreement
 * gives a raw secret, KemSharedSecret binds it to both public values, KeySchedule turns that into
 * an AES key and nonce, and GcmSeal or GcmOpen uses them once. The sender combines its ephemeral
 * private key with the recipient's public key and the recipient does the mirror image, so both
 * reach the same schedule. Key faults are reported under kErrHpkeKey, and a ciphertext that does
 * not authenticate under kErrHpkeOpen.
 */
#include "crypto/hpke.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/random.h"
#include "crypto/aead.h"
#include "crypto/evp.h"
#include "crypto/hkdf.h"
#include "crypto/key.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"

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
// The ids are two bytes each, big-endian: KEM 0x0020, KDF 0x0001, AEAD 0x0002. They enter each
// derivation of the key schedule, so a change here changes every key and nonce.
constexpr uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x02};
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr uint8_t kModeBase = 0x00;

// Bytes that are cleared when the value ends.
struct Wiped {
  Bytes b;
  Wiped() = default;
  explicit Wiped(size_t n) : b(n) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // The source is cleared so that its destructor has nothing left to wipe; the bytes now belong to
  // the new value. There is no move assignment, so a Wiped can only be filled through b or by
  // construction.
  Wiped(Wiped&& o) noexcept : b(std::move(o.b)) { o.b.clear(); }
  ~Wiped() { Cleanse(b); }
};

void Append(Bytes& out, std::span<const uint8_t> part) {
  out.insert(out.end(), part.begin(), part.end());
}
void Append(Bytes& out, std::string_view part) { Append(out, AsBytes(part)); }

Error BadKey(std::string_view detail) { return Error::Wrap(kErrHpkeKey, detail); }

// LabeledExtract(salt, label, ikm) of RFC 9180 4. An empty salt is HashLen
// zero bytes (RFC 5869 2.2), which HMAC treats as the same key.
Result<Wiped> LabeledExtract(std::span<const uint8_t> suite, std::span<const uint8_t> salt,
                             std::string_view label, std::span<const uint8_t> ikm) {
  // The hash input is "HPKE-v1" || suite || label || ikm. The order is fixed by the RFC, and both
  // sides must build it the same way.
  Wiped labeled;
  Append(labeled.b, kVersionLabel);
  Append(labeled.b, suite);
  Append(labeled.b, label);
  Append(labeled.b, ikm);
  Wiped prk(kHashSize);
  KORVEL_TRY(HkdfExtract(salt, labeled.b, prk.b));
  return prk;
}

// LabeledExpand(prk, label, info, L) of RFC 9180 4.
Result<Wiped> LabeledExpand(std::span<const uint8_t> suite, std::span<const uint8_t> prk,
                            std::string_view label, std::span<const uint8_t> info, size_t n) {
  // The output length goes first, as two big-endian bytes: n = 32 gives 00 20, n = 12 gives 00 0c.
  // HkdfExpand refuses more than 8160 bytes, so a length that does not fit in two bytes never
  // yields output.
  Bytes labeled = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xff)};
  Append(labeled, kVersionLabel);
  Append(labeled, suite);
  Append(labeled, label);
  Append(labeled, info);
  Wiped out(n);
  KORVEL_TRY(HkdfExpand(prk, labeled, out.b));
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
// (RFC 9180 7.1.4), with this library's own texts.
Result<Wiped> Dh(const PrivateKey& priv, std::span<const uint8_t> pub) {
  Result<Bytes> dh = X25519(priv, pub);
  if (!dh) {
    // A refusal carries a bare detail that follows this file's own prefix, as in "hpke: invalid
    // X25519 key: a public key is 32 bytes, not 31". Other errors pass on their whole text.
    const X25519Refusal* why = As<X25519Refusal>(dh.error());
    return Fail(BadKey(why ? why->detail : dh.error().text()));
  }
  Wiped out;
  out.b = std::move(*dh);
  return out;
}

// ExtractAndExpand of DHKEM (RFC 9180 4.1): the KEM shared secret.
Result<Wiped> KemSharedSecret(std::span<const uint8_t> dh, std::span<const uint8_t> enc,
                              std::span<const uint8_t> recipient_pub) {
  // The context is enc first, then the recipient's public key, 64 bytes in all. Sealing and
  // opening must keep this order or they derive different secrets.
  Bytes kem_context;
  Append(kem_context, enc);
  Append(kem_context, recipient_pub);
  Wiped prk = KORVEL_TRY(LabeledExtract(kKemSuite, {}, "eae_prk", dh));
  return LabeledExpand(kKemSuite, prk.b, "shared_secret", kem_context, kHashSize);
}

// KeySchedule of RFC 9180 5.1 in base mode (no psk, no psk_id); fills
// schedule's key and base_nonce.
Status KeySchedule(std::span<const uint8_t> info, HpkeSchedule& schedule) {
  // Base mode has no psk_id, yet the hash of the empty one is still part of the context.
  Wiped psk_id_hash = KORVEL_TRY(LabeledExtract(kHpkeSuite, {}, "psk_id_hash", {}));
  Wiped info_hash = KORVEL_TRY(LabeledExtract(kHpkeSuite, {}, "info_hash", info));
  // The context is the mode byte and two 32-byte hashes, 65 bytes. Through info_hash, a different
  // info on either side gives a different key and nonce.
  Bytes context = {kModeBase};
  Append(context, psk_id_hash.b);
  Append(context, info_hash.b);
  // The shared secret is the salt here and the absent psk is the empty input. The caller must
  // therefore have set schedule.shared_secret before this function runs.
  Wiped secret = KORVEL_TRY(LabeledExtract(kHpkeSuite, schedule.shared_secret, "secret", {}));
  Wiped key = KORVEL_TRY(LabeledExpand(kHpkeSuite, secret.b, "key", context, kKeySize));
  Wiped nonce = KORVEL_TRY(LabeledExpand(kHpkeSuite, secret.b, "base_nonce", context, kNonceSize));
  // The buffers move into the schedule, whose destructor clears them from now on.
  schedule.key = std::move(key.b);
  schedule.base_nonce = std::move(nonce.b);
  return Ok();
}

Result<Bytes> GcmSeal(const HpkeSchedule& s, std::span<const uint8_t> aad,
                      std::span<const uint8_t> plaintext) {
  Result<AesGcm> gcm = AesGcm::New(s.key);
  // The tag follows the ciphertext in the same buffer: 100 bytes of plaintext give 116.
  Bytes out(plaintext.size() + kHpkeTagSize);
  if (!gcm || !gcm->Seal(std::span<const uint8_t, kNonceSize>(s.base_nonce.data(), kNonceSize), aad,
                         plaintext, out))
    return Fail("hpke: AES-GCM seal failed");
  return out;
}

Result<Bytes> GcmOpen(const HpkeSchedule& s, std::span<const uint8_t> aad,
                      std::span<const uint8_t> ciphertext) {
  // This check must precede the subtraction below, which would wrap around for fewer than 16
  // bytes. Exactly 16 bytes is allowed and stands for an empty plaintext.
  if (ciphertext.size() < kHpkeTagSize)
    return Fail(Error::Wrap(kErrHpkeOpen, "the ciphertext is shorter than its tag"));
  Result<AesGcm> gcm = AesGcm::New(s.key);
  if (!gcm) return Fail("hpke: AES-GCM open failed");
  // If authentication fails, whatever was written here is wiped and never reaches the caller.
  Wiped out(ciphertext.size() - kHpkeTagSize);
  Status st = gcm->Open(std::span<const uint8_t, kNonceSize>(s.base_nonce.data(), kNonceSize), aad,
                        ciphertext, out.b);
  if (!st) {
    // Only a failed authentication counts as kErrHpkeOpen; another failure inside the cipher gets
    // a plain error, so callers can tell bad input from a broken library.
    if (Is(st.error(), kErrAeadOpen))
      return Fail(Error::Wrap(kErrHpkeOpen, "authentication failed"));
    return Fail("hpke: AES-GCM open failed");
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
  // The private half of the ephemeral key is wiped on return; the recipient needs only enc.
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
  // When no schedule is asked for, the derived values live in local and are cleared on return.
  // Otherwise the caller's object holds them and clears them when it ends.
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
  // The KEM context needs the recipient's public key, which is derived from the private key rather
  // than asked of the caller.
  const Bytes pub = priv.Public().Raw();
  HpkeSchedule local;
  HpkeSchedule& s = schedule ? *schedule : local;
  Wiped ss = KORVEL_TRY(KemSharedSecret(dh.b, enc, pub));
  s.shared_secret = std::move(ss.b);
  // A schedule passed by the caller is filled before the ciphertext is checked, so it holds the
  // derived key even when opening then fails. A malformed or low-order enc stops earlier, in Dh,
  // with kErrHpkeKey.
  KORVEL_TRY(KeySchedule(info, s));
  return GcmOpen(s, aad, ciphertext);
}

Result<Bytes> X25519Public(std::span<const uint8_t> priv) {
  PrivateKey key = KORVEL_TRY(X25519Private(priv));
  return key.Public().Raw();
}

}  // namespace korvel::crypto
