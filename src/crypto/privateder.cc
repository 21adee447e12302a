// Private keys read from DER: the PKCS #8 container every algorithm uses,
// and the PKCS #1 form RSA keys are still often kept in.
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "crypto/evp.h"
#include "crypto/key.h"

namespace korvel::crypto {
namespace {
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO_free>>;
using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, Freer<OSSL_DECODER_CTX_free>>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, Freer<OSSL_ENCODER_CTX_free>>;

// A key of the type in its own DER structure (PKCS #1 for RSA, SEC 1 for
// EC) that fills all of der.
std::optional<PrivateKey> typeSpecific(std::span<const uint8_t> der, const char* type) {
  EVP_PKEY* raw = nullptr;
  DecoderPtr dec(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", type,
                                               OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  const unsigned char* p = der.data();
  size_t left = der.size();
  const bool ok = dec && OSSL_DECODER_from_data(dec.get(), &p, &left) == 1 && left == 0;
  PkeyPtr key(raw);
  if (!ok || !key) {
    ERR_clear_error();
    return std::nullopt;
  }
  return PrivateFromEvp(key.get());
}
}  // namespace

std::optional<PrivateKey> PrivateKey::FromPKCS8(std::span<const uint8_t> der) {
  const uint8_t* p = der.data();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  const bool whole = info && p == der.data() + der.size();
  PkeyPtr key(whole ? EVP_PKCS82PKEY(info.get()) : nullptr);
  if (!key) {
    ERR_clear_error();
    return std::nullopt;
  }
  return PrivateFromEvp(key.get());
}

std::optional<PrivateKey> PrivateKey::FromPKCS1(std::span<const uint8_t> der) {
  // OpenSSL's decoder also unwraps a PKCS #8 container here: that form is
  // refused first, so each function takes only its own.
  const uint8_t* q = der.data();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(der.size())));
  ERR_clear_error();
  if (info) return std::nullopt;
  return typeSpecific(der, "RSA");
}

std::optional<PrivateKey> PrivateKey::FromSEC1(std::span<const uint8_t> der) {
  return typeSpecific(der, "EC");
}

Bytes PrivateKey::SEC1() const {
  if (type() != KeyType::kP256) return {};
  unsigned char* out = nullptr;
  size_t len = 0;
  EncoderPtr enc(OSSL_ENCODER_CTX_new_for_pkey(Evp(*this), OSSL_KEYMGMT_SELECT_KEYPAIR, "DER",
                                               "type-specific", nullptr));
  if (!enc || OSSL_ENCODER_to_data(enc.get(), &out, &len) != 1 || !out) {
    ERR_clear_error();
    return {};
  }
  Bytes der(out, out + len);
  OPENSSL_clear_free(out, len);
  return der;
}

}  // namespace korvel::crypto
