// PEM: one block with a label, standard base64 with padding in lines of 64
// characters. Reading is strict: only white space before the block, no
// headers, canonical lines, and the label the caller expects. Keys travel
// as "PUBLIC KEY" (DER SubjectPublicKeyInfo) and "PRIVATE KEY" (unencrypted
// PKCS #8) blocks, for any of the library's algorithms. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/key.h"

namespace korvel::crypto {

std::string EncodePEM(std::string_view label, std::span<const uint8_t> bytes);

// A block read from the head of a text, and the text after it.
struct PEMBlock {
  Bytes bytes;
  std::string_view rest;
};
// The first block of text, which must carry `label`. Errors are plain texts:
// "no block", "the text doesn't begin with its block", "malformed body".
// The base64 text is cleared after decoding, since it may hold a key.
Result<PEMBlock> DecodePEM(std::string_view text, std::string_view label);

std::string MarshalPublicKeyPEM(const PublicKey& key);
// Empty for no key. The text holds the secret key: the caller clears it.
std::string MarshalPrivateKeyPEM(const PrivateKey& key);

// A P-256 key as a SEC 1 "EC PRIVATE KEY" block; empty for any other key.
// The text holds the secret key: the caller clears it.
std::string MarshalECPrivateKeyPEM(const PrivateKey& key);
// The P-256 key of a first "EC PRIVATE KEY" block (as DecodePEM reads it);
// "no block" and the other DecodePEM texts, or "crypto: not a SEC 1 P-256
// private key".
Result<PrivateKey> ParseECPrivateKeyPEM(std::string_view text);

// The key of the first block of text (as DecodePEM reads it); nullopt for
// any other block or a key of a kind the library does not know.
std::optional<PublicKey> ParsePublicKeyPEM(std::string_view text);
std::optional<PrivateKey> ParsePrivateKeyPEM(std::string_view text);

// The number of X.509 certificates in the "CERTIFICATE" blocks of a text
// (a CA bundle); blocks of other labels and certificates that do not parse
// are skipped, as a trust pool's loader skips them.
int CountPEMCertificates(std::string_view text);

}  // namespace korvel::crypto
