#include "dadaze/cert/testing/soft_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace korvel::dadaze::cert::testing {
namespace {

std::shared_ptr<void> Hold(EVP_PKEY* k) {
  if (!k) std::abort();  // a test machine without these curves cannot run the tests
  return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

}  // namespace

SoftKey SoftKey::Ed25519(uint8_t seed_byte) {
  SoftKey k;
  k.curve_ = Curve::kCurve25519;
  k.priv_.assign(32, seed_byte);
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.priv_.data(), 32);
  k.pkey_ = Hold(p);
  k.pub_.resize(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(p, k.pub_.data(), &len);
  return k;
}

SoftKey SoftKey::P256() {
  SoftKey k;
  k.curve_ = Curve::kP256;
  EVP_PKEY* p = EVP_EC_gen("P-256");
  k.pkey_ = Hold(p);
  k.pub_.resize(65);
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(p, OSSL_PKEY_PARAM_PUB_KEY, k.pub_.data(), k.pub_.size(), &len);
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(p, OSSL_PKEY_PARAM_PRIV_KEY, &d);
  k.priv_.resize(32);
  BN_bn2binpad(d, k.priv_.data(), 32);
  BN_clear_free(d);
  return k;
}

SignFunc SoftKey::Func() const {
  std::shared_ptr<void> pkey = pkey_;
  const bool p256 = curve_ == Curve::kP256;
  return [pkey, p256](std::span<const uint8_t> msg) -> Result<Bytes> {
    auto* key = static_cast<EVP_PKEY*>(pkey.get());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, p256 ? EVP_sha256() : nullptr, nullptr, key);
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    if (!p256) return sig;
    const uint8_t* p = sig.data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    Bytes out(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(s), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), out.data() + 32, 32);
    ECDSA_SIG_free(s);
    return out;
  };
}

Certificate SelfSigned(Details d, const SoftKey& key) {
  d.public_key = key.Public();
  d.curve = key.curve();
  Result<Certificate> c = Sign(d, nullptr, key.Func());
  if (!c) std::abort();
  return std::move(*c);
}

}  // namespace korvel::dadaze::cert::testing
