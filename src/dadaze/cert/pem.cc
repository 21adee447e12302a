// PEM forms of certificates and keys: one block with a fixed label, standard
// base64 with padding in lines of 64 characters. Reading is strict: only
// white space before the block, no headers, canonical lines, and the label
// the caller expects.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "base/encoding.h"
#include "dadaze/cert/cert.h"

namespace korvel::dadaze::cert {
namespace {

constexpr std::string_view kCertLabel = "DADAZE CERT";
constexpr std::string_view kSigningKeyLabel = "DADAZE SIGNING KEY";
constexpr std::string_view kHostPublicLabel = "DADAZE HOST PUBLIC KEY";
constexpr std::string_view kHostPrivateLabel = "DADAZE HOST PRIVATE KEY";
constexpr size_t kLine = 64;

std::string EncodePEM(std::string_view label, std::span<const uint8_t> bytes) {
  const std::string b64 = StdB64Encode(bytes);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (size_t i = 0; i < b64.size(); i += kLine) {
    out.append(b64, i, kLine);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

struct Block {
  Bytes bytes;
  std::string_view rest;
};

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

Result<Block> DecodePEM(std::string_view text, std::string_view label) {
  const auto bad = [&](std::string_view why) {
    return Fail(Error::Wrap(kErrPEM, fmt::format("{}: {}", label, why)));
  };
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return bad("no block");
  std::string_view rest = text.substr(start), line;
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  if (!TakeLine(&rest, &line) || line != begin) return bad("the text doesn't begin with its block");
  std::string b64;
  bool short_line = false;
  while (true) {
    bool full = TakeLine(&rest, &line);
    if (!full) {  // the last line of the text, without a line end
      line = rest;
      rest = {};
    }
    if (line == end) break;
    if (!full || line.empty() || line.size() > kLine || short_line) return bad("malformed body");
    short_line = line.size() < kLine;
    b64.append(line);
  }
  std::optional<Bytes> bytes = StdB64Decode(b64);
  OPENSSL_cleanse(b64.data(), b64.size());  // it may hold a private key
  if (b64.empty() || !bytes) return bad("malformed body");
  return Block{std::move(*bytes), rest};
}

Result<std::string> HostKeyPEM(std::string_view label, std::span<const uint8_t> key) {
  if (key.size() != 32)
    return Fail(fmt::format("cert: an X25519 key is 32 bytes, not {}", key.size()));
  return EncodePEM(label, key);
}

bool SigningKeyFits(const SigningKey& k) {
  if (k.curve == Curve::kCurve25519) return k.key.size() == 32 || k.key.size() == 64;
  return k.curve == Curve::kP256 && k.key.size() == 32;
}

}  // namespace

std::string Certificate::MarshalPEM() const { return EncodePEM(kCertLabel, encoded_); }

Result<FromPEM> ParsePEM(std::string_view text) {
  Block b = KORVEL_TRY(DecodePEM(text, kCertLabel));
  Certificate c = KORVEL_TRY(Parse(b.bytes));
  return FromPEM{std::move(c), b.rest};
}

Result<SigningKeyFromPEM> ParseSigningKeyPEM(std::string_view text) {
  Block b = KORVEL_TRY(DecodePEM(text, kSigningKeyLabel));
  SigningKey k;
  if (!b.bytes.empty()) {
    k.curve = static_cast<Curve>(b.bytes[0]);
    k.key.assign(b.bytes.begin() + 1, b.bytes.end());
    OPENSSL_cleanse(b.bytes.data(), b.bytes.size());
  }
  if (b.bytes.empty() || !SigningKeyFits(k)) {
    OPENSSL_cleanse(k.key.data(), k.key.size());
    return Fail(Error::Wrap(kErrMalformed, "not a signing key of a known curve and length"));
  }
  return SigningKeyFromPEM{std::move(k), b.rest};
}

Result<std::string> MarshalSigningKeyPEM(const SigningKey& key) {
  if (!SigningKeyFits(key)) return Fail("cert: not a signing key of a known curve and length");
  Bytes body{static_cast<uint8_t>(key.curve)};
  body.insert(body.end(), key.key.begin(), key.key.end());
  std::string pem = EncodePEM(kSigningKeyLabel, body);
  OPENSSL_cleanse(body.data(), body.size());
  return pem;
}

Result<std::string> MarshalHostPublicKeyPEM(std::span<const uint8_t> key) {
  return HostKeyPEM(kHostPublicLabel, key);
}

Result<std::string> MarshalHostPrivateKeyPEM(std::span<const uint8_t> key) {
  return HostKeyPEM(kHostPrivateLabel, key);
}

}  // namespace korvel::dadaze::cert
