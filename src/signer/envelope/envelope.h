// The sealed-envelope key backend, the signer's default custody: every
// private key is a 32-byte Ed25519 seed kept at rest only as an AES-256-GCM
// blob under the TPM-held key-encryption key (KEK), and escrowed to the
// offline recovery key before it is ever used. A seed is opened only for the
// moment of one signature and wiped right after; neither the KEK nor a seed
// is kept between calls.
//
// Threads: an Envelope is shared by every request thread. Each use of the
// KEK runs inside TPMKEK::With, whose one mutex serialises every seal,
// unseal and signature of the process; record reads and writes and escrow
// puts run outside it.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
#include "base/enum_text.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ids_json.h"
#include "base/json.h"
#include "signer/custody/contracts.h"
#include "signer/custody/escrow_object.h"
#include "signer/custody/key.h"
#include "signer/tpm/kek.h"

namespace korvel::signer {

// The backend's name, in key records and in its attestation.
inline constexpr std::string_view kBackendEnvelope = "envelope";

// What a re-escrow did with one key: wrote its object, or found it there.
enum class ReescrowState : uint8_t {
  kWritten,
  kPresent,
};

inline const Error kErrUnknownReescrowState = NewError("unknown re-escrow state");

// One key handled by a re-escrow.
struct ReescrowResult {
  std::string ref;
  std::string class_;
  std::optional<OrgID> org;  // left out when none
  std::string object;        // the escrow object's name
  ReescrowState state{};
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"org"};
  bool operator==(const ReescrowResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReescrowResult, (), (ref, class_, org, object, state))

// The stored text as JSON, found by argument lookup from this namespace.
using korvel::JsonRead;
using korvel::JsonWrite;

class Envelope : public KeyBackend, public DataSealer, public KeyImporter {
 public:
  std::shared_ptr<TPMKEK> KEK;          // absent: the attestation fails
  std::shared_ptr<KeyRecords> Records;  // the signer's key records
  std::shared_ptr<EscrowStore> Escrow;  // absent: only "dnsauth" keys can be made
  Bytes RecoveryPub;                    // the recovery X25519 public key (32 bytes)

  // backend "envelope", detail {pcr_map, pcrs, kek: "tpm-sealed"}; every
  // refusal wraps kErrCustodyFloor.
  Result<BackendAttestation> Attest(const Context& ctx) override;
  // Escrow (every class but "dnsauth"), then seal, then record.
  Result<std::pair<KeyRef, Bytes>> Generate(const Context& ctx, std::string_view key_class,
                                            const std::optional<OrgID>& org) override;
  Result<Bytes> Public(const Context& ctx, std::string_view ref) override;
  // Pure Ed25519; kErrNoSuchKey for an unknown ref or a key of another
  // backend; "signer: unseal key: %w" when the blob does not open.
  Result<Bytes> Sign(const Context& ctx, std::string_view ref,
                     std::span<const uint8_t> message) override;

  // Under "korvel/1/data\n" + label.
  Result<Bytes> SealData(const Context& ctx, std::string_view label,
                         std::span<const uint8_t> data) override;
  Result<Bytes> UnsealData(const Context& ctx, std::string_view label,
                           std::span<const uint8_t> sealed) override;

  // A key made elsewhere, escrowed whatever its class; the caller's seed is
  // left as it is.
  Result<std::pair<KeyRef, Bytes>> ImportKey(const Context& ctx, std::string_view key_class,
                                             const std::optional<OrgID>& org,
                                             std::span<const uint8_t> seed) override;

  // Brings back an escrowed key under its old ref: a new record, or the
  // existing record of the same key re-sealed in place (keeping its escrow
  // ref). The seed must be the object's key; the caller zero-fills it.
  Status ImportEscrowed(const Context& ctx, const EscrowObject& object,
                        std::span<const uint8_t> seed);

  // Writes the escrow object of a new key under ref + ".escrow.json" and
  // returns that name.
  Result<std::string> escrow(const Context& ctx, std::string_view ref, std::string_view key_class,
                             const std::optional<OrgID>& org, std::span<const uint8_t> public_key,
                             std::span<const uint8_t> seed);

  // Escrows one existing key (in the context's org) to RecoveryPub under
  // ref + "." + the recovery key's id + ".escrow.json" and points its record
  // there. An object already under that name counts as "present" only when
  // it is this key's object for this recovery key. *result is filled as far
  // as the work got, on failure too.
  Status reescrow(const Context& ctx, std::string_view ref, ReescrowResult* result);

 private:
  // Seals the seed under the KEK and writes the new record.
  Status sealAndRecord(const Context& ctx, KeyRecord record, std::span<const uint8_t> seed);
};

// The additional data of a sealed key seed and of sealed caller data.
std::string KeyAAD(std::string_view ref, std::string_view key_class);
std::string DataAAD(std::string_view label);

// "sk_<class>_<24 hex>".
inline KeyRef newRef(std::string_view key_class) { return NewRef(key_class); }

// The name of a key's escrow object after a re-escrow to recovery_pub.
std::string ReescrowName(std::string_view ref, std::span<const uint8_t> recovery_pub);

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::ReescrowResult);

namespace korvel {

// Each enumerator beside its text, in declared order.
template <>
struct EnumTexts<signer::ReescrowState> {
  static constexpr auto kList = std::to_array<EnumText<signer::ReescrowState>>(
      {{signer::ReescrowState::kWritten, "written"}, {signer::ReescrowState::kPresent, "present"}});
  static const Error& Unknown() { return signer::kErrUnknownReescrowState; }
};

}  // namespace korvel
