// The overlay engine's certificates: a certificate names a host or a CA, the
// overlay networks it may use, the networks it may route for others (unsafe
// networks), its groups, its validity, its public key and its curve, and is
// signed by its issuer CA (or by itself, for a CA). This library builds and
// signs them through a callback (the private key stays with the caller),
// reads them strictly, and reads and writes their PEM forms and the keys'.
// Certificates are immutable values; every function is pure and safe from
// any thread.
//
// Encoding. All integers are big-endian; each length and count is exact and
// nothing may follow the last field, so one certificate has one encoding.
//   certificate := tbs signature
//   tbs         := "DZCT" u16(len(body)) body           (the bytes signed)
//   body        := u8 version (1 or 2)
//                  u8 curve (1 Curve25519, 2 P-256)
//                  u8 flags (bit 0: CA; the other bits zero)
//                  u8 len, name
//                  u8 count, networks        network := u8 family (4 or 6),
//                  u8 count, unsafe networks            the 4 or 16 address
//                                                       bytes, u8 prefix length
//                  u8 count, groups          group := u8 len (>= 1), text
//                  i64 not before, i64 not after (Unix seconds)
//                  u8 len, public key (32 bytes for Curve25519; 65 bytes,
//                                      0x04 || X || Y, for P-256)
//                  u8 len (0 self-signed, or 32), the issuer's fingerprint
//   signature   := u8 len (64), the issuer's signature over tbs: Ed25519 by
//                  the CA key for Curve25519, ECDSA P-256 over SHA-256 as
//                  r || s for P-256.
// The fingerprint is the lower-case hex SHA-256 of the whole certificate.
// Version 1 is the earlier format of the same layout; it is read so that
// callers can tell it apart. Under a Curve25519 CA, host keys are X25519.
//
// PEM: "-----BEGIN DADAZE CERT-----", standard base64 with padding in lines
// of 64 characters, "-----END DADAZE CERT-----". Host keys (X25519, 32
// bytes) are "DADAZE HOST PUBLIC KEY" and "DADAZE HOST PRIVATE KEY"; a
// signing key is "DADAZE SIGNING KEY" holding a curve byte and the key
// (a 32-byte Ed25519 seed, or seed and public key, for Curve25519; a
// 32-byte scalar for P-256).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"

namespace korvel::dadaze::cert {

enum class Curve : uint8_t { kCurve25519 = 1, kP256 = 2 };
// "CURVE25519" or "P256".
std::string_view CurveName(Curve c);

inline constexpr int kVersion1 = 1;
inline constexpr int kVersion2 = 2;

// Bytes that are not one certificate (or key) in the strict encoding.
inline const Error kErrMalformed = NewError("cert: malformed certificate");
// Text that is not one PEM block of the expected kind.
inline const Error kErrPEM = NewError("cert: malformed PEM");
// A certificate whose validity, groups, networks or unsafe networks lie
// outside its issuer's, or an issuer that cannot sign it.
inline const Error kErrOutsideIssuer = NewError("cert: outside the issuer's bounds");
// A private key that does not belong to the certificate.
inline const Error kErrKeyMismatch = NewError("cert: the private key isn't this certificate's");

// What a certificate says, as the caller builds it.
struct Details {
  int version = kVersion2;
  std::string name;
  // Each the holder's address and the length of its network; the address
  // need not be masked.
  std::vector<IPPrefix> networks;
  std::vector<IPPrefix> unsafe_networks;
  std::vector<std::string> groups;
  bool is_ca = false;
  Time not_before{};  // whole seconds
  Time not_after{};   // whole seconds, not before not_before
  Bytes public_key;
  Curve curve = Curve::kCurve25519;
  bool operator==(const Details&) const = default;
};

// Signs the bytes given (the certificate's tbs) with the issuer's private
// key: a 64-byte signature in the form of the curve, or an error.
using SignFunc = std::function<Result<Bytes>(std::span<const uint8_t> to_sign)>;

class Certificate {
 public:
  const Details& details() const { return d_; }
  int Version() const { return d_.version; }
  const std::string& Name() const { return d_.name; }
  const std::vector<IPPrefix>& Networks() const { return d_.networks; }
  const std::vector<IPPrefix>& UnsafeNetworks() const { return d_.unsafe_networks; }
  const std::vector<std::string>& Groups() const { return d_.groups; }
  bool IsCA() const { return d_.is_ca; }
  Time NotBefore() const { return d_.not_before; }
  Time NotAfter() const { return d_.not_after; }
  const Bytes& PublicKey() const { return d_.public_key; }
  Curve GetCurve() const { return d_.curve; }
  // The issuer's fingerprint; empty for a self-signed certificate.
  std::string Issuer() const;
  // Lower-case hex SHA-256 of the encoding.
  std::string Fingerprint() const;
  // True iff now is after not_after.
  bool Expired(Time now) const;

  // The strict encoding, and its PEM form.
  const Bytes& Marshal() const { return encoded_; }
  std::string MarshalPEM() const;

  // True iff the signature verifies with public_key under the certificate's
  // curve (the issuer's key; the certificate's own for a self-signed CA).
  bool CheckSignature(std::span<const uint8_t> public_key) const;
  // Ok iff key, a private key of curve, is the one behind PublicKey(): an
  // Ed25519 seed (or seed and public key) for a Curve25519 CA, an X25519 key
  // for a Curve25519 host, a P-256 scalar for P-256. Else kErrKeyMismatch.
  Status VerifyPrivateKey(Curve curve, std::span<const uint8_t> key) const;

  bool operator==(const Certificate& o) const { return encoded_ == o.encoded_; }

 private:
  friend Result<Certificate> Parse(std::span<const uint8_t> data);
  friend Result<Certificate> Sign(const Details& d, const Certificate* issuer,
                                  const SignFunc& sign);

  Details d_;
  Bytes issuer_;   // raw SHA-256 of the issuer's encoding, or empty
  Bytes encoded_;  // tbs || signature
  size_t tbs_len_ = 0;
};

// Signs a certificate with issuer (null: self-signed, for a CA only) through
// sign. Refuses details that cannot be encoded, and, under an issuer, one
// that is not a CA of the same curve, a validity outside the issuer's, and
// groups, networks or unsafe networks outside the issuer's (an issuer
// without any of these does not restrict them). The signature is checked
// against the issuer's key before the certificate is returned.
Result<Certificate> Sign(const Details& d, const Certificate* issuer, const SignFunc& sign);

// Ok iff details d lie within issuer's bounds as Sign requires (a CA of the
// same curve whose validity, groups, networks and unsafe networks hold
// them); kErrOutsideIssuer with the first fault. Verifiers of a chain call
// it too, so that a CA's bounds hold whoever signed under it.
Status WithinIssuer(const Details& d, const Certificate& issuer);

// Reads one certificate in the strict encoding; kErrMalformed with the
// fault for anything else.
Result<Certificate> Parse(std::span<const uint8_t> data);

// A certificate read from the head of a text, and the text after its block.
struct FromPEM {
  Certificate cert;
  std::string_view rest;
};
// Reads the first PEM block of text (only white space may precede it); it
// must be a certificate.
Result<FromPEM> ParsePEM(std::string_view text);

// A private key that signs certificates.
struct SigningKey {
  Curve curve = Curve::kCurve25519;
  Bytes key;
  bool operator==(const SigningKey&) const = default;
};
struct SigningKeyFromPEM {
  SigningKey key;
  std::string_view rest;
};
Result<SigningKeyFromPEM> ParseSigningKeyPEM(std::string_view text);
Result<std::string> MarshalSigningKeyPEM(const SigningKey& key);

// X25519 host keys (32 bytes each) as PEM.
Result<std::string> MarshalHostPublicKeyPEM(std::span<const uint8_t> key);
Result<std::string> MarshalHostPrivateKeyPEM(std::span<const uint8_t> key);
// Reads the first PEM block of text, which must be a host private key of 32
// bytes; the caller clears the key when done with it.
struct HostKeyFromPEM {
  Bytes key;
  std::string_view rest;
};
Result<HostKeyFromPEM> ParseHostPrivateKeyPEM(std::string_view text);

}  // namespace korvel::dadaze::cert
