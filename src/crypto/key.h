// Public and private keys of the algorithms the system uses (Ed25519,
// ECDSA on P-256, X25519, and RSA public keys for tokens), their import and
// export per algorithm, and signing and verification. A key is an immutable
// value: copies share one OpenSSL key by its reference count, and every
// method may run on any number of threads at once. Bad input is no error:
// an import gives nullopt and a check false; only generating a key and
// signing return errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

// OpenSSL's key; only this library's .cc files and crypto/evp.h see inside it.
struct evp_pkey_st;

namespace korvel::crypto {

enum class KeyType { kNone, kRSA, kP256, kEd25519, kX25519 };

namespace detail {
// One counted reference to an OpenSSL key and its type: copies take another
// reference, a move leaves the source empty.
class KeyRef {
 public:
  KeyRef() = default;
  // Takes ownership of pkey (may be null); the type is kNone for a kind the
  // library does not know.
  explicit KeyRef(evp_pkey_st* pkey);
  KeyRef(const KeyRef& o);
  KeyRef& operator=(const KeyRef& o);
  KeyRef(KeyRef&& o) noexcept;
  KeyRef& operator=(KeyRef&& o) noexcept;
  ~KeyRef();

  evp_pkey_st* get() const { return pkey_; }
  KeyType type() const { return type_; }

 private:
  evp_pkey_st* pkey_ = nullptr;
  KeyType type_ = KeyType::kNone;
};
}  // namespace detail

// The big-endian modulus and public exponent of an RSA key, without
// leading zero bytes.
struct RSANumbers {
  Bytes n;
  Bytes e;
};

class PublicKey {
 public:
  // No key: every check is false and every export empty.
  PublicKey() = default;

  // From a big-endian modulus and exponent; nullopt when OpenSSL refuses them.
  static std::optional<PublicKey> RSA(std::span<const uint8_t> n, std::span<const uint8_t> e);
  // From 32-byte affine coordinates; nullopt unless the point lies on P-256.
  static std::optional<PublicKey> P256(std::span<const uint8_t> x, std::span<const uint8_t> y);
  // From the 65-byte uncompressed point 0x04 || X || Y; nullopt for any
  // other form (compressed, hybrid) and for points off the curve.
  static std::optional<PublicKey> P256Point(std::span<const uint8_t> point);
  // From the 32-byte raw keys.
  static std::optional<PublicKey> Ed25519(std::span<const uint8_t> raw);
  static std::optional<PublicKey> X25519(std::span<const uint8_t> raw);
  // From a DER SubjectPublicKeyInfo that fills all of der.
  static std::optional<PublicKey> FromSPKI(std::span<const uint8_t> der);

  KeyType type() const { return ref_.type(); }
  bool empty() const { return ref_.get() == nullptr; }
  // Modulus bits of an RSA key; 0 for the others.
  int bits() const;

  // The raw form: 32 bytes for Ed25519 and X25519, the 65-byte uncompressed
  // point for P-256; empty for RSA and for no key.
  Bytes Raw() const;
  // The numbers of an RSA key; nullopt for the other kinds.
  std::optional<RSANumbers> RSA() const;
  // The DER SubjectPublicKeyInfo; empty for no key.
  Bytes SPKI() const;
  // True iff both hold the same key (two empty values are equal).
  bool operator==(const PublicKey& o) const;

  // RSASSA-PKCS1-v1_5 with SHA-256; false for a key of another type.
  bool VerifyRS256(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const;
  // ECDSA P-256 over SHA-256(msg); `der` is a DER ECDSA-Sig-Value.
  bool VerifyES256Der(std::span<const uint8_t> msg, std::span<const uint8_t> der) const;
  // The same with a 64-byte r || s signature (big-endian halves).
  bool VerifyES256Raw(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const;
  // Plain Ed25519 over msg itself, with a 64-byte signature.
  bool VerifyEd25519(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const;

 private:
  friend evp_pkey_st* Evp(const PublicKey& key);
  friend std::optional<PublicKey> PublicFromEvp(evp_pkey_st* pkey);
  // Takes ownership of pkey (may be null); nullopt for unknown kinds.
  static std::optional<PublicKey> Adopt(evp_pkey_st* pkey);

  detail::KeyRef ref_;
};

class PrivateKey {
 public:
  // No key: every signature fails.
  PrivateKey() = default;

  // A fresh key from the system's random source: P-256, Ed25519 or X25519.
  static Result<PrivateKey> Generate(KeyType type);
  // A fresh RSA key of `bits` with exponent 65537.
  static Result<PrivateKey> GenerateRSA(int bits);
  // From the 32-byte Ed25519 seed or X25519 key.
  static std::optional<PrivateKey> Ed25519(std::span<const uint8_t> seed);
  static std::optional<PrivateKey> X25519(std::span<const uint8_t> raw);
  // From a 32-byte big-endian scalar; nullopt unless it lies in [1, n-1].
  static std::optional<PrivateKey> P256(std::span<const uint8_t> scalar);
  // From an unencrypted DER PKCS #8 PrivateKeyInfo, or a DER PKCS #1
  // RSAPrivateKey, that fills all of der; nullopt when it doesn't parse or
  // holds a kind of key the library does not know. The caller clears der.
  static std::optional<PrivateKey> FromPKCS8(std::span<const uint8_t> der);
  static std::optional<PrivateKey> FromPKCS1(std::span<const uint8_t> der);
  // From a DER SEC 1 ECPrivateKey that fills all of der (an EC key only).
  static std::optional<PrivateKey> FromSEC1(std::span<const uint8_t> der);

  KeyType type() const { return ref_.type(); }
  bool empty() const { return ref_.get() == nullptr; }
  PublicKey Public() const;
  // The private half in raw form: the Ed25519 seed, the X25519 key, the
  // P-256 scalar (32 bytes each); empty for RSA. The caller clears it.
  Bytes RawPrivate() const;
  // An EC key as a DER SEC 1 ECPrivateKey; empty for any other key. The
  // caller clears it.
  Bytes SEC1() const;

  // Signatures in the forms the verifiers above take; an error for a key
  // of another type.
  Result<Bytes> SignEd25519(std::span<const uint8_t> msg) const;
  Result<Bytes> SignES256Der(std::span<const uint8_t> msg) const;
  Result<Bytes> SignES256Raw(std::span<const uint8_t> msg) const;
  Result<Bytes> SignRS256(std::span<const uint8_t> msg) const;

 private:
  friend evp_pkey_st* Evp(const PrivateKey& key);
  friend std::optional<PrivateKey> PrivateFromEvp(evp_pkey_st* pkey);
  static std::optional<PrivateKey> Adopt(evp_pkey_st* pkey);
  Result<Bytes> DigestSign(KeyType want, bool sha256, std::span<const uint8_t> msg) const;

  detail::KeyRef ref_;
};

}  // namespace korvel::crypto
