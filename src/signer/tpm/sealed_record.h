// The sealed-object record kept in "kek.tpm" and in the transport key files:
// a proto3 message, encoded and decoded here by hand (varints and
// length-delimited fields only). Pure functions.
//
//   1 priv            bytes   TPM2B_PRIVATE's buffer as Create returned it
//   2 pub             bytes   the TPMT_PUBLIC, marshalled
//   3 pcrs            repeated uint32 (written packed; read packed or not)
//   4 hash            enum    PCR bank: 11 SHA-256 (4 SHA-1, 12, 13, 0)
//   5 srk             enum    parent type: 35 ECC (1 RSA, 0)
//   6 certified_pcrs  message {1 hash enum, 2 map<uint32, bytes> pcrs}
//   7 creation_data   bytes   the TPMS_CREATION_DATA, marshalled
//   8 ticket          bytes   the TPMT_TK_CREATION, marshalled
//
// As proto3 does, fields at their default (empty, zero) are not written,
// except inside map entries, whose key and value are always written;
// unknown fields are skipped when reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace korvel::signer {

inline constexpr uint32_t kHashSHA256 = 11;
inline constexpr uint32_t kObjectECC = 35;

struct CertifiedPCRs {
  uint32_t hash = 0;
  std::map<uint32_t, Bytes> pcrs;
  bool operator==(const CertifiedPCRs&) const = default;
};

struct SealedRecord {
  Bytes priv;
  Bytes pub;
  std::vector<uint32_t> pcrs;
  uint32_t hash = 0;
  uint32_t srk = 0;
  std::optional<CertifiedPCRs> certified_pcrs;
  Bytes creation_data;
  Bytes ticket;
  bool operator==(const SealedRecord&) const = default;
};

Bytes EncodeSealedRecord(const SealedRecord& r);
// Errors read "proto: ..." (truncated input, a bad wire type, an overlong
// varint, a value too large for its field).
Result<SealedRecord> DecodeSealedRecord(std::span<const uint8_t> data);

}  // namespace korvel::signer
