// The one HPKE construction by which every secret leaves the signer's
// custody: base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-256-GCM,
// the use's label as info, no additional data, one message per context.
// A blob is the 32-byte encapsulated key followed by the ciphertext and its
// 16-byte tag, and opens only under the label it was made with. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "signer/custody/escrow_object.h"
#include "signer/custody/key.h"

namespace korvel::signer {

// Seals plaintext once to the recipient's 32-byte X25519 public key.
Result<Bytes> WrapTo(std::span<const uint8_t> recipient_pub, std::string_view label,
                     std::span<const uint8_t> plaintext);
// Opens a blob made by WrapTo. A short blob, a wrong key, a wrong label and
// a damaged blob all fail; callers add their own prefixes.
Result<Bytes> Unwrap(std::span<const uint8_t> x25519_private, std::string_view label,
                     std::span<const uint8_t> blob);

// The labels in use. Every label is "korvel/1/" + the use, then the
// newline-separated identifiers of what is wrapped.
//
// A key seed, escrowed to the recovery key (an escrow object's `wrapped`).
std::string EscrowLabel(std::string_view ref);
// The key-encryption key, to the recovery key ("kek.recovery").
inline constexpr std::string_view kLabelKEKRecovery = "korvel/1/kek-recovery";
// The key-encryption key, to a signer's reseal transport key.
std::string ResealLabel(std::string_view transport_code);
// A key seed, to a signer's import transport key; org as the escrow object
// writes it (none named for an instance key), text for text.
std::string ImportLabel(std::string_view ref, std::string_view key_class, const NamedOrg& org);
// A predecessor CA key, to one of the signer's import keys; ca_sha is the CA
// certificate's fingerprint.
std::string ImportCALabel(std::string_view import_ref, std::string_view ca_sha);
// The offline ceremony's recovery test object, to the recovery public key.
inline constexpr std::string_view kLabelRecoveryTest = "korvel/1/recovery-test";

// The offline recovery X25519 private key, where it is used. Zero-filled
// when the value ends.
struct RecoveryKey {
  Bytes Priv;
  ~RecoveryKey() { zero(Priv); }
  // A copy of the 32-byte public key; fails when Priv is not a 32-byte key.
  Result<Bytes> Public() const;
};

// An escrow object and the seed it held; the seed is zero-filled when the
// value ends (move it out to keep it longer, and zero-fill it after use).
struct RestoredEscrow {
  EscrowObject object;
  Bytes seed;
  ~RestoredEscrow() { zero(seed); }
};

// Decodes the escrow object strictly (1 MiB at most), checks that it is to
// this recovery key (when it names one) and unwraps its seed. The seed's
// length and its match with the object's public key are the caller's to
// check.
Result<RestoredEscrow> RestoreEscrow(const RecoveryKey& key, std::span<const uint8_t> object);

}  // namespace korvel::signer
