/*
 * Keeps a 32-byte KEK on disk in two forms, sealed to the TPM's PCRs and wrapped to a recovery
 * public key, and lends the plaintext to callbacks through With. Init makes the KEK. ResealRequest
 * creates a transport key and InstallReseal uses it to open a bundle holding the KEK, which is
 * then sealed afresh on this TPM; Rewrap changes the recovery key. The live PCRs are compared with
 * Map before anything is unsealed. The helpers ending in Locked expect mu to be held, while seal
 * and unseal take no lock, so code that already holds mu can call them.
 */
#include "signer/tpm/kek.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/dir.h"
#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/random.h"
#include "crypto/key.h"
#include "crypto/secret.h"
#include "protocol/errors.h"
#include "protocol/keys.h"
#include "signer/custody/errors.h"
#include "signer/custody/key.h"
#include "signer/tpm/sealed_record.h"
#include "signer/tpm/tpm_ops.h"
#include "signer/wrap/wrap.h"

namespace korvel::signer {

using tpm::TPMChannel;

namespace {

// "signer: custody floor not met: <what>: <err>".
Error Floor(std::string_view what, const Error& err) {
  return CustodyFloor(fmt::format("{}: {}", what, err.text()));
}

// "<prefix>: <err>", keeping err's identity.
Error Prefixed(std::string_view prefix, const Error& err) { return Error::Prefix(prefix, err); }

// lstat doesn't follow links, so a dangling symlink counts as present. An error other than ENOENT
// is returned, not read as absence; Init relies on that before it makes a new KEK.
Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(SysFail("lstat", path, errno));
}

Status CheckX25519Public(std::span<const uint8_t> pub) {
  if (pub.size() != 32 || !crypto::PublicKey::X25519(pub))
    return Fail(protocol::kErrInvalidPublicKey);
  return Ok();
}

}  // namespace

// Character 0 of the key id is skipped and the next eight are upper-cased in two groups: an id
// "xab12cd34ef" would give "AB12-CD34". InstallReseal puts the code in the label it unwraps with,
// so its form is part of the bundle format.
std::string TransportCode(std::span<const uint8_t> transport_pub) {
  std::string kid = protocol::Kid("x25519-transport", transport_pub);
  std::string code = kid.substr(1, 8);
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return code.substr(0, 4) + "-" + code.substr(4);
}

std::string TPMKEK::Path(std::string_view file) const {
  return (std::filesystem::path(Dir) / file).string();
}

std::string TPMKEK::TransportPath(std::string_view kind) const {
  return Path(fmt::format("transport-{}.tpm", kind));
}

// --- PCRs ---

Result<TPMChannel> TPMKEK::openTPM() const {
  if (!Map) return Fail(CustodyFloor("no pcr map is loaded"));
  if (!Open) return Fail(CustodyFloor("no TPM: no TPM opener is configured"));
  auto tpm = Open();
  if (!tpm) return Fail(Floor("no TPM", tpm.error()));
  return std::move(*tpm);
}

Result<PCRValues> TPMKEK::readPCRsOn(TPMChannel& tpm) const {
  auto values = ReadPCRValues(tpm, Map->pcrs);
  if (!values) return Fail(Floor("read PCRs", values.error()));
  PCRValues out;
  for (const auto& [index, value] : *values) out[std::to_string(index)] = HexEncode(value);
  return out;
}

Result<PCRValues> TPMKEK::checkPCRsOn(TPMChannel& tpm) const {
  PCRValues current = KORVEL_TRY(readPCRsOn(tpm));
  // std::map keeps the names in string order, so "10" is checked before "7".
  for (const auto& [name, want] : Map->values) {
    // A name in the map that wasn't read fails like a wrong value. Values are compared as text, so
    // the map must hold them in the form HexEncode writes.
    auto it = current.find(name);
    if (it == current.end() || it->second != want)
      return Fail(
          CustodyFloor(fmt::format("PCR {} doesn't match pcr map {}", name, Quote(Map->image))));
  }
  return current;
}

Result<PCRValues> TPMKEK::ReadPCRs() const {
  TPMChannel tpm = KORVEL_TRY(openTPM());
  return readPCRsOn(tpm);
}

Result<PCRValues> TPMKEK::checkPCRs() const {
  TPMChannel tpm = KORVEL_TRY(openTPM());
  return checkPCRsOn(tpm);
}

// --- Sealing ---

Result<Bytes> TPMKEK::seal(std::span<const uint8_t> data) const {
  // Binds data to the PCRs listed in Map->pcrs but doesn't compare them with the map's values.
  // Callers do that first: Init and newTransportLocked through checkPCRs, InstallReseal through
  // the unseal of its transport key.
  if (!Map) return Fail(CustodyFloor("no pcr map is loaded"));
  if (!Open) return Fail(CustodyFloor("no TPM: no TPM opener is configured"));
  auto tpm = Open();
  if (!tpm) return Fail(Floor("no TPM", tpm.error()));
  auto srk = LoadSRK(*tpm);
  if (!srk) return Fail(Floor("SRK", srk.error()));
  auto rec = SealData(*tpm, *srk, data, Map->pcrs);
  if (!rec) return Fail(Floor("seal", rec.error()));
  return EncodeSealedRecord(*rec);
}

Result<Bytes> TPMKEK::unseal(std::span<const uint8_t> sealed) const {
  TPMChannel tpm = KORVEL_TRY(openTPM());
  // Checked before the blob is decoded, so changed PCRs are reported by name rather than as a
  // failed unseal.
  KORVEL_TRY(checkPCRsOn(tpm));
  auto rec = DecodeSealedRecord(sealed);
  if (!rec) return Fail(Floor("sealed blob", rec.error()));
  auto srk = FindSRK(tpm);
  if (!srk) return Fail(Floor("SRK", srk.error()));
  auto secret = UnsealData(tpm, *srk, *rec);
  if (!secret) return Fail(Floor("unseal", secret.error()));
  return std::move(*secret);
}

// Lends the KEK to fn for one call: the bytes are zeroed when With returns, so fn must not keep
// the span. mu stays held while fn runs, so a slow fn holds up the other callers.
Status TPMKEK::With(const std::function<Status(std::span<const uint8_t> kek)>& fn) {
  MutexLock lock(mu);
  // One channel serves the PCR check and the unseal: every seal of the
  // signer waits here, and an open costs a TCTI load and a handshake.
  std::optional<TPMChannel> tpm = KORVEL_TRY(openTPM());
  KORVEL_TRY(checkPCRsOn(*tpm));
  auto file = ReadFile(Path(kSealedFile));
  if (!file) return Fail(Floor("no sealed KEK", file.error()));
  auto rec = DecodeSealedRecord(AsBytes(*file));
  if (!rec) return Fail(Floor("sealed KEK", rec.error()));
  auto srk = FindSRK(*tpm);
  if (!srk) return Fail(Floor("SRK", srk.error()));
  auto secret = UnsealData(*tpm, *srk, *rec);
  if (!secret) return Fail(Floor("unseal", secret.error()));
  tpm.reset();  // closed before the KEK is used
  Bytes kek = std::move(*secret);
  // Declared after kek, so it is destroyed first and zeroes the buffer while it still exists, also
  // when fn fails.
  ZeroOnExit wipe(kek);
  return fn(kek);
}

// --- The KEK's files ---

Status TPMKEK::writeAtomic(const std::string& path, std::span<const uint8_t> data) const {
  return WriteFileDurable(path, AsText(data), 0600);
}

Result<kekMeta> TPMKEK::meta() const {
  std::string text = KORVEL_TRY(ReadFile(Path(kMetaFile)));
  kekMeta m;
  KORVEL_TRY(json::Unmarshal(text, &m));
  return m;
}

namespace {
// The three files' contents, made before any of them is written.
struct KEKFiles {
  Bytes sealed;
  Bytes recovery;
  std::string meta;
};
}  // namespace

static Result<KEKFiles> PrepareFiles(const TPMKEK& k, std::span<const uint8_t> kek,
                                     std::span<const uint8_t> recovery_pub) {
  // Sealing and wrapping, the steps that can fail, come before any file is touched. A null Map has
  // already failed in seal, so Map->image can be read below without a check.
  KEKFiles f;
  f.sealed = KORVEL_TRY(k.seal(kek));
  f.recovery = KORVEL_TRY(WrapTo(recovery_pub, kLabelKEKRecovery, kek));
  f.meta = json::Marshal(kekMeta{.pcr_map = k.Map->image,
                                 .recovery_pub = Bytes(recovery_pub.begin(), recovery_pub.end())});
  return f;
}

static Status WriteFiles(const TPMKEK& k, const KEKFiles& f) {
  KORVEL_TRY(MkdirAll(k.Dir, 0700));
  KORVEL_TRY(k.writeAtomic(k.Path(TPMKEK::kSealedFile), f.sealed));
  KORVEL_TRY(k.writeAtomic(k.Path(TPMKEK::kRecoveryFile), f.recovery));
  return k.writeAtomic(k.Path(TPMKEK::kMetaFile), AsBytes(f.meta));
}

Status TPMKEK::store(std::span<const uint8_t> kek, std::span<const uint8_t> recovery_pub) {
  KEKFiles f = KORVEL_TRY(PrepareFiles(*this, kek, recovery_pub));
  return WriteFiles(*this, f);
}

Status TPMKEK::Init(std::span<const uint8_t> recovery_pub) {
  MutexLock lock(mu);
  // An existing sealed KEK is refused, since the KEK is random and a new one would replace it. mu
  // is held from this check to the last write, so two calls on one object can't both pass it.
  if (KORVEL_TRY(Exists(Path(kSealedFile))))
    return Fail("signer: a KEK already exists in this state directory");
  if (auto st = CheckX25519Public(recovery_pub); !st)
    return Fail(Prefixed("signer: recovery public key", st.error()));
  KORVEL_TRY(checkPCRs());
  Bytes kek = RandomBytes(32);
  ZeroOnExit wipe(kek);
  return store(kek, recovery_pub);
}

// --- Transport keys ---

Result<Bytes> TPMKEK::newTransportLocked(std::string_view kind) {
  // PCRs are checked first so that the key isn't sealed in a state that a later unseal would
  // refuse.
  KORVEL_TRY(checkPCRs());
  crypto::PrivateKey key = KORVEL_TRY(crypto::PrivateKey::Generate(crypto::KeyType::kX25519));
  Bytes priv = key.RawPrivate();
  ZeroOnExit wipe(priv);
  Bytes sealed = KORVEL_TRY(seal(priv));
  KORVEL_TRY(MkdirAll(Dir, 0700));
  // One file per kind: a new key takes the place of the earlier one, and a bundle made for that
  // one is then rejected by openTransportLocked.
  KORVEL_TRY(writeAtomic(TransportPath(kind), sealed));
  return key.Public().Raw();
}

namespace {
// The transport key's private half from its file, and its public key.
struct Transport {
  Bytes priv;  // zero-filled by the holder
  Bytes pub;
};
}  // namespace

static Result<Transport> UnsealTransport(const TPMKEK& k, std::span<const uint8_t> sealed) {
  Transport t;
  t.priv = KORVEL_TRY(k.unseal(sealed));
  auto key = crypto::PrivateKey::X25519(t.priv);
  if (!key) {
    // No ZeroOnExit covers t.priv yet; the callers set theirs up only on success, so the failure
    // path wipes here.
    zero(t.priv);
    return Fail(CustodyFloor("unseal: the transport key isn't an X25519 private key"));
  }
  t.pub = key->Public().Raw();
  return t;
}

Result<Bytes> TPMKEK::openTransportLocked(std::string_view kind,
                                          std::span<const uint8_t> transport_pub) {
  auto file = ReadFile(TransportPath(kind));
  if (!file)
    return Fail(
        Prefixed(fmt::format("no {} transport key on this signer (make a request first)", kind),
                 file.error()));
  Transport t = KORVEL_TRY(UnsealTransport(*this, AsBytes(*file)));
  ZeroOnExit wipe(t.priv);
  if (!crypto::ConstantTimeEqual(t.pub, transport_pub))
    return Fail(
        fmt::format("the bundle is for transport key {}, but this signer's {} request is {}",
                    TransportCode(transport_pub), kind, TransportCode(t.pub)));
  return Bytes(t.priv);  // the caller's copy; ours is wiped on return
}

Status TPMKEK::dropTransportLocked(std::string_view kind) {
  std::string path = TransportPath(kind);
  if (::unlink(path.c_str()) != 0) return Fail(SysFail("remove", path, errno));
  return Ok();
}

Result<Bytes> TPMKEK::newTransport(std::string_view kind) {
  MutexLock lock(mu);
  return newTransportLocked(kind);
}

Result<Bytes> TPMKEK::openTransport(std::string_view kind, std::span<const uint8_t> transport_pub) {
  MutexLock lock(mu);
  return openTransportLocked(kind, transport_pub);
}

Status TPMKEK::dropTransport(std::string_view kind) {
  MutexLock lock(mu);
  return dropTransportLocked(kind);
}

Result<Bytes> TPMKEK::currentTransport(std::string_view kind) {
  MutexLock lock(mu);
  std::string file = KORVEL_TRY(ReadFile(TransportPath(kind)));
  // The public key isn't stored beside the sealed file, so it is derived by unsealing the private
  // half; this needs the TPM and matching PCRs.
  Transport t = KORVEL_TRY(UnsealTransport(*this, AsBytes(file)));
  ZeroOnExit wipe(t.priv);
  return t.pub;
}

// --- Ceremonies ---

Result<signer::ResealRequest> TPMKEK::ResealRequest() {
  MutexLock lock(mu);
  // Both files are read before a new transport key is made, so a failure here leaves the previous
  // key in place for a bundle still on its way.
  auto m = meta();
  if (!m) return Fail(Prefixed("no kek.json in the state directory", m.error()));
  auto wrap = ReadFile(Path(kRecoveryFile));
  if (!wrap) return Fail(Prefixed("no KEK recovery wrap in the state directory", wrap.error()));
  Bytes transport_pub = KORVEL_TRY(newTransportLocked(kTransportReseal));
  return signer::ResealRequest{.v = 1,
                               .type = std::string(kResealRequestType),
                               .pcr_map = Map->image,
                               .recovery_pub = m->recovery_pub,
                               .recovery_wrap = ToBytes(*wrap),
                               .transport_pub = std::move(transport_pub)};
}

Status TPMKEK::InstallReseal(const ResealBundle& bundle) {
  MutexLock lock(mu);
  kekMeta m = KORVEL_TRY(meta());
  Bytes priv = KORVEL_TRY(openTransportLocked(kTransportReseal, bundle.transport_pub));
  ZeroOnExit wipe_priv(priv);
  auto opened = Unwrap(priv, ResealLabel(TransportCode(bundle.transport_pub)), bundle.sealed);
  if (!opened) return Fail(Prefixed("open the re-seal bundle", opened.error()));
  Bytes kek = std::move(*opened);
  ZeroOnExit wipe_kek(kek);
  if (kek.size() != 32) return Fail(fmt::format("the KEK is {} bytes", kek.size()));
  // Seal and wrap before the old kek.tpm is moved aside, so that a TPM
  // failure leaves the state directory as it was (a missing kek.tpm would
  // read as "no KEK yet" and let a new one be made over the recovery wrap).
  KEKFiles f = KORVEL_TRY(PrepareFiles(*this, kek, m.recovery_pub));
  std::string sealed = Path(kSealedFile);
  // kek.tpm may be absent, for example after an earlier attempt renamed it and then failed to
  // write the new one.
  if (KORVEL_TRY(Exists(sealed))) {
    std::string aside = sealed + std::string(kPreResealSuffix);
    if (::rename(sealed.c_str(), aside.c_str()) != 0) return Fail(SysFail("rename", sealed, errno));
  }
  KORVEL_TRY(WriteFiles(*this, f));
  // Dropped last, so a failure before this point keeps the transport key and the same bundle can
  // be tried again.
  return dropTransportLocked(kTransportReseal);
}

Result<bool> TPMKEK::Rewrap(std::span<const uint8_t> new_recovery_pub) {
  if (auto st = CheckX25519Public(new_recovery_pub); !st)
    return Fail(Prefixed("recovery public key", st.error()));
  kekMeta m = KORVEL_TRY(meta());
  // Returns before the TPM is opened; false means nothing was changed.
  if (crypto::ConstantTimeEqual(m.recovery_pub, new_recovery_pub)) return false;
  m.recovery_pub.assign(new_recovery_pub.begin(), new_recovery_pub.end());
  KORVEL_TRY(With([&](std::span<const uint8_t> kek) -> Status {
    Bytes wrap = KORVEL_TRY(WrapTo(new_recovery_pub, kLabelKEKRecovery, kek));
    // The wrap is written before kek.json, so a failure on the wrap leaves kek.json naming the old
    // key, and a repeat call does the work again instead of returning false.
    KORVEL_TRY(writeAtomic(Path(kRecoveryFile), wrap));
    return writeAtomic(Path(kMetaFile), AsBytes(json::Marshal(m)));
  }));
  return true;
}

}  // namespace korvel::signer
