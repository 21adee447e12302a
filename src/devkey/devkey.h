// The computer's device key: a P-256 signing key held by a key storage
// provider in hardware, which can only sign and can never be exported. Key
// runs the provider's calls (open or create by name, the hardware check,
// the public blob, signing, closing, deleting a key it created itself) over
// the Provider interface, whose calls answer 32-bit statuses as a key
// storage provider does. This build has no such provider (OpenPlatform
// answers kErrNoTPM): its TPM key store is TPMKey (tpm_key.h), which holds
// the key in the TPM through tpm2-tss and is the default opener of the TPM
// key store (keystore.h). Where no TPM answers, that opener answers
// kErrNoTPM too, and people use a software key instead.
// A Key may be used from several threads: signing, closing and discarding
// take its lock, so no signature runs on a freed handle.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "protocol/keys.h"

namespace korvel::devkey {

extern const Error kErrNoTPM;      // "devkey: no TPM-held device key on this platform"
extern const Error kErrNoSuchKey;  // "devkey: no such key"
// "devkey: the TPM that holds this computer's Korvel keys doesn't answer":
// a TPM is named (KORVEL_TPM_TCTI, or /dev/tpmrm0) but no channel to it
// opens; wrapped ("%w: %v") with the channel's words, which name the TCTI.
extern const Error kErrTPMNoAnswer;

// A status of the key storage functions: zero is success.
using SecStatus = uint32_t;
inline constexpr SecStatus kNteBadKeyset = 0x80090016;
// The payload of a failed call's error, "ncrypt: SECURITY_STATUS 0x%08X".
struct SecStatusError {
  SecStatus status = 0;
};
// No error for 0; else the status as an error.
Status check(SecStatus s);

// The provider's handles; 0 is none.
using Handle = uintptr_t;

// The names the key goes through the provider with.
inline constexpr std::string_view kProviderName = "Microsoft Platform Crypto Provider";
inline constexpr std::string_view kAlgP256 = "ECDSA_P256";
inline constexpr std::string_view kPropKeyUsage = "Key Usage";
inline constexpr std::string_view kPropExportPolicy = "Export Policy";
inline constexpr std::string_view kPropImplType = "Impl Type";
inline constexpr std::string_view kBlobPrivate = "ECCPRIVATEBLOB";
inline constexpr std::string_view kBlobPublic = "ECCPUBLICBLOB";
inline constexpr uint32_t kUsageSigning = 2;
inline constexpr uint32_t kExportNever = 0;
inline constexpr uint32_t kPersistFlag = 0x80000000;
inline constexpr uint32_t kImplHardware = 1;

// A key storage provider's calls. Export and sign are called twice: first
// with an empty buffer for the size needed, then with a buffer of that
// size; *written is the size needed or written. Every call may come from
// any thread; the Key serialises its own.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual SecStatus OpenStorageProvider(Handle* prov, std::string_view name) = 0;
  virtual SecStatus OpenKey(Handle prov, Handle* key, std::string_view name) = 0;
  virtual SecStatus CreatePersistedKey(Handle prov, Handle* key, std::string_view alg,
                                       std::string_view name) = 0;
  virtual SecStatus SetProperty(Handle obj, std::string_view prop, uint32_t value,
                                uint32_t flags) = 0;
  virtual SecStatus GetProperty(Handle obj, std::string_view prop, uint32_t* value) = 0;
  virtual SecStatus FinalizeKey(Handle key) = 0;
  virtual SecStatus ExportKey(Handle key, std::string_view blob_type, std::span<uint8_t> out,
                              uint32_t* written) = 0;
  virtual SecStatus SignHash(Handle key, std::span<const uint8_t> digest, std::span<uint8_t> out,
                             uint32_t* written) = 0;
  // Deletes the persisted key and frees its handle.
  virtual SecStatus DeleteKey(Handle key) = 0;
  virtual SecStatus FreeObject(Handle obj) = 0;
};

// Any device key a profile signs with: a signer that is closed when the
// command ends. Close always succeeds and may be called more than once.
class DeviceKey : public protocol::Signer {
 public:
  virtual Status Close() = 0;
};

// One open provider key.
class Key final : public DeviceKey {
 public:
  // Opens the key named name through provider, creating it when it is
  // missing and create is set, and checks that it is held in hardware and
  // can't be exported (a key this call created is deleted when it fails).
  static Result<std::shared_ptr<Key>> Open(std::shared_ptr<Provider> provider,
                                           std::string_view name, bool create);
  ~Key() override;

  // ("es256", the 65-byte point 0x04 || X || Y).
  protocol::PublicKey Public() const override;
  // The 64-byte r || s over SHA-256 of msg; "devkey: closed" once closed.
  Result<Bytes> Sign(std::span<const uint8_t> msg) const override;
  // True while open: every open Key has passed the hardware check.
  bool Hardware() const;
  Status Close() override;
  // Whether this Open created the key.
  bool Created() const { return created_; }

 private:
  explicit Key(std::shared_ptr<Provider> p) : provider_(std::move(p)) {}
  Status create(std::string_view name) REQUIRES(mu_);
  Status hardwareOnly() REQUIRES(mu_);
  Result<Bytes> exportBlob(std::string_view blob_type) REQUIRES(mu_);
  void discard() EXCLUDES(mu_);
  void closeLocked() REQUIRES(mu_);

  std::shared_ptr<Provider> provider_;
  mutable Mutex mu_;
  Handle prov_ GUARDED_BY(mu_) = 0;
  Handle key_ GUARDED_BY(mu_) = 0;
  // Set by Open before the key is shared, never after.
  protocol::PublicKey pub_;
  bool created_ = false;
};

// The key storage provider's opener: this build has no provider, so every
// key fails with kErrNoTPM (after the empty-name check).
Result<std::shared_ptr<DeviceKey>> OpenPlatform(std::string_view name, bool create);

}  // namespace korvel::devkey
