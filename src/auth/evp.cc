/*
 * Builds OpenSSL EVP public keys from raw parts and checks signatures with them. The RSA and P-256
 * factories pack their numbers into an OSSL_PARAM array that FromData turns into a key, while
 * Ed25519 loads its bytes directly. The factories all end in Adopt and FromEvp, where the kind is
 * checked and recorded. Each Verify method tests that recorded type first, then hands the work to
 * DigestVerify.
 */
#include "auth/evp.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace korvel::auth {
namespace {

// These deleters let unique_ptr release OpenSSL objects on every early return.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// A public key of `type` ("RSA", "EC") from the parameters in bld.
EVP_PKEY* FromData(const char* type, OSSL_PARAM_BLD* bld) {
  // The builder keeps references to the pushed numbers and buffers, not copies, so the caller's
  // must stay alive until this call has built the array.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* pkey = nullptr;
  // The new key carries one reference, which passes to the caller; a failure gives null, which
  // Adopt accepts.
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  return pkey;
}

}  // namespace

// The shared_ptr gets a reference of its own, so the caller still owns the one it came with. The
// base id picks the type, and an EC key must also name the right curve.
std::optional<PublicKey> PublicKey::FromEvp(EVP_PKEY* pkey) {
  if (!pkey) return std::nullopt;
  PublicKey k;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
      k.type_ = Type::kRSA;
      k.bits_ = EVP_PKEY_get_bits(pkey);
      break;
    case EVP_PKEY_EC: {
      char group[64] = {0};
      size_t len = 0;
      // A name too long for the buffer makes the call fail, and the key is then refused. On
      // success len excludes the terminating zero, so it fits the string_view.
      if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &len) <= 0)
        return std::nullopt;
      const std::string_view g(group, len);
      // Both names mean the same curve, and which one comes back depends on how the key was made.
      if (g != "prime256v1" && g != "P-256") return std::nullopt;
      k.type_ = Type::kP256;
      break;
    }
    case EVP_PKEY_ED25519:
      k.type_ = Type::kEd25519;
      break;
    default:
      return std::nullopt;
  }
  // Must precede the shared_ptr, whose deleter drops exactly this reference.
  EVP_PKEY_up_ref(pkey);
  k.key_ = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
  return k;
}

namespace {
// Takes ownership of pkey (may be null).
std::optional<PublicKey> Adopt(EVP_PKEY* pkey) {
  // FromEvp adds a reference on success and none on refusal, so freeing the caller's one leaves
  // either a key owned by k alone or nothing.
  auto k = PublicKey::FromEvp(pkey);
  EVP_PKEY_free(pkey);
  return k;
}
}  // namespace

std::optional<PublicKey> PublicKey::RSA(std::span<const uint8_t> n, std::span<const uint8_t> e) {
  // bn_n and bn_e are referenced by the builder and so must outlive the FromData call below.
  std::unique_ptr<BIGNUM, BnFree> bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> bn_e(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld) return std::nullopt;
  if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return std::nullopt;
  return Adopt(FromData("RSA", bld.get()));
}

std::optional<PublicKey> PublicKey::P256(std::span<const uint8_t> x, std::span<const uint8_t> y) {
  if (x.size() != 32 || y.size() != 32) return std::nullopt;
  uint8_t point[65];
  // Uncompressed point form: the byte 0x04, x at offsets 1 to 32 and y at 33 to 64, 65 bytes in
  // all.
  point[0] = 0x04;
  std::copy(x.begin(), x.end(), point + 1);
  std::copy(y.begin(), y.end(), point + 33);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return std::nullopt;
  // Decoding the point checks that it lies on the curve.
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
    return std::nullopt;
  return Adopt(FromData("EC", bld.get()));
}

std::optional<PublicKey> PublicKey::Ed25519(std::span<const uint8_t> raw) {
  if (raw.size() != 32) return std::nullopt;
  return Adopt(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

// One-shot check under key_. The callers' type tests also keep out a default-made key, whose key_
// is null.
bool PublicKey::DigestVerify(const EVP_MD* md, std::span<const uint8_t> msg,
                             std::span<const uint8_t> sig) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key_.get()) <= 0) return false;
  // The result is 1 only for a match; a mismatch gives 0 and an error may be negative, so testing
  // for nonzero would accept errors.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

bool PublicKey::VerifyRS256(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  if (type_ != Type::kRSA) return false;
  return DigestVerify(EVP_sha256(), msg, sig);  // PKCS#1 v1.5 is the RSA default
}

bool PublicKey::VerifyES256Der(std::span<const uint8_t> msg, std::span<const uint8_t> der) const {
  if (type_ != Type::kP256) return false;
  return DigestVerify(EVP_sha256(), msg, der);
}

// OpenSSL checks ECDSA signatures in DER, so the two halves are re-encoded and passed to
// VerifyES256Der.
bool PublicKey::VerifyES256Raw(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  if (type_ != Type::kP256 || sig.size() != 64) return false;
  std::unique_ptr<ECDSA_SIG, SigFree> s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
  BIGNUM* ss = BN_bin2bn(sig.data() + 32, 32, nullptr);
  // On success set0 hands r and ss to s, which then frees them. On failure they are still ours;
  // BN_free ignores null.
  if (!s || !r || !ss || !ECDSA_SIG_set0(s.get(), r, ss)) {
    BN_free(r);
    BN_free(ss);
    return false;
  }
  // With a null pointer, i2d allocates the buffer itself, hence the OPENSSL_free after the check.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(s.get(), &der);
  if (len <= 0) return false;
  const bool ok = VerifyES256Der(msg, {der, static_cast<size_t>(len)});
  OPENSSL_free(der);
  return ok;
}

bool PublicKey::VerifyEd25519(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  if (type_ != Type::kEd25519) return false;
  // Ed25519 hashes internally, so OpenSSL requires a null digest here.
  return DigestVerify(nullptr, msg, sig);
}

}  // namespace korvel::auth
