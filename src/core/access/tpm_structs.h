// The TPM 2.0 structures a client's agent sends in its same-TPM proof, read
// from and written to their canonical big-endian wire form: TPMT_PUBLIC (all
// four object types) and TPMS_ATTEST (every attestation type; the certify
// info is kept, the other kinds as their raw bytes). Reading checks each
// union selector and each sized buffer's bound, so a value that reads back
// writes out to exactly the bytes it was read from; bytes after the
// structure are not read (a caller that needs the whole input to be one
// structure compares the written form). Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace korvel::core::tpm {

// Algorithm identifiers (TPM_ALG_ID).
inline constexpr uint16_t kAlgRSA = 0x0001;
inline constexpr uint16_t kAlgHMAC = 0x0005;
inline constexpr uint16_t kAlgKeyedHash = 0x0008;
inline constexpr uint16_t kAlgXOR = 0x000A;
inline constexpr uint16_t kAlgSHA256 = 0x000B;
inline constexpr uint16_t kAlgNull = 0x0010;
inline constexpr uint16_t kAlgRSASSA = 0x0014;
inline constexpr uint16_t kAlgECDSA = 0x0018;
inline constexpr uint16_t kAlgECDAA = 0x001A;
inline constexpr uint16_t kAlgECC = 0x0023;
inline constexpr uint16_t kAlgSymCipher = 0x0025;
inline constexpr uint16_t kAlgAES = 0x0006;
inline constexpr uint16_t kAlgCFB = 0x0043;

inline constexpr uint16_t kECCNistP256 = 0x0003;

// TPMA_OBJECT bits.
inline constexpr uint32_t kAttrFixedTPM = 1u << 1;
inline constexpr uint32_t kAttrFixedParent = 1u << 4;
inline constexpr uint32_t kAttrSensitiveDataOrigin = 1u << 5;
inline constexpr uint32_t kAttrUserWithAuth = 1u << 6;
inline constexpr uint32_t kAttrNoDA = 1u << 10;
inline constexpr uint32_t kAttrRestricted = 1u << 16;
inline constexpr uint32_t kAttrDecrypt = 1u << 17;
inline constexpr uint32_t kAttrSign = 1u << 18;

// TPMS_ATTEST's magic and the attestation types (TPM_ST).
inline constexpr uint32_t kGeneratedValue = 0xFF544347;
inline constexpr uint16_t kSTAttestNV = 0x8014;
inline constexpr uint16_t kSTAttestCommandAudit = 0x8015;
inline constexpr uint16_t kSTAttestSessionAudit = 0x8016;
inline constexpr uint16_t kSTAttestCertify = 0x8017;
inline constexpr uint16_t kSTAttestQuote = 0x8018;
inline constexpr uint16_t kSTAttestTime = 0x8019;
inline constexpr uint16_t kSTAttestCreation = 0x801A;
inline constexpr uint16_t kSTAttestNVDigest = 0x801C;

// TPMT_SYM_DEF_OBJECT: key_bits and mode are on the wire only when
// algorithm is not TPM_ALG_NULL.
struct SymDef {
  uint16_t algorithm = kAlgNull;
  uint16_t key_bits = 0;
  uint16_t mode = 0;
  bool operator==(const SymDef&) const = default;
};

// A scheme with its details: hash for every scheme but TPM_ALG_NULL (and
// RSAES, which has none); extra is the ECDAA count or the keyed-hash XOR
// scheme's KDF.
struct Scheme {
  uint16_t scheme = kAlgNull;
  uint16_t hash = 0;
  uint16_t extra = 0;
  bool operator==(const Scheme&) const = default;
};

// TPMT_PUBLIC. Which of the parameter and unique fields are on the wire
// follows `type`:
//   RSA:        symmetric, scheme, rsa_key_bits, rsa_exponent; unique (modulus)
//   ECC:        symmetric, scheme, curve, kdf; ecc_x, ecc_y
//   KEYEDHASH:  scheme; unique (digest)
//   SYMCIPHER:  symmetric; unique (digest)
struct Public {
  uint16_t type = 0;
  uint16_t name_alg = 0;
  uint32_t attributes = 0;
  Bytes auth_policy;
  SymDef symmetric;
  Scheme scheme;
  uint16_t rsa_key_bits = 0;
  uint32_t rsa_exponent = 0;  // 0 means 65537
  uint16_t curve = 0;
  Scheme kdf;
  Bytes unique;
  Bytes ecc_x, ecc_y;
  bool operator==(const Public&) const = default;
};

struct ClockInfo {
  uint64_t clock = 0;
  uint32_t reset_count = 0;
  uint32_t restart_count = 0;
  uint8_t safe = 0;
  bool operator==(const ClockInfo&) const = default;
};

// TPMS_ATTEST. For kSTAttestCertify the attested member is name and
// qualified_name; for the other types it is kept as its wire bytes in
// `attested` (read through, so its structure was checked).
struct Attest {
  uint32_t magic = 0;
  uint16_t type = 0;
  Bytes qualified_signer;
  Bytes extra_data;
  ClockInfo clock;
  uint64_t firmware_version = 0;
  Bytes name;            // certify: the certified object's name
  Bytes qualified_name;  // certify
  Bytes attested;        // the other types
  bool operator==(const Attest&) const = default;
};

// A structure read from the head of the input, and how many bytes it took.
template <class T>
struct Decoded {
  T value;
  size_t size = 0;
};

// Errors name the field that doesn't read ("TPMT_PUBLIC.unique: ...").
Result<Decoded<Public>> DecodePublic(std::span<const uint8_t> in);
Result<Decoded<Attest>> DecodeAttest(std::span<const uint8_t> in);

// The wire forms. A value not made by the decoders is written as its
// fields say (a sized buffer longer than 65535 bytes is cut to its length
// field's range, which no decoder gives).
Bytes MarshalPublic(const Public& p);
Bytes MarshalAttest(const Attest& a);

}  // namespace korvel::core::tpm
