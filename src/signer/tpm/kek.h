// The signer's key-encryption key (KEK): 32 random bytes kept in the state
// directory sealed to the host's TPM under a policy on the PCRs of a PCR map
// ("kek.tpm"), wrapped to the offline recovery key ("kek.recovery") and
// described by "kek.json". TPMKEK owns those files, the PCR check, sealing,
// unsealing, the ceremony transport keys and the one mutex around every use.
//
// Threads: a TPMKEK is shared by every request thread. Init, With,
// ResealRequest, InstallReseal, Rewrap (through With) and the transport
// methods take the mutex themselves; the lower steps (ReadPCRs, checkPCRs,
// seal, unseal, store, meta, writeAtomic) take no lock and are called either
// under it by the methods above or read-only (the backend's attestation).
// A function given to With must not call any method that takes the mutex.
//
// Every failure of the TPM, the PCRs or a sealed object wraps
// kErrCustodyFloor ("signer: custody floor not met: ..."). Key material is
// never kept between calls and is zero-filled on every way out.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "signer/tpm/reseal.h"
#include "tpm/channel.h"

namespace korvel::signer {

// The measured state of the signer host's boot image: the PCRs the KEK is
// sealed to and their expected SHA-256 values. Read from a JSON file by
// LoadPCRMap; member names match without regard to case.
struct PCRMap {
  std::string image;     // names the map in messages, kek.json and attestations
  std::string recorded;  // descriptive
  std::string bank;      // "sha256"
  std::vector<uint32_t> pcrs;
  // Decimal index -> 64 lower-case hex digits (upper case is lowered at load).
  std::map<std::string, std::string> values;
  bool secure_boot = false;  // descriptive
  bool vtpm = false;         // descriptive
  std::string evidence;      // descriptive
  bool operator==(const PCRMap&) const = default;
};
BOOST_DESCRIBE_STRUCT(PCRMap, (),
                      (image, recorded, bank, pcrs, values, secure_boot, vtpm, evidence))

// Reads and checks a PCR map file. Read and JSON errors come back unchanged;
// otherwise "pcr map <path>: needs an image label, the sha256 bank, PCRs and
// a value per PCR" or "pcr map <path>: PCR <i> needs a 64-hex sha256 value".
Result<PCRMap> LoadPCRMap(const std::string& path);

// Decimal PCR index -> its SHA-256 value as 64 lower-case hex digits.
using PCRValues = std::map<std::string, std::string>;

// The content of "kek.json".
struct kekMeta {
  std::string pcr_map;  // the PCR map's image label when the KEK was sealed
  Bytes recovery_pub;   // the recovery X25519 public key (32 bytes)
  bool operator==(const kekMeta&) const = default;
};
BOOST_DESCRIBE_STRUCT(kekMeta, (), (pcr_map, recovery_pub))

// Transport key kinds.
inline constexpr std::string_view kTransportReseal = "reseal";
inline constexpr std::string_view kTransportImport = "import";

class TPMKEK {
 public:
  tpm::TPMOpener Open;        // opens the TPM for each use
  std::optional<PCRMap> Map;  // the PCR map; every TPM step refuses without it
  std::string Dir;            // the state directory

  // File names in Dir.
  static constexpr std::string_view kSealedFile = "kek.tpm";
  static constexpr std::string_view kRecoveryFile = "kek.recovery";
  static constexpr std::string_view kMetaFile = "kek.json";
  static constexpr std::string_view kPreResealSuffix = ".pre-reseal";
  std::string Path(std::string_view file) const;  // Dir + "/" + file
  // "transport-" + kind + ".tpm" in Dir.
  std::string TransportPath(std::string_view kind) const;

  // --- PCRs, sealing and the KEK (no lock unless said) ---

  // The current SHA-256 values of the map's PCRs. "%w: no TPM: %v",
  // "%w: read PCRs: %v".
  Result<PCRValues> ReadPCRs() const;
  // ReadPCRs, then each of the map's values in string order of the index
  // ("10" before "7"); the first that differs gives
  // "%w: PCR <i> doesn't match pcr map <quoted image>".
  Result<PCRValues> checkPCRs() const;
  // Creates the KEK and its three files; takes the mutex. Refuses when
  // kek.tpm exists ("signer: a KEK already exists in this state directory")
  // and for a recovery key that isn't 32 bytes ("signer: recovery public
  // key: %w"); then checkPCRs.
  Status Init(std::span<const uint8_t> recovery_pub) EXCLUDES(mu);
  // Seals the KEK, wraps it to recovery_pub, and writes kek.tpm,
  // kek.recovery and kek.json in that order (the first failure stops it).
  // Caller holds the mutex.
  Status store(std::span<const uint8_t> kek, std::span<const uint8_t> recovery_pub) REQUIRES(mu);
  // The serialised sealed-object record ("kek.tpm" format) of data under
  // the map's PCRs at their current values. "%w: no TPM", "%w: SRK: %v",
  // "%w: seal: %v".
  Result<Bytes> seal(std::span<const uint8_t> data) const;
  // Opens a sealed-object record made by seal: checkPCRs first, then
  // "%w: sealed blob: %v", "%w: no TPM: %v", "%w: SRK: %v", "%w: unseal: %v".
  // The caller zero-fills the result (ZeroOnExit).
  Result<Bytes> unseal(std::span<const uint8_t> sealed) const;
  // Holding the mutex from the PCR check until fn returns: unseals kek.tpm
  // and calls fn with the 32-byte KEK, which is zero-filled afterwards.
  // "%w: no sealed KEK: %v", "%w: sealed KEK: %v", then as unseal. Returns
  // fn's result.
  Status With(const std::function<Status(std::span<const uint8_t> kek)>& fn) EXCLUDES(mu);
  // Replaces path durably (temporary file, sync, rename, directory sync),
  // mode 0600; a failure leaves the previous file as it was.
  Status writeAtomic(const std::string& path, std::span<const uint8_t> data) const;
  // kek.json, decoded; read and decode errors unchanged.
  Result<kekMeta> meta() const;

  // --- Ceremony transport keys ("reseal", "import"); each takes the mutex ---

  // checkPCRs, a new X25519 key, its private half sealed (seal) into the
  // kind's transport file (mode 0600, replacing any earlier one); returns
  // the 32-byte public key.
  Result<Bytes> newTransport(std::string_view kind) EXCLUDES(mu);
  // Unseals the kind's transport key; its public key must equal
  // transport_pub. "no <kind> transport key on this signer (make a request
  // first): %w", "the bundle is for transport key <code>, but this signer's
  // <kind> request is <code>". Returns the 32-byte X25519 private key, for
  // Unwrap; the caller zero-fills it (ZeroOnExit).
  Result<Bytes> openTransport(std::string_view kind, std::span<const uint8_t> transport_pub)
      EXCLUDES(mu);
  // Deletes the kind's transport file; a failure to delete is returned.
  Status dropTransport(std::string_view kind) EXCLUDES(mu);
  // The kind's transport public key, from its unsealed private half; a read
  // failure unchanged.
  Result<Bytes> currentTransport(std::string_view kind) EXCLUDES(mu);

  // --- Ceremonies ---

  // Holding the mutex: the reseal request from kek.json and kek.recovery,
  // with a new "reseal" transport key. "no kek.json in the state directory:
  // %w", "no KEK recovery wrap in the state directory: %w".
  Result<signer::ResealRequest> ResealRequest() EXCLUDES(mu);
  // Holding the mutex: opens the bundle with the "reseal" transport key,
  // moves kek.tpm aside to kek.tpm.pre-reseal, stores the KEK afresh under
  // the current PCR map and kek.json's recovery key, drops the transport
  // key. "open the re-seal bundle: %w", "the KEK is %d bytes".
  Status InstallReseal(const ResealBundle& bundle) EXCLUDES(mu);
  // Wraps the KEK to a new recovery key and rewrites kek.recovery and
  // kek.json; true when something changed, false when kek.json already
  // names that key. "recovery public key: %w" for a key of the wrong size.
  Result<bool> Rewrap(std::span<const uint8_t> new_recovery_pub) EXCLUDES(mu);

 private:
  // A channel to the TPM: "%w: no pcr map is loaded", "%w: no TPM: %v".
  Result<tpm::TPMChannel> openTPM() const;
  // ReadPCRs and checkPCRs over a channel already open.
  Result<PCRValues> readPCRsOn(tpm::TPMChannel& tpm) const;
  Result<PCRValues> checkPCRsOn(tpm::TPMChannel& tpm) const;

  // Unlocked bodies of the transport methods, for the ceremonies that
  // already hold mu.
  Result<Bytes> newTransportLocked(std::string_view kind) REQUIRES(mu);
  Result<Bytes> openTransportLocked(std::string_view kind, std::span<const uint8_t> transport_pub)
      REQUIRES(mu);
  Status dropTransportLocked(std::string_view kind) REQUIRES(mu);

  // Serialises every use of the KEK and of its files (kek.tpm,
  // kek.recovery, kek.json and the transport files in Dir): it guards no
  // member but the files, so the functions that touch them say whether they
  // take it (EXCLUDES) or need it held (REQUIRES).
  Mutex mu;
};

// The transport code of an X25519 public key, "XXXX-XXXX": characters 2 to
// 9 of its key id of kind "x25519-transport", upper-cased.
std::string TransportCode(std::span<const uint8_t> transport_pub);

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(FromValue, korvel::signer::PCRMap);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::kekMeta);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::PCRMap);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::kekMeta);
