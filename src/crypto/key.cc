/*
 * Wraps OpenSSL keys in value types that know their kind. Imports, generation and the bridges all
 * end in Adopt, which takes over one reference to an EVP_PKEY and refuses kinds outside RSA,
 * P-256, Ed25519 and X25519. Copies of a value share the same EVP_PKEY through its reference
 * count. Signing and verifying check the kind first and then go through one shared helper each,
 * DigestSign and DigestVerify.
 */
#include "crypto/key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "crypto/evp.h"
#include "crypto/signature.h"

namespace korvel::crypto {
namespace {

using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, Freer<EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, Freer<EC_POINT_free>>;

// One form byte and two 32-byte coordinates: 1 + 32 + 32.
constexpr size_t kP256PointLen = 65;

// EC keys share one id whatever their curve, so the group name decides. Both names of P-256 are
// accepted; another curve, or a key without a readable name, becomes kNone, which Adopt turns into
// nullopt.
KeyType KindOf(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
      return KeyType::kRSA;
    case EVP_PKEY_EC: {
      char group[64] = {0};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &len) <= 0)
        return KeyType::kNone;
      const std::string_view g(group, len);
      return g == "prime256v1" || g == "P-256" ? KeyType::kP256 : KeyType::kNone;
    }
    case EVP_PKEY_ED25519:
      return KeyType::kEd25519;
    case EVP_PKEY_X25519:
      return KeyType::kX25519;
    default:
      return KeyType::kNone;
  }
}

// The P-256 group as a key without a point: each import copies it instead
// of building the group again, which costs several times more than the
// copy. Made once; only read afterwards, so shared by every thread.
const EVP_PKEY* P256Template() {
  static EVP_PKEY* const tmpl = [] {
    EVP_PKEY* k = nullptr;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_end()};
    // This selection asks for the domain parameters alone, so the key has a group but no point.
    // P256Point copies the group and then sets its own point.
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEY_PARAMETERS, params) != 1)
      std::abort();  // OpenSSL without P-256 cannot run this system at all
    return k;
  }();
  return tmpl;
}

// A key of `type` ("RSA", "EC") from the parameters in bld; `selection`
// says whether they hold a private key.
EVP_PKEY* FromData(const char* type, int selection, OSSL_PARAM_BLD* bld) {
  // The parameter array must outlive the fromdata call below, which builds the key from it. The
  // returned key belongs to the caller; the callers here hand it, null included, straight to
  // Adopt.
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) <= 0) return nullptr;
  return pkey;
}

// A malformed signature, a wrong one and an OpenSSL failure all come out as false. md is null for
// Ed25519, which does its own hashing and accepts no separate digest.
bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> msg,
                  std::span<const uint8_t> sig) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// An Ed25519 or X25519 key (`type`) from its 32 raw bytes, or null.
EVP_PKEY* FromRaw(int type, bool priv, std::span<const uint8_t> raw) {
  // Both key types use 32 bytes for either half. The null for another size becomes nullopt in
  // Adopt.
  if (raw.size() != 32) return nullptr;
  return priv ? EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size())
              : EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size());
}

// The 32 raw bytes of an Ed25519 or X25519 key, or empty.
Bytes RawOf(EVP_PKEY* pkey, bool priv) {
  Bytes out(32);
  // len goes in as the room available and comes back as the bytes written, so it must start at the
  // buffer's size.
  size_t len = out.size();
  const int ok = priv ? EVP_PKEY_get_raw_private_key(pkey, out.data(), &len)
                      : EVP_PKEY_get_raw_public_key(pkey, out.data(), &len);
  if (ok != 1 || len != out.size()) return {};
  return out;
}

// The DER SubjectPublicKeyInfo of a key, or empty.
Bytes SpkiOf(EVP_PKEY* pkey) {
  // The first call only measures. The second writes and moves p past the end of the encoding,
  // which is why p is a separate copy of the start. A null key gives -1 and so an empty result.
  const int n = pkey ? i2d_PUBKEY(pkey, nullptr) : -1;
  if (n <= 0) return {};
  Bytes der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  if (i2d_PUBKEY(pkey, &p) != n) return {};
  return der;
}

// The uncompressed point of a P-256 key, or empty.
Bytes PointOf(EVP_PKEY* pkey) {
  Bytes out(kP256PointLen);
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                      &len) != 1 ||
      len != out.size())
    return {};
  return out;
}

// The big-endian bytes of a key's number parameter, at least `pad` long.
Bytes NumberOf(EVP_PKEY* pkey, const char* name, size_t pad = 0) {
  // OpenSSL allocates the number because raw starts out null. The private scalar also passes
  // through here, so the handle is the one that clears before it frees.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return {};
  SecretBignumPtr bn(raw);
  // Without pad the result has no leading zeros: 65537 gives the three bytes 01 00 01. With pad =
  // 32, a scalar that needs only 31 bytes gets one zero in front, keeping its width fixed.
  const size_t n = std::max(pad, static_cast<size_t>(BN_num_bytes(bn.get())));
  Bytes out(n);
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(n)) != static_cast<int>(n)) return {};
  return out;
}

}  // namespace

// ---- KeyRef

namespace detail {

// Takes over the caller's reference without adding one. The kind is worked out once here and then
// travels with the pointer; a key of an unknown kind is still held, so that the destructor frees
// it.
KeyRef::KeyRef(EVP_PKEY* pkey) : pkey_(pkey), type_(pkey ? KindOf(pkey) : KeyType::kNone) {}
// Both values now point at the same EVP_PKEY, and the added reference pays for the second
// destructor.
KeyRef::KeyRef(const KeyRef& o) : pkey_(o.pkey_), type_(o.type_) {
  if (pkey_) EVP_PKEY_up_ref(pkey_);
}
KeyRef& KeyRef::operator=(const KeyRef& o) {
  // The copy takes its reference before the old key is let go, so assigning a value to itself is
  // harmless. The swap in the move assignment leaves the old key in copy, which releases it on
  // return.
  KeyRef copy(o);
  *this = std::move(copy);
  return *this;
}
// The source ends up empty, with a null pointer and kNone together, so its destructor releases
// nothing and its type does not claim a key it no longer has.
KeyRef::KeyRef(KeyRef&& o) noexcept : pkey_(o.pkey_), type_(o.type_) {
  o.pkey_ = nullptr;
  o.type_ = KeyType::kNone;
}
// After the swap, o holds the key this value had before, and it is released when o ends.
KeyRef& KeyRef::operator=(KeyRef&& o) noexcept {
  std::swap(pkey_, o.pkey_);
  std::swap(type_, o.type_);
  return *this;
}
// Drops one reference; OpenSSL frees the key with the last one and ignores null.
KeyRef::~KeyRef() { EVP_PKEY_free(pkey_); }

}  // namespace detail

// ---- PublicKey

std::optional<PublicKey> PublicKey::Adopt(EVP_PKEY* pkey) {
  // A null pkey is welcome: KeyRef gives it kNone, so failures of FromData and FromRaw become
  // nullopt here without a check in each caller.
  PublicKey k;
  k.ref_ = detail::KeyRef(pkey);  // frees pkey whatever happens next
  if (k.type() == KeyType::kNone) return std::nullopt;
  return k;
}

std::optional<PublicKey> PublicKey::RSA(std::span<const uint8_t> n, std::span<const uint8_t> e) {
  // The builder keeps pointers to these numbers until FromData turns it into parameters, so they
  // must live to the end of this function.
  BignumPtr bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  BignumPtr bn_e(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld) return std::nullopt;
  if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return std::nullopt;
  return Adopt(FromData("RSA", EVP_PKEY_PUBLIC_KEY, bld.get()));
}

std::optional<PublicKey> PublicKey::P256(std::span<const uint8_t> x, std::span<const uint8_t> y) {
  if (x.size() != 32 || y.size() != 32) return std::nullopt;
  uint8_t point[kP256PointLen];
  // 0x04 marks the uncompressed form; x fills bytes 1 to 32 and y bytes 33 to 64. The fixed
  // 32-byte sizes checked above are what keep these copies inside the array.
  point[0] = 0x04;
  std::copy(x.begin(), x.end(), point + 1);
  std::copy(y.begin(), y.end(), point + 33);
  return P256Point(point);
}

// OpenSSL refuses points off the curve and coordinates outside the field;
// the 0x04 test keeps out the hybrid forms (0x06, 0x07) that are also 65
// bytes long.
std::optional<PublicKey> PublicKey::P256Point(std::span<const uint8_t> point) {
  if (point.size() != kP256PointLen || point[0] != 0x04) return std::nullopt;
  PkeyPtr key(EVP_PKEY_new());
  // The group has to be in place before the point is set, because OpenSSL decodes and checks the
  // point against it.
  if (!key || EVP_PKEY_copy_parameters(key.get(), P256Template()) != 1 ||
      EVP_PKEY_set1_encoded_public_key(key.get(), point.data(), point.size()) != 1)
    return std::nullopt;
  // release gives up ownership first, since Adopt frees the key itself if it refuses it.
  return Adopt(key.release());
}

std::optional<PublicKey> PublicKey::Ed25519(std::span<const uint8_t> raw) {
  return Adopt(FromRaw(EVP_PKEY_ED25519, false, raw));
}

std::optional<PublicKey> PublicKey::X25519(std::span<const uint8_t> raw) {
  return Adopt(FromRaw(EVP_PKEY_X25519, false, raw));
}

std::optional<PublicKey> PublicKey::FromSPKI(std::span<const uint8_t> der) {
  const uint8_t* p = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // Clears what the failed parse queued, so that a later OpenSSLReason on this thread does not
  // report it as the cause of something else.
  if (!key) ERR_clear_error();
  // The parser moves p to the end of what it read. Input with trailing bytes is refused: a 91-byte
  // P-256 key followed by one extra byte leaves p one short of the end.
  if (!key || p != der.data() + der.size()) return std::nullopt;
  return Adopt(key.release());
}

int PublicKey::bits() const { return type() == KeyType::kRSA ? EVP_PKEY_get_bits(ref_.get()) : 0; }

// Gives 32 bytes for Ed25519 and X25519, 65 for P-256 with the leading 0x04, and nothing for RSA
// or an empty value.
Bytes PublicKey::Raw() const {
  switch (type()) {
    case KeyType::kEd25519:
    case KeyType::kX25519:
      return RawOf(ref_.get(), false);
    case KeyType::kP256:
      return PointOf(ref_.get());
    default:
      return {};
  }
}

std::optional<RSANumbers> PublicKey::RSA() const {
  if (type() != KeyType::kRSA) return std::nullopt;
  RSANumbers out{NumberOf(ref_.get(), OSSL_PKEY_PARAM_RSA_N),
                 NumberOf(ref_.get(), OSSL_PKEY_PARAM_RSA_E)};
  // NumberOf reports failure as empty bytes, so one missing number voids the pair.
  if (out.n.empty() || out.e.empty()) return std::nullopt;
  return out;
}

Bytes PublicKey::SPKI() const { return SpkiOf(ref_.get()); }

bool PublicKey::operator==(const PublicKey& o) const {
  // Two empty values are equal, and an empty one differs from any key. EVP_PKEY_eq is reached only
  // with two real keys; it returns negative values for kinds it can't compare, hence the test for
  // exactly 1.
  if (!ref_.get() || !o.ref_.get()) return ref_.get() == o.ref_.get();
  return EVP_PKEY_eq(ref_.get(), o.ref_.get()) == 1;
}

bool PublicKey::VerifyRS256(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  if (type() != KeyType::kRSA) return false;
  return DigestVerify(ref_.get(), EVP_sha256(), msg, sig);  // PKCS#1 v1.5 is the RSA default
}

bool PublicKey::VerifyES256Der(std::span<const uint8_t> msg, std::span<const uint8_t> der) const {
  if (type() != KeyType::kP256) return false;
  return DigestVerify(ref_.get(), EVP_sha256(), msg, der);
}

bool PublicKey::VerifyES256Raw(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  // The raw form is r and s at 32 bytes each. OpenSSL verifies the DER form only, so the signature
  // is converted first, and one that can't be converted counts as not valid.
  if (type() != KeyType::kP256 || sig.size() != 64) return false;
  std::optional<Bytes> der = EcdsaRawToDer(sig);
  return der && DigestVerify(ref_.get(), EVP_sha256(), msg, *der);
}

bool PublicKey::VerifyEd25519(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  if (type() != KeyType::kEd25519 || sig.size() != 64) return false;
  return DigestVerify(ref_.get(), nullptr, msg, sig);
}

// ---- PrivateKey

std::optional<PrivateKey> PrivateKey::Adopt(EVP_PKEY* pkey) {
  PrivateKey k;
  k.ref_ = detail::KeyRef(pkey);
  if (k.type() == KeyType::kNone) return std::nullopt;
  return k;
}

Result<PrivateKey> PrivateKey::Generate(KeyType type) {
  EVP_PKEY* pkey = nullptr;
  // RSA is refused here because it needs a size as well; GenerateRSA takes one.
  switch (type) {
    case KeyType::kP256:
      pkey = EVP_EC_gen("P-256");
      break;
    case KeyType::kEd25519:
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::kX25519:
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
      break;
    default:
      return Fail("crypto: no key generation for this key type");
  }
  // A failed generation leaves pkey null, which Adopt turns into nullopt, and the reason is then
  // read from OpenSSL's queue.
  std::optional<PrivateKey> k = Adopt(pkey);
  if (!k) return Fail("crypto: key generation: " + OpenSSLReason("failed"));
  return std::move(*k);
}

Result<PrivateKey> PrivateKey::GenerateRSA(int bits) {
  std::optional<PrivateKey> k = Adopt(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!k) return Fail("crypto: key generation: " + OpenSSLReason("failed"));
  return std::move(*k);
}

std::optional<PrivateKey> PrivateKey::Ed25519(std::span<const uint8_t> seed) {
  return Adopt(FromRaw(EVP_PKEY_ED25519, true, seed));
}

std::optional<PrivateKey> PrivateKey::X25519(std::span<const uint8_t> raw) {
  return Adopt(FromRaw(EVP_PKEY_X25519, true, raw));
}

std::optional<PrivateKey> PrivateKey::P256(std::span<const uint8_t> scalar) {
  if (scalar.size() != 32) return std::nullopt;
  EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  SecretBignumPtr k(BN_bin2bn(scalar.data(), 32, nullptr));
  // A private scalar must lie between 1 and the group order minus 1. Zero would give the point at
  // infinity, and a value at or above the order would repeat a smaller scalar's key.
  if (!group || !k || BN_is_zero(k.get()) || BN_cmp(k.get(), EC_GROUP_get0_order(group.get())) >= 0)
    return std::nullopt;
  // OpenSSL takes the public point beside the scalar rather than derive it.
  EcPointPtr pt(EC_POINT_new(group.get()));
  uint8_t point[kP256PointLen];
  // With no second point given, this computes k times the group's generator; k = 1 gives the
  // generator itself. The result is written in the uncompressed 65-byte form.
  if (!pt || EC_POINT_mul(group.get(), pt.get(), k.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point,
                         nullptr) != sizeof point)
    return std::nullopt;
  // The scalar and the point go in together as a key pair. As in PublicKey::RSA, k must stay alive
  // until FromData has read the builder.
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, k.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
    return std::nullopt;
  return Adopt(FromData("EC", EVP_PKEY_KEYPAIR, bld.get()));
}

// Rebuilds the key from its public bytes instead of sharing the reference, so the result can't
// reach the private half. If the rebuild fails, or this value is empty, the result is an empty
// PublicKey.
PublicKey PrivateKey::Public() const {
  switch (type()) {
    case KeyType::kEd25519:
      return PublicKey::Ed25519(RawOf(ref_.get(), false)).value_or(PublicKey());
    case KeyType::kX25519:
      return PublicKey::X25519(RawOf(ref_.get(), false)).value_or(PublicKey());
    case KeyType::kP256:
      return PublicKey::P256Point(PointOf(ref_.get())).value_or(PublicKey());
    case KeyType::kRSA:
      // Through the SubjectPublicKeyInfo, so that the value holds no
      // private half.
      return PublicKey::FromSPKI(SpkiOf(ref_.get())).value_or(PublicKey());
    default:
      return PublicKey();
  }
}

Bytes PrivateKey::RawPrivate() const {
  switch (type()) {
    case KeyType::kEd25519:
    case KeyType::kX25519:
      return RawOf(ref_.get(), true);
    case KeyType::kP256:
      // The padding keeps the scalar at 32 bytes even when its top bytes are zero, which is the
      // size PrivateKey::P256 requires to read it back.
      return NumberOf(ref_.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    default:
      return {};
  }
}

Result<Bytes> PrivateKey::DigestSign(KeyType want, bool sha256,
                                     std::span<const uint8_t> msg) const {
  // An empty value has kind kNone, which none of the callers ask for, so it stops here before
  // OpenSSL sees a null key.
  if (type() != want) return Fail("crypto: the key can't make this signature");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, sha256 ? EVP_sha256() : nullptr, nullptr,
                         ref_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1)
    return Fail("crypto: sign: " + OpenSSLReason("failed"));
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
    return Fail("crypto: sign: " + OpenSSLReason("failed"));
  // A DER ECDSA signature varies in length: for P-256 the room may be 72 bytes and the signature
  // 70. The second call sets len to the real size, and the spare bytes are cut off.
  sig.resize(len);
  return sig;
}

Result<Bytes> PrivateKey::SignEd25519(std::span<const uint8_t> msg) const {
  return DigestSign(KeyType::kEd25519, false, msg);
}

Result<Bytes> PrivateKey::SignES256Der(std::span<const uint8_t> msg) const {
  return DigestSign(KeyType::kP256, true, msg);
}

Result<Bytes> PrivateKey::SignES256Raw(std::span<const uint8_t> msg) const {
  Bytes der = KORVEL_TRY(SignES256Der(msg));
  // 32 is the width of r and of s, so the result is 64 bytes, the form VerifyES256Raw expects.
  std::optional<Bytes> raw = EcdsaDerToRaw(der, 32);
  if (!raw) return Fail("crypto: sign: OpenSSL gave a malformed signature");
  return std::move(*raw);
}

Result<Bytes> PrivateKey::SignRS256(std::span<const uint8_t> msg) const {
  return DigestSign(KeyType::kRSA, true, msg);
}

// ---- bridges to OpenSSL

EVP_PKEY* Evp(const PublicKey& key) { return key.ref_.get(); }
EVP_PKEY* Evp(const PrivateKey& key) { return key.ref_.get(); }

std::optional<PublicKey> PublicFromEvp(EVP_PKEY* pkey) {
  // Adopt consumes one reference even when it refuses the key, so one is added first and the
  // caller's own reference stays untouched in either case.
  if (!pkey || EVP_PKEY_up_ref(pkey) != 1) return std::nullopt;
  return PublicKey::Adopt(pkey);
}

std::optional<PrivateKey> PrivateFromEvp(EVP_PKEY* pkey) {
  if (!pkey || EVP_PKEY_up_ref(pkey) != 1) return std::nullopt;
  return PrivateKey::Adopt(pkey);
}

std::string OpenSSLReason(std::string_view fallback) {
  // The code is read before the queue is cleared. It is a plain number that indexes OpenSSL's
  // static texts, so looking up its reason afterwards still works; a code without a text gives the
  // fallback.
  const unsigned long e = ERR_peek_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? std::string(r) : std::string(fallback);
}

}  // namespace korvel::crypto
