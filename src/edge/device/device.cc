/*
 * Keeps a device's identity and state in a file and talks to its controller through a protocol
 * client. Open loads the state or makes a new identity, Enrol obtains the device id, and
 * CheckinCSR reports what the device has; the answers of both pass through HandleAnswer, which
 * opens, checks, applies and commits the documents, and then to Save. Watch only asks whether
 * something changed. mu_ guards the state and is not held during requests, file writes or the
 * caller's apply.
 */
#include "edge/device/device.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <chrono>

#include "base/json.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "crypto/hpke.h"
#include "protocol/codes.h"
#include "protocol/keys.h"
#include "protocol/replay.h"

namespace korvel::edge::device {

const Error kErrStateUnparsable = NewError("empty or unparsable");

namespace {

const Error kErrNoIdentity = NewError("device: no identity");

// Both keys must be 32 bytes; Open relies on this check when it copies the seed into a 32-byte
// array.
bool ValidIdentity(const State& s) { return s.seed.size() == 32 && s.host.size() == 32; }

// A read error passes through as it is, so that Load can recognise a missing file; an empty,
// malformed or keyless file carries kErrStateUnparsable, which lets Load turn to the backup.
Result<State> Parse(const std::string& path) {
  std::string text = KORVEL_TRY(ReadFile(path));
  if (text.empty()) return Fail(Error::Prefix(path, kErrStateUnparsable));
  State s;
  if (Status st = json::Unmarshal(text, &s); !st)
    return Fail(Error::Wrapped(path + ": " + kErrStateUnparsable.text() + ": " + st.error().text(),
                               kErrStateUnparsable));
  if (!ValidIdentity(s))
    return Fail(Error::Wrapped(path + ": " + kErrStateUnparsable.text() + ": no identity",
                               kErrStateUnparsable));
  return s;
}

// The state file, else its backup; a damaged state never reads as a new
// machine: only both files missing answers the missing-file error.
Result<State> Load(const std::string& path) {
  Result<State> main = Parse(path);
  if (main) return main;
  const bool main_missing = IsNotExist(main.error());
  // Other read errors, such as a denied permission, stop here: the backup could be older than a
  // main file that is still there.
  if (!main_missing && !Is(main.error(), kErrStateUnparsable)) return Fail(main.error());
  const std::string bak = path + ".bak";
  Result<State> backup = Parse(bak);
  if (backup) return backup;
  if (main_missing && IsNotExist(backup.error())) return Fail(main.error());
  if (main_missing)
    return Fail(Error::Wrapped("device: state missing and " + bak + ": " + backup.error().text(),
                               backup.error()));
  // Wraps the main file's error, so that a missing backup beside a damaged state isn't taken for a
  // first start, where Open would make a new identity.
  return Fail(
      Error::Wrapped("device: state: " + main.error().text() + "; backup: " + backup.error().text(),
                     main.error()));
}

// Requires both a good status and a result, so callers may dereference out.result after it.
Status OutcomeStatus(const protocol::client::ClientOutcome& out) {
  if (!out.status) return Fail(out.status.error());
  if (!out.result) return Fail("device: no answer");
  return Ok();
}

}  // namespace

void SetHave(protocol::Have& h, DocKind kind, const std::string& fp) {
  switch (kind) {
    case DocKind::kCert:
      h.cert = fp;
      break;
    case DocKind::kConfig:
      h.config = fp;
      break;
    case DocKind::kNames:
      h.names = fp;
      break;
    case DocKind::kNat64:
      h.nat64 = fp;
      break;
    case DocKind::kNft:
      h.nft = fp;
      break;
    case DocKind::kNode:
      h.node = fp;
      break;
    case DocKind::kPlacement:
      h.placement = fp;
      break;
    case DocKind::kSplashTls:
      h.splash_tls = fp;
      break;
    case DocKind::kTls:
      h.tls = fp;
      break;
    case DocKind::kTech:  // a tech certificate has no place in the record
      break;
  }
}

void SetHave(protocol::Have& h, const std::string& kind, const std::string& fp) {
  // A kind of no document sets nothing, as the record has no place for it.
  if (Result<DocKind> k = ParseEnum<DocKind>(kind)) SetHave(h, *k, fp);
}

std::string PlatformOS() {
  utsname u{};
  if (::uname(&u) != 0) return "linux";
  std::string s = u.sysname;
  // tolower isn't defined for negative char values, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string PlatformArch() {
  utsname u{};
  std::string m = ::uname(&u) == 0 ? u.machine : "";
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  if (m == "i686" || m == "i386") return "386";
  // Unlisted machines keep the kernel's name, riscv64 for one; a failed uname gives "".
  return m;
}

Result<Identity> NewIdentity() {
  Identity id{RandomBytes(32), RandomBytes(32)};
  if (id.seed.size() != 32 || id.host.size() != 32) return Fail("device: random source failed");
  return id;
}

Result<std::unique_ptr<Device>> Device::Open(std::optional<Identity> id, Config cfg) {
  auto d = std::unique_ptr<Device>(new Device());
  if (!cfg.HTTP)
    cfg.HTTP = std::make_shared<net::HttpClient>(
        net::ClientOptions{.timeout = std::chrono::milliseconds(70'000)});
  if (!cfg.Write) cfg.Write = WriteFileDurable;
  d->cfg_ = std::move(cfg);
  // Not yet shared: the lock is for the analysis, nobody waits on it.
  MutexLock lock(d->mu_);

  Result<State> loaded = Load(d->cfg_.StatePath);
  if (loaded) {
    d->st_ = std::move(*loaded);
  } else {
    // Only a missing state may lead to a new identity; replacing a damaged one would turn the
    // device into another. The id passed in counts only here: an existing state wins over it.
    if (!IsNotExist(loaded.error())) return Fail(loaded.error());
    if (!id) id = KORVEL_TRY(NewIdentity());
    d->st_.seed = id->seed;
    d->st_.host = id->host;
    d->st_.trust.org = d->cfg_.Org;
    d->st_.trust.pinned_anchor = d->cfg_.AnchorKid;
    // No trust epoch has been committed yet; the first commit in Handle overwrites the -1.
    d->st_.have.trust = -1;
  }
  if (!ValidIdentity(d->st_)) return Fail(kErrNoIdentity);

  std::array<uint8_t, 32> seed{};
  std::copy(d->st_.seed.begin(), d->st_.seed.end(), seed.begin());
  auto key = std::make_shared<const protocol::Ed25519Signer>(protocol::Ed25519KeyFromSeed(seed));
  // The counter restarts from the clock: above every value a previous run
  // used, without being stored.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  d->client_ = std::make_unique<protocol::client::Client>(protocol::client::ClientConfig{
      .HTTP = d->cfg_.HTTP,
      .BaseURL = d->cfg_.ControlURL,
      .Key = key,
      .Counter = std::make_shared<protocol::DeviceCounter>(static_cast<uint64_t>(micros)),
      .Org = d->cfg_.Org,
      .Aud = d->cfg_.ControllerID,
      .DocCrit = d->cfg_.DocCrit,
      .Trust = d->st_.trust,
  });
  return d;
}

bool Device::Enrolled() const {
  MutexLock lock(mu_);
  return !st_.dev.empty();
}

Bytes Device::HostPriv() const {
  MutexLock lock(mu_);
  return st_.host;
}

Bytes Device::HostPub() const {
  // HostPriv takes mu_ itself, so the caller must not hold it. A failed derivation gives empty
  // bytes.
  Result<Bytes> pub = crypto::X25519Public(HostPriv());
  return pub ? *pub : Bytes{};
}

std::optional<Bytes> Device::Doc(const std::string& kind) const {
  MutexLock lock(mu_);
  auto it = st_.docs.find(kind);
  if (it == st_.docs.end()) return std::nullopt;
  return it->second;
}

State Device::Snapshot() const {
  MutexLock lock(mu_);
  return st_;
}

// Takes the client's trust into the state, then writes the main file before the backup: if the
// first write fails, the backup is left as it was. The lock covers only the copy to text, so slow
// writes don't block readers; callers must not hold mu_.
Status Device::Save() {
  std::string text;
  {
    MutexLock lock(mu_);
    st_.trust = client_->TrustSnapshot();
    text = json::Marshal(st_);
  }
  if (text.empty()) return Fail("device: state: refusing to write an empty state");
  const std::string& path = cfg_.StatePath;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    // Makes the last folder level only; its parents must exist.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(SysFail("mkdir", dir, errno));
  }
  KORVEL_TRY(cfg_.Write(path, text, 0600));
  return cfg_.Write(path + ".bak", text, 0600);
}

protocol::AgentInfo Device::Agent() const {
  protocol::AgentInfo a = cfg_.Agent;
  if (a.os.empty()) a.os = PlatformOS();
  if (a.arch.empty()) a.arch = PlatformArch();
  if (a.identity_backend.empty()) a.identity_backend = "software";
  return a;
}

Status Device::Enrol(const Context& ctx, const std::string& code,
                     const std::optional<protocol::PlacementProof>& proof, const ApplyFn& apply) {
  // An enrolled device returns at once, without a request and without apply.
  if (Enrolled()) return Ok();
  protocol::EnrollReq req;
  static_cast<protocol::ReqCommon&>(req) = client_->Common(protocol::kOpEnroll);
  req.code = code;
  req.host_pub = B64UrlEncode(HostPub());
  req.kind = cfg_.Kind;
  req.caps = cfg_.Caps;
  req.agent = Agent();
  req.hostname = cfg_.Name;
  req.placement = proof;
  req.site = cfg_.Site;
  protocol::client::ClientOutcome out = client_->Do(ctx, protocol::kOpEnroll, req);
  if (Status st = OutcomeStatus(out); !st) return Fail(Error::Prefix("enrol", st.error()));
  {
    MutexLock lock(mu_);
    Result<Digest> h = protocol::HashCode(code);
    st_.redeemed = h ? B64UrlEncode(std::span<const uint8_t>(*h)) : "";
    st_.dev = out.result->dev;
  }
  // Saved before the documents are handled: if apply fails, the device id is already on disk, and
  // the device can go on with a check-in instead of enrolling again.
  KORVEL_TRY(Save());
  return Handle(*out.result, apply);
}

Status Device::CheckinCSR(const Context& ctx, const std::optional<std::string>& csr,
                          const ApplyFn& apply, const protocol::Health& health) {
  protocol::CheckinReq req;
  {
    MutexLock lock(mu_);
    req.have = st_.have;
    req.dev = st_.dev;
  }
  if (req.dev.empty()) return Fail("checkin: not enrolled");
  static_cast<protocol::ReqCommon&>(req) = client_->Common(protocol::kOpCheckin);
  req.caps = cfg_.Caps;
  req.agent = Agent();
  req.health = health;
  req.tls_csr = csr;
  protocol::client::ClientOutcome out = client_->Do(ctx, protocol::kOpCheckin, req);
  KORVEL_TRY(OutcomeStatus(out));
  return Handle(*out.result, apply);
}

Result<bool> Device::Watch(const Context& ctx) {
  protocol::WatchReq req;
  {
    MutexLock lock(mu_);
    req.gen_seen = st_.gen_seen;
    req.dev = st_.dev;
  }
  static_cast<protocol::ReqCommon&>(req) = client_->Common(protocol::kOpWatch);
  protocol::client::ClientOutcome out = client_->Do(ctx, protocol::kOpWatch, req);
  KORVEL_TRY(OutcomeStatus(out));
  {
    MutexLock lock(mu_);
    // max keeps the generation from going back: with 7 seen, an answer of 5 leaves 7. It reaches
    // the disk with the next Save.
    st_.gen_seen = std::max(st_.gen_seen, out.result->gen);
  }
  return out.result->changed.value_or(false);
}

// Every document is checked before apply sees one, and a failure returns its stage with nothing
// committed. mu must not be held on entry, and doc_state is touched only under it. commit runs
// with mu held, so it must not lock mu again, as Save would.
std::optional<AnswerFault> HandleAnswer(
    protocol::client::Client& c, const protocol::Resp& resp, Mutex& mu,
    protocol::DocState* doc_state,
    const std::function<Status(int64_t epoch, const protocol::client::OpenedDocs&)>& apply,
    const std::function<void(int64_t epoch, const std::string& kind, const protocol::Doc&,
                             const Bytes& content)>& commit) {
  protocol::TrustState trust = c.TrustSnapshot();
  if (!trust.current) return AnswerFault{.stage = AnswerFault::kNoTrust, .err = Error::New("")};
  const int64_t epoch = trust.current->epoch;
  Result<protocol::client::OpenedDocs> opened = c.OpenDocs(resp);
  if (!opened) return AnswerFault{.stage = AnswerFault::kOpen, .err = opened.error()};
  {
    MutexLock lock(mu);
    for (const auto& [kind, doc] : opened->docs)
      if (Status st = doc_state->Check(epoch, doc); !st)
        return AnswerFault{.stage = AnswerFault::kCheck, .kind = kind, .err = st.error()};
  }
  // mu is free during apply, which may take long or read the device through methods that lock it.
  if (!opened->docs.empty() && apply)
    if (Status st = apply(epoch, *opened); !st)
      return AnswerFault{.stage = AnswerFault::kApply, .err = st.error()};
  MutexLock lock(mu);
  // Reached only when apply, if given, succeeded; after a failure the next check-in still reports
  // the old fingerprints.
  for (const auto& [kind, doc] : opened->docs) {
    doc_state->Commit(epoch, doc);
    commit(epoch, kind, doc, opened->contents[kind]);
  }
  // An answer without documents still commits once, with an empty kind, so that the epoch is
  // recorded.
  if (opened->docs.empty()) commit(epoch, "", protocol::Doc{}, Bytes{});
  return std::nullopt;
}

Status Device::Handle(const protocol::Resp& resp, const ApplyFn& apply) {
  auto fault = HandleAnswer(
      *client_, resp, mu_, &st_.doc_state,
      [&](int64_t, const protocol::client::OpenedDocs& o) {
        // A null apply counts as success; the documents are then just stored.
        return apply ? apply(o.docs, o.contents) : Ok();
      },
      [&](int64_t epoch, const std::string& kind, const protocol::Doc& doc, const Bytes& content)
          REQUIRES(mu_) {
            st_.have.trust = epoch;
            if (kind.empty()) return;
            st_.docs[kind] = content;
            st_.applied[kind] = doc.fp;
            SetHave(st_.have, kind, doc.fp);
          });
  // kNoTrust carries an empty error, so its text is given here; apply's own error goes back
  // without a prefix.
  if (fault) {
    switch (fault->stage) {
      case AnswerFault::kNoTrust:
        return Fail("device: no trust doc");
      case AnswerFault::kOpen:
        return Fail(Error::Prefix("device: docs refused", fault->err));
      case AnswerFault::kCheck:
        return Fail(Error::Prefix("device: " + fault->kind + " refused", fault->err));
      case AnswerFault::kApply:
        return Fail(fault->err);
    }
  }
  // Runs also after an answer without documents, as the epoch and the client's trust still have to
  // reach the disk.
  return Save();
}

}  // namespace korvel::edge::device
