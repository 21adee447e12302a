#include "signin/tpm_authenticator.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/dir.h"
#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/nfc.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "crypto/secret.h"
#include "crypto/signature.h"
#include "devkey/tpmbroker.h"
#include "tpm/signing_key.h"

namespace korvel::signin {
namespace tpm_authenticator_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Authenticator data flags.
constexpr uint8_t kFlagUP = 0x01;  // user present
constexpr uint8_t kFlagUV = 0x04;  // user verified
constexpr uint8_t kFlagAT = 0x40;  // attested credential data follows

constexpr size_t kIdSize = 16;

// One passkey's file.
struct PasskeyFile {
  std::string rp_id;
  Bytes id;
  Bytes user;
  std::string name;
  Bytes pub;
  Bytes priv;
  uint32_t counter = 0;
  int64_t created_ms = 0;
};
BOOST_DESCRIBE_STRUCT(PasskeyFile, (), (rp_id, id, user, name, pub, priv, counter, created_ms))

// The digest the key's public area carries for what the file says of it.
Bytes Binding(std::string_view rp_id, std::span<const uint8_t> id, std::span<const uint8_t> user) {
  const Digest d = LengthPrefixed("korvel/1/tpm-passkey").Add(rp_id).Add(id).Add(user).Sum();
  return Bytes(d.begin(), d.end());
}

// Just enough CBOR for an attestation object and a COSE key: the shortest
// heads, definite lengths, map members in the order given.
class Cbor {
 public:
  Cbor& Uint(uint64_t n) { return Head(0, n); }
  Cbor& Int(int64_t n) { return n >= 0 ? Head(0, uint64_t(n)) : Head(1, uint64_t(-1 - n)); }
  Cbor& Bstr(std::span<const uint8_t> b) {
    Head(2, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Cbor& Text(std::string_view s) {
    Head(3, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  Cbor& Map(size_t members) { return Head(5, members); }
  Bytes Take() { return std::move(out_); }

 private:
  Cbor& Head(uint8_t major, uint64_t n) {
    const uint8_t m = static_cast<uint8_t>(major << 5);
    if (n < 24) {
      out_.push_back(m | uint8_t(n));
      return *this;
    }
    int bytes = n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x100000000 ? 4 : 8;
    out_.push_back(m | uint8_t(bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(uint8_t(n >> (8 * i)));
    return *this;
  }
  Bytes out_;
};

// The COSE_Key of an ES256 public key (the 65-byte point), members in the
// canonical order: kty 2 (EC2), alg -7 (ES256), crv 1 (P-256), x, y.
Bytes CoseES256(std::span<const uint8_t> point) {
  return Cbor()
      .Map(5)
      .Int(1)
      .Int(2)
      .Int(3)
      .Int(-7)
      .Int(-1)
      .Int(1)
      .Int(-2)
      .Bstr(point.subspan(1, 32))
      .Int(-3)
      .Bstr(point.subspan(33, 32))
      .Take();
}

// rpIdHash, flags, the sign count (big-endian), then for a registration the
// attested credential data: AAGUID (zero: attestation "none"), the id's
// length, the id and the COSE key.
Bytes AuthData(std::string_view rp_id, uint8_t flags, uint32_t count,
               std::span<const uint8_t> id = {}, std::span<const uint8_t> cose = {}) {
  const Digest rp = Sha256(rp_id);
  Bytes out(rp.begin(), rp.end());
  out.push_back(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(count >> shift));
  if (flags & kFlagAT) {
    out.insert(out.end(), 16, 0);
    out.push_back(uint8_t(id.size() >> 8));
    out.push_back(uint8_t(id.size()));
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), cose.begin(), cose.end());
  }
  return out;
}

// The key's authorisation value for a PIN; the PIN is wiped.
Bytes AuthValue(std::string& pin) {
  std::string normal = NFC(pin);
  const Digest d = Sha256(normal);
  crypto::Cleanse(normal);
  crypto::Cleanse(pin);
  return Bytes(d.begin(), d.end());
}

bool IsCredentialFile(const std::string& file) {
  if (!file.ends_with(".json")) return false;
  std::optional<Bytes> id = B64UrlDecode(file.substr(0, file.size() - 5));
  return id && id->size() == kIdSize;
}

class TPMPasskeys final : public Authenticator, public Deleter {
 public:
  explicit TPMPasskeys(TPMAuthenticatorOptions o) : o_(std::move(o)) {}

  Result<json::RawJson> Register(const RP& rp, const User& user,
                                 std::span<const uint8_t> challenge) override;
  Result<json::RawJson> Assert(const RP& rp, std::span<const uint8_t> challenge,
                               const std::vector<Bytes>& allow) override;
  Status Delete(std::span<const uint8_t> credential_id) override;

  // A channel to the TPM, which must not be a software one unless allowed;
  // the errors as the opener and the refusal give them.
  Result<tpm::TPMChannel> RawChannel() const {
    tpm::TPMChannel ch = KORVEL_TRY(o_.open());
    KORVEL_TRY(tpm::RefuseSoftwareTPM(ch, o_.allow_software));
    return ch;
  }
  // The same with "signin: the TPM: " before the opener's errors and
  // "signin: " before the refusal.
  Result<tpm::TPMChannel> Channel() const {
    Result<tpm::TPMChannel> ch = RawChannel();
    if (!ch && Is(ch.error(), tpm::kErrSoftwareTPM))
      return Fail(Error::Prefix("signin", ch.error()));
    if (!ch) return Fail(Error::Prefix("signin: the TPM", ch.error()));
    return ch;
  }

 private:
  std::string PathOf(std::span<const uint8_t> id) const {
    return o_.dir + "/" + B64UrlEncode(id) + ".json";
  }
  Result<tpm::Lockout> ReadLockout() const {
    tpm::TPMChannel ch = KORVEL_TRY(Channel());
    Result<tpm::Lockout> l = tpm::ReadLockout(ch);
    if (!l) return Fail(Error::Prefix("signin: the TPM", l.error()));
    return l;
  }
  // The TPM forgives one wrong PIN each lock-out interval after the last
  // one, on its own clock, but reports only the interval: the clock at the
  // last wrong PIN this client saw is kept beside the passkeys (a file no
  // passkey's name can take), so a lock-out tells the time left.
  std::string WrongPINClockPath() const { return o_.dir + "/last-wrong-pin.clock"; }
  void NoteWrongPIN(tpm::TPMChannel& ch) const {
    Result<uint64_t> at = tpm::ReadClockMs(ch);
    if (at) (void)WriteFileDurable(WrongPINClockPath(), std::to_string(*at), 0600);
  }
  // The lock-out's refusal with the seconds left of its interval: the whole
  // interval when no wrong PIN of this TPM's clock is known here.
  Error LockedOut(const tpm::Lockout& l, tpm::TPMChannel& ch) const;
  // The passkey file at path, checked against its name.
  Result<PasskeyFile> Read(const std::string& path) const;
  // Whether the TPM takes the file's key as the key of this passkey.
  Status Check(const PasskeyFile& f, const std::string& path) const;
  // The passkey that answers: the first of allow kept here, or, with no
  // allow list, the newest of rp_id's.
  Result<PasskeyFile> Pick(const std::string& rp_id, const std::vector<Bytes>& allow) const;

  TPMAuthenticatorOptions o_;
};

Error Damaged(const std::string& path, std::string_view why) {
  return Error::New(fmt::format("signin: the passkey file {} is damaged: {}", path, why));
}

Error TPMPasskeys::LockedOut(const tpm::Lockout& l, tpm::TPMChannel& ch) const {
  uint32_t wait = l.interval;
  Result<std::string> noted = ReadFile(WrongPINClockPath());
  Result<uint64_t> now = tpm::ReadClockMs(ch);
  uint64_t at = 0;
  if (noted && now) {
    const std::string& t = *noted;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), at);
    const uint64_t passed = *now >= at ? (*now - at) / 1000 : l.interval;
    if (ec == std::errc() && end == t.data() + t.size() && passed < l.interval)
      wait = l.interval - static_cast<uint32_t>(passed);
  }
  return tpmbroker::ErrLockedOut{.Wait = wait}.AsError();
}

Result<PasskeyFile> TPMPasskeys::Read(const std::string& path) const {
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(text.error());
  PasskeyFile f;
  if (Status st = json::UnmarshalStrict(*text, &f); !st)
    return Fail(Error::Wrapped(Damaged(path, st.error().text()).text(), st.error()));
  if (f.id.size() != kIdSize || PathOf(f.id) != path)
    return Fail(Damaged(path, "its credential id isn't its name"));
  if (f.rp_id.empty()) return Fail(Damaged(path, "it names no relying party"));
  return f;
}

Status TPMPasskeys::Check(const PasskeyFile& f, const std::string& path) const {
  tpm::TPMChannel ch = KORVEL_TRY(Channel());
  Result<tpm::KeyFacts> facts = tpm::LoadKeyBlob(ch, {.pub = f.pub, .priv = f.priv});
  if (!facts)
    return Fail(Error::Wrapped(fmt::format("signin: the TPM refused the passkey file {} (changed, "
                                           "or made by another TPM): {}",
                                           path, facts.error().text()),
                               facts.error()));
  if (!facts->fixed)
    return Fail(fmt::format(
        "signin: the passkey file {} holds a key whose private half can be exported: refused",
        path));
  if (!facts->sign_only || !facts->dictionary_attack ||
      facts->policy != Binding(f.rp_id, f.id, f.user))
    return Fail(Damaged(path, "it doesn't match its key"));
  return Ok();
}

Result<PasskeyFile> TPMPasskeys::Pick(const std::string& rp_id,
                                      const std::vector<Bytes>& allow) const {
  const std::string none =
      fmt::format("signin: this computer's TPM holds no passkey for {}", rp_id);
  std::optional<PasskeyFile> pick;
  std::string pick_path;
  if (!allow.empty()) {
    for (const Bytes& id : allow) {
      if (id.size() != kIdSize) continue;
      Result<PasskeyFile> f = Read(PathOf(id));
      if (!f && IsNotExist(f.error())) continue;
      if (!f) return Fail(f.error());
      if (f->rp_id != rp_id) continue;
      pick = std::move(*f);
      pick_path = PathOf(id);
      break;
    }
  } else {
    // The newest of the relying party's passkeys; a damaged file is told
    // only when no passkey answers.
    std::optional<Error> damage;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(o_.dir, ec)) {
      if (!IsCredentialFile(e.path().filename().string())) continue;
      Result<PasskeyFile> f = Read(e.path().string());
      if (!f) {
        if (!damage) damage = f.error();
        continue;
      }
      // Ties (two made in one millisecond) go to the larger id, so that
      // the choice never depends on the folder's order.
      if (f->rp_id == rp_id && (!pick || f->created_ms > pick->created_ms ||
                                (f->created_ms == pick->created_ms && f->id > pick->id))) {
        pick = std::move(*f);
        pick_path = e.path().string();
      }
    }
    if (!pick && damage) return Fail(*damage);
  }
  if (!pick) return Fail(none);
  KORVEL_TRY(Check(*pick, pick_path));
  return *pick;
}

Result<json::RawJson> TPMPasskeys::Register(const RP& rp, const User& user,
                                            std::span<const uint8_t> challenge) {
  if (rp.id.empty()) return Fail("signin: the relying party has no id");
  const tpm::Lockout lockout = KORVEL_TRY(ReadLockout());
  Result<std::string> pin = o_.prompt(true, lockout.TriesLeft(), false, user.name);
  if (!pin) return Fail(pin.error());
  if (pin->empty()) return Fail(kErrPromptCancelled);
  const Bytes auth = AuthValue(*pin);

  PasskeyFile f{.rp_id = rp.id,
                .id = RandomBytes(kIdSize),
                .user = user.id,
                .name = user.name,
                .counter = 0,
                .created_ms = UnixMilli(Now())};
  tpm::TPMChannel ch = KORVEL_TRY(Channel());
  Result<tpm::KeyBlob> blob = tpm::CreateSigningKey(
      ch, {.auth = auth, .dictionary_attack = true, .policy = Binding(f.rp_id, f.id, f.user)});
  if (!blob) return Fail(Error::Prefix("signin: the TPM didn't make the passkey", blob.error()));
  const tpm::KeyFacts facts = KORVEL_TRY(tpm::ParseKeyBlob(*blob));
  f.pub = blob->pub;
  f.priv = blob->priv;

  const Bytes cose = CoseES256(facts.point);
  const Bytes auth_data = AuthData(rp.id, kFlagUP | kFlagUV | kFlagAT, f.counter, f.id, cose);
  const Bytes att = Cbor()
                        .Map(3)
                        .Text("fmt")
                        .Text("none")
                        .Text("attStmt")
                        .Map(0)
                        .Text("authData")
                        .Bstr(auth_data)
                        .Take();
  if (Status st = MkdirAll(o_.dir, 0700); !st)
    return Fail(Error::Prefix("signin: the passkey wasn't saved", st.error()));
  if (Status st = WriteFileDurable(PathOf(f.id), json::Marshal(f), 0600); !st)
    return Fail(Error::Prefix("signin: the passkey wasn't saved", st.error()));
  const std::string cdj = ClientDataJSON("webauthn.create", challenge, rp.origin);
  return RegistrationJSON(f.id, cdj, att, std::nullopt);
}

Result<json::RawJson> TPMPasskeys::Assert(const RP& rp, std::span<const uint8_t> challenge,
                                          const std::vector<Bytes>& allow) {
  PasskeyFile f = KORVEL_TRY(Pick(rp.id, allow));
  tpm::Lockout lockout = KORVEL_TRY(ReadLockout());
  if (lockout.TriesLeft() == 0) {
    tpm::TPMChannel ch = KORVEL_TRY(Channel());
    return Fail(LockedOut(lockout, ch));
  }

  const std::string cdj = ClientDataJSON("webauthn.get", challenge, rp.origin);
  const Digest cdj_hash = Sha256(cdj);
  const tpm::KeyBlob blob{.pub = f.pub, .priv = f.priv};
  const uint32_t count = f.counter + 1;
  const Bytes auth_data = AuthData(rp.id, kFlagUP | kFlagUV, count);
  Bytes signed_over = auth_data;
  signed_over.insert(signed_over.end(), cdj_hash.begin(), cdj_hash.end());
  const Digest digest = Sha256(signed_over);

  bool wrong = false;
  Bytes raw;
  for (;;) {
    Result<std::string> pin = o_.prompt(false, lockout.TriesLeft(), wrong, f.name);
    if (!pin) return Fail(pin.error());
    if (pin->empty()) return Fail(kErrPromptCancelled);
    Bytes auth = AuthValue(*pin);
    tpm::TPMChannel ch = KORVEL_TRY(Channel());
    Result<Bytes> sig = tpm::SignDigest(ch, blob, digest, auth);
    crypto::Cleanse(auth);
    if (sig) {
      raw = std::move(*sig);
      break;
    }
    if (!tpm::IsAuthFailure(sig.error()) && !tpm::IsLockedOut(sig.error()))
      return Fail(Error::Prefix("signin: the TPM didn't sign with the passkey", sig.error()));
    if (tpm::IsAuthFailure(sig.error())) NoteWrongPIN(ch);
    Result<tpm::Lockout> now = tpm::ReadLockout(ch);
    if (!now) return Fail(Error::Prefix("signin: the TPM", now.error()));
    lockout = *now;
    if (tpm::IsLockedOut(sig.error()) || lockout.TriesLeft() == 0)
      return Fail(LockedOut(lockout, ch));
    wrong = true;
  }
  std::optional<Bytes> der = crypto::EcdsaRawToDer(raw);
  if (!der) return Fail("signin: the TPM's signature has no DER form");
  f.counter = count;
  if (Status st = WriteFileDurable(PathOf(f.id), json::Marshal(f), 0600); !st)
    return Fail(Error::Prefix("signin: the passkey's sign count wasn't saved", st.error()));
  return AssertionJSON(f.id, cdj, auth_data, *der, f.user);
}

Status TPMPasskeys::Delete(std::span<const uint8_t> credential_id) {
  if (credential_id.empty()) return Fail("signin: no passkey named to delete");
  const std::string not_ours =
      "signin: this computer didn't delete the passkey: its TPM holds no passkey with that id";
  if (credential_id.size() != kIdSize) return Fail(not_ours);
  const std::string path = PathOf(credential_id);
  if (std::remove(path.c_str()) != 0) {
    if (errno == ENOENT) return Fail(not_ours);
    return Fail(Error::Prefix("signin: this computer didn't delete the passkey",
                              SysFail("remove", path, errno)));
  }
  return SyncDir(o_.dir);
}

}  // namespace tpm_authenticator_cc

Result<std::string> TPMPasskeyDir() {
  Result<std::string> data = UserDataDir();
  if (!data) return Fail(Error::Prefix("signin: no folder for the TPM's passkeys", data.error()));
  return *data + "/korvel/tpm-passkeys";
}

Result<std::shared_ptr<Authenticator>> OpenTPMAuthenticator(tpm::TPMOpener open, std::string dir,
                                                            PINPrompt prompt) {
  return OpenTPMAuthenticator(
      {.open = std::move(open), .dir = std::move(dir), .prompt = std::move(prompt)});
}

Result<std::shared_ptr<Authenticator>> OpenTPMAuthenticator(TPMAuthenticatorOptions options) {
  if (!options.open) return Fail(Error::Wrap(kErrNoPlatform, "no TPM opener"));
  if (!options.prompt) return Fail("signin: the TPM's passkeys need a PIN prompt");
  if (options.dir.empty()) return Fail("signin: the TPM's passkeys need a folder");
  auto a = std::make_shared<tpm_authenticator_cc::TPMPasskeys>(std::move(options));
  Result<tpm::TPMChannel> ch = a->RawChannel();
  if (!ch) return Fail(Error::Wrap(kErrNoPlatform, ch.error().text()));
  return std::shared_ptr<Authenticator>(std::move(a));
}

}  // namespace korvel::signin
