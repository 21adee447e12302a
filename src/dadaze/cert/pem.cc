// PEM forms of certificates and keys: one block with a fixed label, read
// strictly (see crypto/pem.h).
#include "crypto/pem.h"

#include <fmt/format.h>

#include <string>

#include "crypto/secret.h"
#include "dadaze/cert/cert.h"

namespace korvel::dadaze::cert {
namespace {

constexpr std::string_view kCertLabel = "DADAZE CERT";
constexpr std::string_view kSigningKeyLabel = "DADAZE SIGNING KEY";
constexpr std::string_view kHostPublicLabel = "DADAZE HOST PUBLIC KEY";
constexpr std::string_view kHostPrivateLabel = "DADAZE HOST PRIVATE KEY";

// One block of the expected label, its faults as kErrPEM.
Result<crypto::PEMBlock> DecodePEM(std::string_view text, std::string_view label) {
  Result<crypto::PEMBlock> b = crypto::DecodePEM(text, label);
  // The label goes into the text because the wrapped error is all the caller gets, and it tells
  // which kind of block was expected.
  if (!b) return Fail(Error::Wrap(kErrPEM, fmt::format("{}: {}", label, b.error().text())));
  return b;
}

// Both host key writers come through here, so the length rule sits in one place. Only the size is
// checked, not whether the bytes suit the label.
Result<std::string> HostKeyPEM(std::string_view label, std::span<const uint8_t> key) {
  if (key.size() != 32)
    return Fail(fmt::format("cert: an X25519 key is 32 bytes, not {}", key.size()));
  return crypto::EncodePEM(label, key);
}

bool SigningKeyFits(const SigningKey& k) {
  if (k.curve == Curve::kCurve25519) return k.key.size() == 32 || k.key.size() == 64;
  return k.curve == Curve::kP256 && k.key.size() == 32;
}

}  // namespace

std::string Certificate::MarshalPEM() const { return crypto::EncodePEM(kCertLabel, encoded_); }

Result<FromPEM> ParsePEM(std::string_view text) {
  crypto::PEMBlock b = KORVEL_TRY(DecodePEM(text, kCertLabel));
  Certificate c = KORVEL_TRY(Parse(b.bytes));
  return FromPEM{std::move(c), b.rest};
}

Result<SigningKeyFromPEM> ParseSigningKeyPEM(std::string_view text) {
  crypto::PEMBlock b = KORVEL_TRY(DecodePEM(text, kSigningKeyLabel));
  SigningKey k;
  // The body is one curve byte, then the key, so a 32-byte key makes 33 bytes. An empty body has
  // no first byte to read.
  if (!b.bytes.empty()) {
    // An unknown curve number passes the cast and is refused by SigningKeyFits below.
    k.curve = static_cast<Curve>(b.bytes[0]);
    k.key.assign(b.bytes.begin() + 1, b.bytes.end());
    // The key now lives in k.key, so the decoded copy is wiped whether or not the checks pass. The
    // emptiness test below relies on the wipe keeping the size.
    crypto::Cleanse(b.bytes);
  }
  if (b.bytes.empty() || !SigningKeyFits(k)) {
    crypto::Cleanse(k.key);
    return Fail(Error::Wrap(kErrMalformed, "not a signing key of a known curve and length"));
  }
  return SigningKeyFromPEM{std::move(k), b.rest};
}

Result<std::string> MarshalSigningKeyPEM(const SigningKey& key) {
  // The parser applies the same test, so a key it would refuse is never written.
  if (!SigningKeyFits(key)) return Fail("cert: not a signing key of a known curve and length");
  Bytes body{static_cast<uint8_t>(key.curve)};
  body.insert(body.end(), key.key.begin(), key.key.end());
  std::string pem = crypto::EncodePEM(kSigningKeyLabel, body);
  // Wipes only the binary copy; the returned text still carries the key.
  crypto::Cleanse(body);
  return pem;
}

Result<std::string> MarshalHostPublicKeyPEM(std::span<const uint8_t> key) {
  return HostKeyPEM(kHostPublicLabel, key);
}

Result<std::string> MarshalHostPrivateKeyPEM(std::span<const uint8_t> key) {
  return HostKeyPEM(kHostPrivateLabel, key);
}

Result<HostKeyFromPEM> ParseHostPrivateKeyPEM(std::string_view text) {
  crypto::PEMBlock b = KORVEL_TRY(DecodePEM(text, kHostPrivateLabel));
  if (b.bytes.size() != 32) {
    // Taken before the wipe, so the message doesn't depend on what Cleanse does to the size.
    const size_t n = b.bytes.size();
    crypto::Cleanse(b.bytes);
    return Fail(Error::Wrap(kErrMalformed, fmt::format("an X25519 key is 32 bytes, not {}", n)));
  }
  return HostKeyFromPEM{std::move(b.bytes), b.rest};
}

}  // namespace korvel::dadaze::cert
