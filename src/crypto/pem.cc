#include "crypto/pem.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/evp.h"
#include "crypto/secret.h"

namespace korvel::crypto {
namespace {

constexpr std::string_view kPublicLabel = "PUBLIC KEY";
constexpr std::string_view kPrivateLabel = "PRIVATE KEY";
constexpr std::string_view kECPrivateLabel = "EC PRIVATE KEY";
constexpr size_t kLine = 64;

using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO_free>>;

// Takes one line off the front of *text, without its "\n" or "\r\n"; false
// when text holds no line end.
bool TakeLine(std::string_view* text, std::string_view* line) {
  size_t nl = text->find('\n');
  if (nl == std::string_view::npos) return false;
  *line = text->substr(0, nl);
  if (line->ends_with('\r')) line->remove_suffix(1);
  text->remove_prefix(nl + 1);
  return true;
}

}  // namespace

std::string EncodePEM(std::string_view label, std::span<const uint8_t> bytes) {
  std::string b64 = StdB64Encode(bytes);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (size_t i = 0; i < b64.size(); i += kLine) {
    out.append(b64, i, kLine);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", label);
  Cleanse(b64);
  return out;
}

Result<PEMBlock> DecodePEM(std::string_view text, std::string_view label) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return Fail("no block");
  std::string_view rest = text.substr(start), line;
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  if (!TakeLine(&rest, &line) || line != begin)
    return Fail("the text doesn't begin with its block");
  std::string b64;
  bool short_line = false;
  while (true) {
    bool full = TakeLine(&rest, &line);
    if (!full) {  // the last line of the text, without a line end
      line = rest;
      rest = {};
    }
    if (line == end) break;
    if (!full || line.empty() || line.size() > kLine || short_line) {
      Cleanse(b64);
      return Fail("malformed body");
    }
    short_line = line.size() < kLine;
    b64.append(line);
  }
  std::optional<Bytes> bytes = StdB64Decode(b64);
  Cleanse(b64);
  if (b64.empty() || !bytes) return Fail("malformed body");
  return PEMBlock{std::move(*bytes), rest};
}

std::string MarshalPublicKeyPEM(const PublicKey& key) {
  if (key.empty()) return "";
  return EncodePEM(kPublicLabel, key.SPKI());
}

std::string MarshalPrivateKeyPEM(const PrivateKey& key) {
  if (key.empty()) return "";
  Pkcs8Ptr info(EVP_PKEY2PKCS8(Evp(key)));
  const int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : -1;
  if (n <= 0) {
    ERR_clear_error();
    return "";
  }
  Bytes der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  std::string pem;
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) == n) pem = EncodePEM(kPrivateLabel, der);
  Cleanse(der);
  return pem;
}

std::optional<PublicKey> ParsePublicKeyPEM(std::string_view text) {
  Result<PEMBlock> b = DecodePEM(text, kPublicLabel);
  if (!b) return std::nullopt;
  return PublicKey::FromSPKI(b->bytes);
}

std::string MarshalECPrivateKeyPEM(const PrivateKey& key) {
  if (key.type() != KeyType::kP256) return "";
  Bytes der = key.SEC1();
  std::string pem = der.empty() ? "" : EncodePEM(kECPrivateLabel, der);
  Cleanse(der);
  return pem;
}

Result<PrivateKey> ParseECPrivateKeyPEM(std::string_view text) {
  PEMBlock b = KORVEL_TRY(DecodePEM(text, kECPrivateLabel));
  std::optional<PrivateKey> key = PrivateKey::FromSEC1(b.bytes);
  Cleanse(b.bytes);
  if (!key || key->type() != KeyType::kP256) return Fail("crypto: not a SEC 1 P-256 private key");
  return std::move(*key);
}

std::optional<PrivateKey> ParsePrivateKeyPEM(std::string_view text) {
  Result<PEMBlock> b = DecodePEM(text, kPrivateLabel);
  if (!b) return std::nullopt;
  std::optional<PrivateKey> key = PrivateKey::FromPKCS8(b->bytes);
  Cleanse(b->bytes);
  return key;
}

int CountPEMCertificates(std::string_view text) {
  int n = 0;
  std::string_view rest = text;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  for (size_t at; (at = rest.find(kBegin)) != std::string_view::npos;) {
    rest = rest.substr(at);
    BIO* bio = BIO_new_mem_buf(rest.data(), static_cast<int>(rest.size()));
    if (!bio) break;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (cert) {
      ++n;
      X509_free(cert);
    }
    rest = rest.substr(kBegin.size());
  }
  return n;
}

}  // namespace korvel::crypto
