// The TPM key store on a computer whose TPM is reached through tpm2-tss (a
// Linux computer): named ECDSA P-256 device keys held by the TPM, which can
// only sign and can never leave it. The TPM keeps nothing by name: what it
// hands back for a new key (the public area and the private area wrapped by
// its storage root key) is kept in a file of the user's, mode 0600, named
// after the key, in the key folder (TPMKeyDir). Only this TPM can load such
// a file, and it refuses one that was changed, so a copied or damaged file
// signs nothing. A TPMKey opens a channel to the TPM for each signature and
// keeps none open between them.
//
// A TPMKey may be used from several threads: signing, closing and
// discarding take its lock.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/mutex.h"
#include "devkey/devkey.h"
#include "protocol/keys.h"
#include "tpm/channel.h"
#include "tpm/signing_key.h"

namespace korvel::devkey {

// The environment variable naming the key folder in place of the default.
inline constexpr const char* kTPMKeyDirEnv = "KORVEL_TPM_KEY_DIR";

// The key folder: $KORVEL_TPM_KEY_DIR when set, else "korvel/tpm-keys" in
// the user's data folder ($XDG_DATA_HOME, else ~/.local/share).
Result<std::string> TPMKeyDir();

// The key file's name for a key name: the name with every byte other than
// an ASCII letter, digit, "-" or "_" written as "%" and two upper-case hex
// digits, then ".json" ("Korvel admin o1" is "Korvel%20admin%20o1.json").
std::string TPMKeyFileName(std::string_view name);

// Where and how a TPMKey reaches its TPM.
struct TPMKeyStore {
  tpm::TPMOpener open;
  std::string dir;
  // A software TPM may hold the key (tests choose; by default only builds
  // made with the simulator allow one).
  bool allow_software = tpm::SimulatorBuilt();
};

class TPMKey final : public DeviceKey {
 public:
  // Opens the key named name in the store, creating it when its file is
  // missing and create is set, and checks it: the TPM must load it, it must
  // be a P-256 signing key whose private half can't leave the TPM, and the
  // TPM must not be a software one unless the store allows it. A key this
  // call created is deleted again when the check fails; an existing key
  // file is never changed. Texts: "devkey: a key name is required";
  // kErrNoSuchKey; kErrTPMNoAnswer wrapped ("%w: %v") when no channel to
  // the TPM opens; kErrNoTPM wrapped when the TPM fails making the key; "devkey: the key's private
  // half can be exported: refused"; "devkey: " before kErrSoftwareTPM's text for a software TPM;
  // "devkey: the TPM refused the key file %s (changed, or made by another
  // TPM): %v"; "devkey: the key file %s is damaged: %v".
  static Result<std::shared_ptr<TPMKey>> Open(const TPMKeyStore& store, std::string_view name,
                                              bool create);
  ~TPMKey() override;

  // ("es256", the 65-byte point 0x04 || X || Y).
  protocol::PublicKey Public() const override;
  // The 64-byte r || s over SHA-256 of msg; "devkey: closed" once closed.
  Result<Bytes> Sign(std::span<const uint8_t> msg) const override;
  // True while open: every open TPMKey has passed the hardware check.
  bool Hardware() const;
  Status Close() override;
  // Whether this Open created the key.
  bool Created() const { return created_; }

 private:
  TPMKey(TPMKeyStore store, std::string path) : store_(std::move(store)), path_(std::move(path)) {}
  Status hardwareOnly(tpm::TPMChannel& ch) REQUIRES(mu_);
  void discard() EXCLUDES(mu_);

  // Set by Open before the key is shared, never after.
  TPMKeyStore store_;
  std::string path_;
  tpm::KeyBlob blob_;
  protocol::PublicKey pub_;
  bool created_ = false;

  mutable Mutex mu_;
  bool open_ GUARDED_BY(mu_) = false;
};

// The platform's TPM key store: TPMKey::Open over tpm::PlatformOpener()
// and TPMKeyDir(). Where no TPM answers (no /dev/tpmrm0 and no
// KORVEL_TPM_TCTI), every key fails with kErrNoTPM wrapped ("%w: %v"),
// after the empty-name check.
Result<std::shared_ptr<DeviceKey>> OpenTPMKey(std::string_view name, bool create);

}  // namespace korvel::devkey
