/*
 * Keeps TPM-made signing keys as JSON files and signs with them through short-lived TPM channels.
 * Opening a key runs in a fixed order: open a channel, read the key file or make a key and write
 * its file, then have the TPM load the key and check its properties. Only a key that passes is
 * marked open, and Sign refuses when that mark is gone. Closing just clears the mark; the file
 * goes only when the open that made it fails its check.
 */
#include "devkey/tpm_key.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/dir.h"
#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/sha256.h"

namespace korvel::devkey {
namespace tpm_key_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// A key file: the key's name and the two areas the TPM handed back.
struct KeyFile {
  // Compared with the name asked for, so a file copied or renamed to another key's file name is
  // refused.
  std::string name;
  Bytes pub;
  Bytes priv;
};
BOOST_DESCRIBE_STRUCT(KeyFile, (), (name, pub, priv))

Error NoTPM(const Error& why) { return Error::Wrap(kErrNoTPM, why.text()); }

}  // namespace tpm_key_cc

Result<std::string> TPMKeyDir() {
  const char* env = std::getenv(kTPMKeyDirEnv);
  // A variable that is set but empty counts as not set.
  if (env && *env) return std::string(env);
  Result<std::string> data = UserDataDir();
  if (!data) return Fail(Error::Prefix("devkey: no folder for TPM keys", data.error()));
  return *data + "/korvel/tpm-keys";
}

std::string TPMKeyFileName(std::string_view name) {
  std::string out;
  // Unsigned, so bytes above 0x7F format as two digits: "é" is C3 A9 and becomes "%C3%A9". "%" is
  // escaped as well, so two different names can't give the same file name, and no "/" or "." of a
  // name reaches the path.
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out + ".json";
}

Result<std::shared_ptr<TPMKey>> TPMKey::Open(const TPMKeyStore& store, std::string_view name,
                                             bool create) {
  using namespace tpm_key_cc;
  if (name.empty()) return Fail("devkey: a key name is required");
  std::shared_ptr<TPMKey> k(new TPMKey(store, store.dir + "/" + TPMKeyFileName(name)));
  if (!store.open) return Fail(NoTPM(Error::New("no TPM opener")));
  // Opened before the key file is looked at, so a TPM that doesn't answer is reported as that even
  // when the key is missing too.
  Result<tpm::TPMChannel> ch = store.open();
  if (!ch) return Fail(Error::Wrap(kErrTPMNoAnswer, ch.error().text()));

  Result<std::string> text = ReadFile(k->path_);
  if (text) {
    KeyFile f;
    if (Status st = json::UnmarshalStrict(*text, &f); !st)
      return Fail(Error::Wrapped(
          fmt::format("devkey: the key file {} is damaged: {}", k->path_, st.error().text()),
          st.error()));
    if (f.name != name)
      return Fail(fmt::format("devkey: the key file {} is damaged: it holds the key {}", k->path_,
                              Quote(f.name)));
    k->blob_ = tpm::KeyBlob{.pub = std::move(f.pub), .priv = std::move(f.priv)};
  } else if (!IsNotExist(text.error())) {
    // A file that is there but can't be read must not pass for a missing one, or create would
    // write a new key over it.
    return Fail(Error::Prefix("devkey: read the key file", text.error()));
  } else if (!create) {
    return Fail(kErrNoSuchKey);
  } else {
    Result<tpm::KeyBlob> made = tpm::CreateSigningKey(*ch, {});
    if (!made) return Fail(NoTPM(Error::Prefix("create the key", made.error())));
    k->blob_ = std::move(*made);
    KORVEL_TRY(MkdirAll(store.dir, 0700));
    KeyFile f{.name = std::string(name), .pub = k->blob_.pub, .priv = k->blob_.priv};
    KORVEL_TRY(WriteFileDurable(k->path_, json::Marshal(f), 0600));
    // Set only after the file is written, since discard removes the file when this is true.
    k->created_ = true;
  }

  Status checked = [&]() -> Status {
    MutexLock lock(k->mu_);  // not yet shared: for the analysis
    return k->hardwareOnly(*ch);
  }();
  if (!checked) {
    // discard takes mu_ itself, so the lock held for the check must be released by now; that is
    // why the check runs in a lambda.
    k->discard();
    return Fail(checked.error());
  }
  return k;
}

Status TPMKey::hardwareOnly(tpm::TPMChannel& ch) {
  if (Status st = tpm::RefuseSoftwareTPM(ch, store_.allow_software); !st)
    return Fail(Error::Prefix("devkey", st.error()));
  Result<tpm::KeyFacts> facts = tpm::LoadKeyBlob(ch, blob_);
  if (!facts)
    return Fail(Error::Wrapped(fmt::format("devkey: the TPM refused the key file {} (changed, or "
                                           "made by another TPM): {}",
                                           path_, facts.error().text()),
                               facts.error()));
  if (!facts->fixed) return Fail("devkey: the key's private half can be exported: refused");
  if (!facts->sign_only) return Fail("devkey: the key isn't a P-256 signing key: refused");
  // The public key comes from what the TPM reports after loading, not from the file's text.
  pub_.Alg = std::string(protocol::kAlgES256);
  pub_.Raw = facts->point;
  // Last, so a key that failed an earlier check is never marked open.
  open_ = true;
  return Ok();
}

TPMKey::~TPMKey() { (void)Close(); }

protocol::PublicKey TPMKey::Public() const { return pub_; }

Result<Bytes> TPMKey::Sign(std::span<const uint8_t> msg) const {
  // Held through the whole TPM exchange: signatures of one key run one after another, and Close
  // waits for a running one.
  MutexLock lock(mu_);
  if (!open_) return Fail("devkey: closed");
  Result<tpm::TPMChannel> ch = store_.open();
  if (!ch) return Fail(Error::Prefix("devkey: sign", ch.error()));
  Result<Bytes> sig = tpm::SignDigest(*ch, blob_, Sha256(msg), {});
  if (!sig) return Fail(Error::Prefix("devkey: sign", sig.error()));
  return sig;
}

bool TPMKey::Hardware() const {
  MutexLock lock(mu_);
  return open_;
}

Status TPMKey::Close() {
  MutexLock lock(mu_);
  open_ = false;
  return Ok();
}

void TPMKey::discard() {
  MutexLock lock(mu_);
  // Only a key this Open made goes: a key file that was there before stays.
  if (created_) std::remove(path_.c_str());
  open_ = false;
}

Result<std::shared_ptr<DeviceKey>> OpenTPMKey(std::string_view name, bool create) {
  // Checked ahead of the platform's opener, so an empty name gives the same error with or without
  // a TPM.
  if (name.empty()) return Fail("devkey: a key name is required");
  Result<tpm::TPMOpener> open = tpm::PlatformOpener();
  if (!open) return Fail(tpm_key_cc::NoTPM(open.error()));
  std::string dir = KORVEL_TRY(TPMKeyDir());
  Result<std::shared_ptr<TPMKey>> k =
      TPMKey::Open({.open = std::move(*open), .dir = std::move(dir)}, name, create);
  if (!k) return Fail(k.error());
  return std::shared_ptr<DeviceKey>(std::move(*k));
}

}  // namespace korvel::devkey
