/*
 * Opens or creates a named key through a Provider, checks it and signs with it, turning nonzero
 * statuses into errors. Open goes from provider to key to hardware check to public blob, and hands
 * out the Key only when all of these succeed. Signing and closing share the two handles under mu_,
 * where a zero key_ means closed.
 */
#include "devkey/devkey.h"

#include <fmt/format.h>

#include <vector>

#include "base/mutex.h"
#include "base/sha256.h"

namespace korvel::devkey {

const Error kErrNoTPM = NewError("devkey: no TPM-held device key on this platform");
const Error kErrTPMNoAnswer =
    NewError("devkey: the TPM that holds this computer's Korvel keys doesn't answer");
const Error kErrNoSuchKey = NewError("devkey: no such key");

// The status is also carried as a typed payload, so code can read the number without parsing the
// text. The text pads to eight digits: 5 reads 0x00000005.
Status check(SecStatus s) {
  if (s == 0) return Ok();
  return Fail(Error::Typed(fmt::format("ncrypt: SECURITY_STATUS 0x{:08X}", s), SecStatusError{s}));
}

namespace devkey {

// The public blob: an 8-byte header, then X and Y.
constexpr size_t kPublicBlobSize = 72;
// The 72 bytes are 8 of header plus 32 each for X and Y.
constexpr size_t kBlobHeader = 8;
constexpr size_t kSignatureSize = 64;

// "prefix: %w" around a failed status.
Status named(std::string_view prefix, SecStatus s) {
  Status st = check(s);
  if (!st) return Fail(Error::Prefix(prefix, st.error()));
  return Ok();
}

}  // namespace devkey

Result<std::shared_ptr<Key>> Key::Open(std::shared_ptr<Provider> provider, std::string_view name,
                                       bool create) {
  if (name.empty()) return Fail("devkey: a key name is required");
  // OpenPlatform passes a null provider and ends here. The name is checked first, so an empty name
  // gets its own error even then.
  if (!provider) return Fail(Error::Wrap(kErrNoTPM, "this build has no key storage provider"));
  std::shared_ptr<Key> k(new Key(std::move(provider)));
  // A failure closes the handles (Close and discard take the lock, so after
  // it is let go); one that finds the key isn't hardware-held also deletes
  // the key this Open created.
  bool discard = false;
  // A return inside the lambda, including one made by KORVEL_TRY, leaves only the lambda, so each
  // failure still reaches the cleanup below.
  Result<Bytes> blob = [&]() -> Result<Bytes> {
    MutexLock lock(k->mu_);  // not yet shared: for the analysis
    if (Status st = check(k->provider_->OpenStorageProvider(&k->prov_, kProviderName)); !st)
      return Fail(Error::Wrap(kErrNoTPM, st.error().text()));
    SecStatus s = k->provider_->OpenKey(k->prov_, &k->key_, name);
    // Only the missing-key status leads to creation. Another failure is returned as an error, so a
    // key that exists but can't be opened is not taken for a missing one.
    if (s == kNteBadKeyset && create) {
      KORVEL_TRY(k->create(name));
      // Set only after create has finalized the key, since discard deletes on the strength of this
      // flag.
      k->created_ = true;
    } else if (s == kNteBadKeyset) {
      return Fail(kErrNoSuchKey);
    } else if (s != 0) {
      return Fail(Error::Prefix(fmt::format("NCryptOpenKey({})", name), check(s).error()));
    }
    // This runs for a key that was already there as well as for a new one.
    if (Status st = k->hardwareOnly(); !st) {
      discard = true;
      return Fail(st.error());
    }
    Bytes pub = KORVEL_TRY(k->exportBlob(kBlobPublic));
    // The exact size keeps the header offset used below in range and leaves 64 bytes for the
    // point.
    if (pub.size() != devkey::kPublicBlobSize)
      return Fail(fmt::format("devkey: unexpected public blob ({} bytes)", pub.size()));
    return pub;
  }();
  if (!blob) {
    if (discard)
      k->discard();
    else
      (void)k->Close();
    return Fail(blob.error());
  }
  k->pub_.Alg = std::string(protocol::kAlgES256);
  // One marker byte plus the 64 bytes of X and Y gives the 65-byte point.
  k->pub_.Raw.push_back(0x04);
  k->pub_.Raw.insert(k->pub_.Raw.end(), blob->begin() + devkey::kBlobHeader, blob->end());
  return k;
}

Key::~Key() { (void)Close(); }

// Usage and export policy are set between creating and finalizing, because finalizing completes
// the key with the properties it has by then.
Status Key::create(std::string_view name) {
  if (Status st = check(provider_->CreatePersistedKey(prov_, &key_, kAlgP256, name)); !st)
    return Fail(Error::Wrap(kErrNoTPM, "NCryptCreatePersistedKey: " + st.error().text()));
  KORVEL_TRY(
      devkey::named("NCryptSetProperty(Key Usage)",
                    provider_->SetProperty(key_, kPropKeyUsage, kUsageSigning, kPersistFlag)));
  KORVEL_TRY(
      devkey::named("NCryptSetProperty(Export Policy)",
                    provider_->SetProperty(key_, kPropExportPolicy, kExportNever, kPersistFlag)));
  return devkey::named("NCryptFinalizeKey", provider_->FinalizeKey(key_));
}

Status Key::hardwareOnly() {
  uint32_t impl = 0;
  KORVEL_TRY(devkey::named("NCryptGetProperty(Impl Type)",
                           provider_->GetProperty(prov_, kPropImplType, &impl)));
  // The type is a set of bits, so only the hardware bit is tested: 0x3 passes and 0x2 is refused.
  if ((impl & kImplHardware) == 0)
    return Fail(
        fmt::format("devkey: the key isn't held in hardware (impl type 0x{:x}): refused", impl));
  // Here a successful export is the bad outcome; a failed one lets the check go on.
  if (exportBlob(kBlobPrivate))
    return Fail("devkey: the key's private half can be exported: refused");
  return Ok();
}

Result<Bytes> Key::exportBlob(std::string_view blob_type) {
  auto failed = [&](SecStatus s) {
    return Fail(Error::Prefix(fmt::format("NCryptExportKey({})", blob_type), check(s).error()));
  };
  uint32_t need = 0;
  if (SecStatus s = provider_->ExportKey(key_, blob_type, {}, &need); s != 0) return failed(s);
  // A provider that needs no bytes exported nothing.
  if (need == 0)
    return Fail(
        fmt::format("NCryptExportKey({}): devkey: the provider exported nothing", blob_type));
  Bytes out(need);
  uint32_t written = 0;
  if (SecStatus s = provider_->ExportKey(key_, blob_type, out, &written); s != 0) return failed(s);
  // The second call may write less than the first announced. Taking the smaller number trims the
  // buffer and never grows it.
  out.resize(std::min<size_t>(written, out.size()));
  return out;
}

// Needs no lock, as pub_ doesn't change once Open has returned.
protocol::PublicKey Key::Public() const { return pub_; }

Result<Bytes> Key::Sign(std::span<const uint8_t> msg) const {
  // Held across both SignHash calls, so Close can't free the handle between asking for the size
  // and signing.
  MutexLock lock(mu_);
  if (key_ == 0) return Fail("devkey: closed");
  Digest d = Sha256(msg);
  uint32_t need = 0;
  KORVEL_TRY(devkey::named("NCryptSignHash", provider_->SignHash(key_, d, {}, &need)));
  Bytes sig(need);
  uint32_t written = 0;
  // When the provider asks for no bytes, sig stays empty and the size check below reports a 0-byte
  // signature.
  if (need > 0)
    KORVEL_TRY(devkey::named("NCryptSignHash", provider_->SignHash(key_, d, sig, &written)));
  sig.resize(std::min<size_t>(written, sig.size()));
  if (sig.size() != devkey::kSignatureSize)
    return Fail(fmt::format("devkey: the provider returned a {}-byte signature", sig.size()));
  return sig;
}

bool Key::Hardware() const {
  MutexLock lock(mu_);
  return key_ != 0;
}

// The key's handle is freed before its provider's. Zeroing both makes a repeated call do nothing,
// so the destructor may follow an explicit Close.
void Key::closeLocked() {
  if (key_ != 0) {
    (void)provider_->FreeObject(key_);
    key_ = 0;
  }
  if (prov_ != 0) {
    (void)provider_->FreeObject(prov_);
    prov_ = 0;
  }
}

Status Key::Close() {
  MutexLock lock(mu_);
  closeLocked();
  return Ok();
}

void Key::discard() {
  MutexLock lock(mu_);
  // Only a key this Open made goes: a key that was there before stays.
  if (created_ && key_ != 0) {
    (void)provider_->DeleteKey(key_);
    // DeleteKey has already freed this handle; clearing it keeps closeLocked from freeing it
    // again.
    key_ = 0;
  }
  closeLocked();
}

Result<std::shared_ptr<DeviceKey>> OpenPlatform(std::string_view name, bool create) {
  Result<std::shared_ptr<Key>> k = Key::Open(nullptr, name, create);
  if (!k) return Fail(k.error());
  return std::shared_ptr<DeviceKey>(std::move(*k));
}

}  // namespace korvel::devkey
