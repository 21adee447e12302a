#include "protocol/keys.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/gotext.h"
#include "base/sha256.h"
#include "protocol/errors.h"

namespace korvel::protocol {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The P-256 group as a key without a point: each import copies it instead
// of building the group again, which costs several times more than the
// copy. Made once; only read afterwards, so shared by every thread.
const EVP_PKEY* P256Template() {
  static EVP_PKEY* const tmpl = [] {
    EVP_PKEY* k = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEY_PARAMETERS, params) != 1)
      std::abort();  // OpenSSL without P-256 cannot run this system at all
    return k;
  }();
  return tmpl;
}

// Imports an uncompressed P-256 point. OpenSSL refuses points off the curve
// and coordinates outside the field; the 0x04 test keeps out the hybrid forms
// (0x06, 0x07) that are also 65 bytes long.
PkeyPtr ImportP256(std::span<const uint8_t> raw) {
  if (raw.size() != 65 || raw[0] != 0x04) return nullptr;
  PkeyPtr key(EVP_PKEY_new());
  if (!key || EVP_PKEY_copy_parameters(key.get(), P256Template()) != 1 ||
      EVP_PKEY_set1_encoded_public_key(key.get(), raw.data(), raw.size()) != 1)
    return nullptr;
  return key;
}

PkeyPtr ImportEd25519(std::span<const uint8_t> raw) {
  if (raw.size() != 32) return nullptr;
  return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> msg,
                  std::span<const uint8_t> sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// The fixed 64-byte r||s form as the DER that OpenSSL verifies.
Bytes RawSigToDer(std::span<const uint8_t> sig) {
  std::unique_ptr<ECDSA_SIG, SigFree> s(ECDSA_SIG_new());
  if (!s) return {};
  BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
  BIGNUM* ss = BN_bin2bn(sig.data() + 32, 32, nullptr);
  if (!r || !ss || ECDSA_SIG_set0(s.get(), r, ss) != 1) {
    BN_free(r);
    BN_free(ss);
    return {};
  }
  int n = i2d_ECDSA_SIG(s.get(), nullptr);
  if (n <= 0) return {};
  Bytes der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  if (i2d_ECDSA_SIG(s.get(), &p) != n) return {};
  return der;
}

}  // namespace

std::string Kid(std::string_view alg, std::span<const uint8_t> raw) {
  Sha256Hasher h;
  h.Update(alg);
  const uint8_t zero = 0;
  h.Update(std::span<const uint8_t>(&zero, 1));
  h.Update(raw);
  Digest d = h.Finish();
  std::string b32 = Base32EncodeLower(d);
  return "k" + b32.substr(0, 26);
}

Status PublicKey::Validate() const {
  if (Alg == kAlgEd25519) {
    if (Raw.size() != 32) return Fail(kErrInvalidPublicKey);
    return Ok();
  }
  if (Alg == kAlgES256) {
    if (!ImportP256(Raw)) return Fail(kErrInvalidPublicKey);
    return Ok();
  }
  return Fail("protocol: unknown algorithm " + Quote(Alg));
}

namespace {

// The key imported last on this thread, so that a run of signatures by one
// key (a controller's answers and documents, a device's requests) imports it
// once. One entry per thread: bounded, and never shared between threads.
EVP_PKEY* CachedImport(std::string_view alg, std::span<const uint8_t> raw) {
  struct Entry {
    std::string alg;
    Bytes raw;
    PkeyPtr key;
  };
  thread_local Entry last;
  if (last.key && last.alg == alg &&
      std::equal(raw.begin(), raw.end(), last.raw.begin(), last.raw.end()))
    return last.key.get();
  PkeyPtr key = alg == kAlgEd25519 ? ImportEd25519(raw) : ImportP256(raw);
  if (!key) return nullptr;
  last = Entry{std::string(alg), Bytes(raw.begin(), raw.end()), std::move(key)};
  return last.key.get();
}

}  // namespace

bool PublicKey::VerifySig(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  if (Alg == kAlgEd25519) {
    if (Raw.size() != 32 || sig.size() != 64) return false;
    EVP_PKEY* key = CachedImport(Alg, Raw);
    return key && DigestVerify(key, nullptr, msg, sig);
  }
  if (Alg == kAlgES256) {
    if (sig.size() != 64) return false;
    EVP_PKEY* key = CachedImport(Alg, Raw);
    if (!key) return false;
    Bytes der = RawSigToDer(sig);
    return !der.empty() && DigestVerify(key, EVP_sha256(), msg, der);
  }
  return false;
}

Ed25519PrivateKey Ed25519KeyFromSeed(std::span<const uint8_t, 32> seed) {
  Ed25519PrivateKey out{};
  std::memcpy(out.data(), seed.data(), 32);
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  size_t len = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data() + 32, &len) != 1 || len != 32)
    std::abort();  // OpenSSL without Ed25519 cannot run this system at all
  return out;
}

Ed25519Signer::Ed25519Signer(const Ed25519PrivateKey& key) : key_(key) {
  pkey_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key_.data(), 32);
  if (!pkey_) std::abort();
}

Ed25519Signer::~Ed25519Signer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

PublicKey Ed25519Signer::Public() const {
  return PublicKey{std::string(kAlgEd25519), Bytes(key_.begin() + 32, key_.end())};
}

Result<Bytes> Ed25519Signer::Sign(std::span<const uint8_t> msg) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t len = sig.size();
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) !=
          1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != 64)
    std::abort();  // signing with a valid in-memory key has no failure mode
  return sig;
}

std::shared_ptr<Ed25519Signer> NewEd25519Signer(const Ed25519PrivateKey& key) {
  return std::make_shared<Ed25519Signer>(key);
}

}  // namespace korvel::protocol
