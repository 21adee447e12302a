/*
 * Serves one fixed page over TLS for zones under a suffix, and keeps their certificates current by
 * checking in with a control service. New restores or creates the identity; Run then enrols once,
 * opens the listeners and repeats Checkin. A check-in sends signing requests for pending zones,
 * and its answer goes through HandleAnswer to LoadDoc, which replaces the certificates that Choose
 * hands to the TLS server. The saved state is under st_mu_, the served set under mu_ and the
 * servers under srv_mu_. Save follows an accepted answer, so a restart can serve the same chains.
 */
#include "edge/splash/splash.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/doc_kind.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/random.h"
#include "crypto/hpke.h"
#include "crypto/pem.h"
#include "edge/device/device.h"
#include "protocol/answers.h"
#include "protocol/keys.h"
#include "protocol/replay.h"
#include "protocol/strict_json.h"
#include "protocol/tls.h"
#include "protocol/zone_domain.h"
#include "registry/rules.h"

namespace korvel::edge::splash {
namespace {

// 4 << 20 is 4194304 bytes, the largest document LoadDoc lets CheckStrict accept.
constexpr size_t kDocLimit = 4 << 20;
// Must match the text of VerifyTLSDoc's error exactly, because LoadDoc compares the strings. If
// they differ, a chain for another key makes the whole document fail instead of leaving one zone
// pending.
constexpr std::string_view kOtherKey = "protocol: the leaf isn't for this device's tls key";

bool Reserved(std::string_view label) {
  return registry::ReservedHandle(label) || label == "_dmarc" || label == "_acme-challenge" ||
         label.starts_with("xn--") || label.starts_with("_");
}

// Changes ASCII letters alone and ignores the locale; other bytes pass through.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The zone a server name belongs to: one trailing dot dropped, lower-cased,
// and everything after the first dot.
std::string ZoneOf(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string n = Lower(name);
  size_t dot = n.find('.');
  // "X.Beta.korvel.test." gives "beta.korvel.test". A name without a dot gives "", and the bare
  // zone "beta.korvel.test" gives "korvel.test"; LoadDoc stores neither as a zone, so both find no
  // certificate.
  return dot == std::string::npos ? "" : n.substr(dot + 1);
}

void SecurityHeaders(net::Headers& h) {
  h.Set("Strict-Transport-Security", "max-age=31536000");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; font-src data:; base-uri 'none'; "
        "form-action 'none'; frame-ancestors 'none'");
  // The page asks the reader to join and reload, and a cached copy would keep showing after that.
  h.Set("Cache-Control", "no-store");
}

// The casts matter: isspace is undefined for negative char values. Blanks inside the text stay.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool ValidHost(const Bytes& host) {
  return host.size() == 32 && crypto::X25519Public(host).has_value();
}

}  // namespace

// Builds a Splash that is ready for Run, with the defaults filled in. It fails on a state file
// that can't be read or parsed or that holds bad keys, but not on a stored certificate document
// that is refused.
Result<std::unique_ptr<Splash>> Splash::New(Config cfg) {
  if (cfg.Interval <= Duration::zero()) cfg.Interval = std::chrono::minutes(5);
  if (!cfg.Log)
    cfg.Log = [](const std::string& s) {
      std::fwrite(s.data(), 1, s.size(), stdout);
      std::fflush(stdout);
    };
  if (!cfg.HTTP)
    cfg.HTTP = std::make_shared<net::HttpClient>(
        net::ClientOptions{.timeout = std::chrono::milliseconds(70'000)});
  if (cfg.Suffix.empty()) cfg.Suffix = std::string(protocol::kOrgZoneDomain);
  std::unique_ptr<Splash> s(new Splash());
  s->cfg_ = std::move(cfg);
  // The stored document is copied out under the lock and loaded after it is released, because
  // LoadDoc takes st_mu_ itself.
  std::optional<std::string> stored;
  {
    // Not yet shared: the lock is for the analysis, nobody waits on it.
    MutexLock lock(s->st_mu_);
    const std::string path = s->cfg_.StateDir + "/splash-state.json";
    auto text = ReadFile(path);
    if (text) {
      if (Status st = json::Unmarshal(*text, &s->st_); !st)
        return Fail(Error::Prefix("splash: state", st.error()));
      // A host key that gives no public half can't be reported at enrolment.
      if (s->st_.seed.size() != 32 || !ValidHost(s->st_.host))
        return Fail("splash: state: seed or host isn't a 32-byte key");
    } else {
      // Only a missing file means a first start. Any other read error stops here, so an existing
      // identity isn't replaced by a new one.
      if (!IsNotExist(text.error())) return Fail(text.error());
      // The new keys exist in memory alone until the first Save, which comes with enrolment.
      s->st_.seed = RandomBytes(32);
      s->st_.host = RandomBytes(32);
      if (s->st_.seed.size() != 32 || s->st_.host.size() != 32)
        return Fail("splash: random source failed");
      s->st_.trust.org = s->cfg_.Org;
      s->st_.trust.pinned_anchor = s->cfg_.AnchorKid;
      // Marks that no trust document has been accepted yet; HandleAnswer later puts the epoch
      // here.
      s->st_.have.trust = -1;
    }
    std::array<uint8_t, 32> seed{};
    std::copy(s->st_.seed.begin(), s->st_.seed.end(), seed.begin());
    auto key = std::make_shared<const protocol::Ed25519Signer>(protocol::Ed25519KeyFromSeed(seed));
    // Starting the counter from the clock puts a later process ahead of an earlier one: a start
    // one second later begins 1000000 higher, provided the clock hasn't gone back.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    s->client_ = std::make_unique<protocol::client::Client>(protocol::client::ClientConfig{
        .HTTP = s->cfg_.HTTP,
        .BaseURL = s->cfg_.ControlURL,
        .Key = key,
        .Counter = std::make_shared<protocol::DeviceCounter>(static_cast<uint64_t>(micros)),
        .Org = s->cfg_.Org,
        .Aud = s->cfg_.ControllerID,
        .Trust = s->st_.trust,
    });
    if (s->st_.splash) stored = s->st_.splash->text;
  }
  if (stored)
    if (Status st = s->LoadDoc(*stored); !st)
      s->Status_("stored splash-tls refused: " + st.error().text());
  return s;
}

Splash::~Splash() { Close(); }

void Splash::Status_(const std::string& msg) {
  // Server threads log through Access while Run logs through here; log_mu_ keeps the calls to Log
  // one at a time. Log must therefore not call back into either method.
  MutexLock lock(log_mu_);
  cfg_.Log(fmt::format("{} splash {}\n", FormatRFC3339(Now()), msg));
}

void Splash::Access(std::string_view zone, std::string_view status) {
  MutexLock lock(log_mu_);
  cfg_.Log(fmt::format("{} access zone={} status={}\n", FormatRFC3339(Now()), zone, status));
}

State Splash::Snapshot() const {
  MutexLock lock(st_mu_);
  return st_;
}

int Splash::Certs() const {
  ReaderLock lock(mu_);
  return static_cast<int>(certs_.size());
}

int Splash::Pending() const {
  ReaderLock lock(mu_);
  return static_cast<int>(pending_.size());
}

// Takes the document whole or not at all: the new sets are built in locals and swapped in after
// the last entry has passed, so an early return leaves the served certificates and stored keys
// alone. The caller must not hold st_mu_.
Status Splash::LoadDoc(std::string_view doc) {
  KORVEL_TRY(protocol::CheckStrict(doc, kDocLimit));
  protocol::SplashTLSDoc d;
  if (Status st = json::UnmarshalStrict(doc, &d); !st)
    return Fail(Error::Prefix("splash-tls doc", st.error()));
  std::map<std::string, Bytes> stored;
  {
    MutexLock lock(st_mu_);
    stored = st_.tls_keys;
  }
  std::map<std::string, std::shared_ptr<const net::TlsIdentity>> certs;
  std::vector<std::string> pending;
  // Collects keys for the zones in this document alone, so a zone that is dropped loses its key
  // and gets a new one if it returns.
  std::map<std::string, Bytes> keys;
  std::string prev;
  const std::string tail = "." + cfg_.Suffix;
  for (const protocol::TLSDoc& e : d.certs) {
    std::string_view label = e.zone;
    // With the tail ".korvel.test" (12 characters), "acme.korvel.test" (16) leaves "acme" and
    // passes. "a.b.korvel.test" leaves a dot and fails, and ".korvel.test" fails the length test.
    const bool under = label.size() > tail.size() && label.ends_with(tail) &&
                       label.substr(0, label.size() - tail.size()).find('.') == std::string::npos;
    // Zones must rise strictly, so a duplicate fails as well as a wrong order. The first entry has
    // no predecessor to compare with.
    if (!under || (!prev.empty() && e.zone <= prev))
      return Fail(fmt::format("entry {}: not one label under {}, or out of order", Quote(e.zone),
                              cfg_.Suffix));
    prev = e.zone;
    label = label.substr(0, label.size() - tail.size());
    if (Reserved(label)) return Fail(fmt::format("entry {}: a reserved label", Quote(e.zone)));
    KORVEL_TRY(protocol::CheckTLSNames(e.zone, e.names));
    protocol::TLSKey key;
    // A known zone keeps its key, since the chain that answers an earlier request is bound to it.
    if (auto it = stored.find(e.zone); it != stored.end()) {
      auto k = protocol::ParseTLSKey(it->second);
      if (!k && Is(k.error(), protocol::kErrTLSKeyNotP256))
        return Fail(fmt::format("entry {}: stored key isn't P-256", e.zone));
      if (!k) return Fail(Error::Prefix(fmt::format("entry {}: stored key", e.zone), k.error()));
      key = *k;
      keys[e.zone] = it->second;
    } else {
      key = KORVEL_TRY(protocol::NewTLSKey());
      keys[e.zone] = KORVEL_TRY(protocol::MarshalTLSKey(key));
    }
    // The zone's key is already in keys at this point, so the next check-in can sign a request
    // with it.
    if (e.Pending()) {
      pending.push_back(e.zone);
      continue;
    }
    auto v = protocol::VerifyTLSDoc(key.Public(), e);
    if (!v) {
      // A chain for a different key makes this zone pending, which leads to a new request with the
      // stored key. Any other fault refuses the document.
      if (v.error().text() != kOtherKey)
        return Fail(Error::Prefix(fmt::format("entry {}", e.zone), v.error()));
      pending.push_back(e.zone);
      continue;
    }
    std::string pem = crypto::MarshalPrivateKeyPEM(key);
    auto id = net::TlsIdentity::FromPEM(e.chain, pem);
    std::fill(pem.begin(), pem.end(), '\0');
    if (!id) return Fail(Error::Prefix(fmt::format("entry {}", e.zone), id.error()));
    certs[e.zone] = *id;
  }
  {
    // Both sets change under one lock, so Health never counts certificates from one document and
    // pending zones from another. A handshake that already has an identity keeps it through its
    // shared pointer.
    WriterLock lock(mu_);
    certs_ = std::move(certs);
    pending_ = std::move(pending);
  }
  MutexLock lock(st_mu_);
  st_.tls_keys = std::move(keys);
  return Ok();
}

// Gives one encoded request per pending zone, or an empty map without touching the state when
// nothing is pending.
Result<std::map<std::string, std::string>> Splash::CSRs() {
  std::vector<std::string> pending;
  {
    ReaderLock lock(mu_);
    pending = pending_;
  }
  std::map<std::string, std::string> out;
  if (pending.empty()) return out;
  State s = Snapshot();
  // pending_ holds zone names alone; the names each request must cover are read back from the
  // stored document.
  protocol::SplashTLSDoc d;
  if (!s.splash) return Fail("splash: no stored splash-tls");
  KORVEL_TRY(json::Unmarshal(s.splash->text, &d));
  for (const protocol::TLSDoc& e : d.certs) {
    if (std::find(pending.begin(), pending.end(), e.zone) == pending.end()) continue;
    auto it = s.tls_keys.find(e.zone);
    if (it == s.tls_keys.end()) return Fail(fmt::format("entry {}: no stored key", e.zone));
    protocol::TLSKey key = KORVEL_TRY(protocol::ParseTLSKey(it->second));
    Bytes der = KORVEL_TRY(protocol::NewTLSCSR(key, e.names));
    out[e.zone] = B64UrlEncode(der);
  }
  return out;
}

Status Splash::HandleAnswer(const protocol::Resp& resp) {
  // Carries the document's text from the first callback, which loads it, to the second, which
  // records it. The first must run without st_mu_, as LoadDoc takes it; the second runs with it
  // held.
  std::optional<std::string> accepted;
  auto fault = device::HandleAnswer(
      *client_, resp, st_mu_, &st_.doc_state,
      [&](int64_t, const protocol::client::OpenedDocs& o) -> Status {
        auto it = o.contents.find("splash-tls");
        // An answer without a splash-tls document is fine and leaves the served set as it is.
        if (!o.docs.contains("splash-tls") || it == o.contents.end()) return Ok();
        const std::string doc(AsText(it->second));
        if (Status st = LoadDoc(doc); !st)
          return Fail(Error::Prefix("splash: splash-tls refused", st.error()));
        accepted = doc;
        return Ok();
      },
      [&](int64_t epoch, const std::string& kind, const protocol::Doc& doc, const Bytes&)
          REQUIRES(st_mu_) {
            st_.have.trust = epoch;
            Result<DocKind> k = ParseEnum<DocKind>(kind);
            if (!k) return;
            // Stored only after LoadDoc took it, so a refused document doesn't reach the state
            // file.
            if (*k == DocKind::kSplashTls && accepted) st_.splash = json::RawJson{*accepted};
            if (*k == DocKind::kCert || *k == DocKind::kNames || *k == DocKind::kConfig ||
                *k == DocKind::kSplashTls)
              device::SetHave(st_.have, *k, doc.fp);
          });
  if (!fault) return Ok();
  if (fault->stage == device::AnswerFault::kNoTrust) return Fail("splash: no trust doc");
  return Fail(fault->err);
}

// Writes the state to disk. The client keeps its own trust while running, so that is copied back
// first, or a restart would begin with the old one. The text is made under the lock and written
// after it.
Status Splash::Save() {
  std::string text;
  {
    MutexLock lock(st_mu_);
    st_.trust = client_->TrustSnapshot();
    text = json::Marshal(st_);
  }
  // Creates the last path component alone, so the parent must exist. Owner-only modes are used
  // here and on the file because the state holds private keys.
  if (::mkdir(cfg_.StateDir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(SysFail("mkdir", cfg_.StateDir, errno));
  return WriteFileDurable(cfg_.StateDir + "/splash-state.json", text, 0600);
}

// Trades the infra code for a device id, once: with an id in the state it returns at once and
// doesn't read the code file.
Status Splash::Enrol(const Context& ctx) {
  {
    MutexLock lock(st_mu_);
    if (!st_.dev.empty()) return Ok();
  }
  auto code = ReadFile(cfg_.CodeFile);
  if (!code) return Fail(Error::Prefix("splash: no device and no infra code", code.error()));
  protocol::EnrollReq req;
  static_cast<protocol::ReqCommon&>(req) = client_->Common(protocol::kOpEnroll);
  req.code = Trim(*code);
  Bytes host;
  {
    MutexLock lock(st_mu_);
    host = st_.host;
  }
  req.host_pub = B64UrlEncode(crypto::X25519Public(host).value_or(Bytes{}));
  std::fill(host.begin(), host.end(), 0);
  req.hostname = cfg_.Name;
  protocol::client::ClientOutcome out = client_->Do(ctx, protocol::kOpEnroll, req);
  if (!out.status) return Fail(Error::Prefix("splash: enrol", out.status.error()));
  if (!out.result) return Fail("splash: enrol: no answer");
  {
    MutexLock lock(st_mu_);
    // The id is recorded before the documents are handled, so Run can see that enrolment took
    // place even if they are refused.
    st_.dev = out.result->dev;
  }
  KORVEL_TRY(HandleAnswer(*out.result));
  // The state must be on disk before the code file is removed. If the process ends between the
  // two, the next start finds the id and doesn't use the code again.
  KORVEL_TRY(Save());
  (void)::unlink(cfg_.CodeFile.c_str());
  Status_("enrolled as " + out.result->dev);
  return Ok();
}

Status Splash::Checkin(const Context& ctx) {
  auto csrs = KORVEL_TRY(CSRs());
  protocol::CheckinReq req;
  static_cast<protocol::ReqCommon&>(req) = client_->Common(protocol::kOpCheckin);
  {
    MutexLock lock(st_mu_);
    req.dev = st_.dev;
    req.have = st_.have;
  }
  req.tls_csrs = std::move(csrs);
  protocol::client::ClientOutcome out = client_->Do(ctx, protocol::kOpCheckin, req);
  if (!out.status) return Fail(out.status.error());
  if (!out.result) return Fail("splash: no answer");
  KORVEL_TRY(HandleAnswer(*out.result));
  {
    WriterLock lock(mu_);
    // Set once the answer has been accepted, so refused answers let Health go stale. A failing
    // Save after this still counts as a check-in.
    last_checkin_ = Now();
  }
  return Save();
}

// Picks the certificate for a TLS server name and puts the zone in tag. An unknown name is logged
// with "-" and gets an error, not a default certificate.
Result<std::shared_ptr<const net::TlsIdentity>> Splash::Choose(std::string_view name,
                                                               std::string& tag) {
  const std::string zone = ZoneOf(name);
  {
    ReaderLock lock(mu_);
    if (auto it = certs_.find(zone); it != certs_.end()) {
      tag = zone;
      return it->second;
    }
  }
  Access("-", "no-cert");
  return Fail("splash: no cert for this name");
}

// Answers every path with the same page. HEAD gets the headers without the body, other methods get
// 405, and the security headers go out in both cases.
net::Response Splash::Handle(const net::Request& req) {
  net::Response r;
  SecurityHeaders(r.headers);
  const std::string zone = req.conn_tag.empty() ? "-" : req.conn_tag;
  if (req.method == "GET" || req.method == "HEAD") {
    r.status = 200;
    r.headers.Set("Content-Type", "text/html; charset=utf-8");
    if (req.method == "GET") r.body = std::string(Page());
    Access(zone, "200");
    return r;
  }
  r.status = 405;
  r.headers.Set("Allow", "GET, HEAD");
  Access(zone, "405");
  return r;
}

net::Response Splash::Health(const net::Request& req) {
  if (req.path != "/healthz")
    return net::MakeResponse(404, "text/plain; charset=utf-8", "404 page not found\n");
  bool enrolled;
  {
    MutexLock lock(st_mu_);
    enrolled = !st_.dev.empty();
  }
  int certs, pending;
  std::optional<Time> last;
  {
    ReaderLock lock(mu_);
    certs = static_cast<int>(certs_.size());
    pending = static_cast<int>(pending_.size());
    last = last_checkin_;
  }
  // With the default interval of 5 minutes the limit is 15: an answer 14 minutes old is ok, one of
  // exactly 15 isn't. The counts of certificates and pending zones don't affect the result.
  const bool ok = enrolled && last && Now() - *last < 3 * cfg_.Interval;
  const std::string at = last ? FormatRFC3339Nano(*last) : "0001-01-01T00:00:00Z";
  return net::MakeResponse(
      ok ? 200 : 503, "application/json",
      fmt::format("{{\"certs\":{},\"enrolled\":{},\"last_checkin\":\"{}\",\"ok\":{},"
                  "\"pending\":{}}}\n",
                  certs, enrolled, at, ok, pending));
}

Result<uint16_t> Splash::Serve(const std::string& listen) {
  auto srv = std::make_unique<net::HttpServer>(
      net::ServerOptions{.header_timeout = std::chrono::seconds(10),
                         .on_fatal =
                             [this](const Error& e) {
                               MutexLock lock(srv_mu_);
                               // Keeps the first error. The hook is called with srv_mu_ held, so
                               // it must not take that lock.
                               if (!serve_err_) serve_err_ = e;
                               if (on_serve_end_) on_serve_end_();
                             }},
      net::Handler([this](const net::Request& r) { return Handle(r); }));
  uint16_t port = KORVEL_TRY(srv->ListenTlsSelect(
      listen,
      {.choose = [this](std::string_view name, std::string& tag) { return Choose(name, tag); }}));
  // The server is stored after it listens; if listening fails, it is destroyed on return and the
  // member is unchanged.
  MutexLock lock(srv_mu_);
  tls_srv_ = std::move(srv);
  return port;
}

Result<uint16_t> Splash::ServeHealth(const std::string& listen) {
  auto srv = std::make_unique<net::HttpServer>(
      net::ServerOptions{.header_timeout = std::chrono::seconds(5), .worker_threads = 2},
      net::Handler([this](const net::Request& r) { return Health(r); }));
  uint16_t port = KORVEL_TRY(srv->ListenTcp(listen));
  MutexLock lock(srv_mu_);
  health_srv_ = std::move(srv);
  return port;
}

// Servers are moved out under the lock and closed outside it, since on_fatal may need srv_mu_
// meanwhile. A second call finds nothing to close, so Run and the destructor can both call it.
void Splash::Close() {
  std::unique_ptr<net::HttpServer> a, b;
  {
    MutexLock lock(srv_mu_);
    a = std::move(tls_srv_);
    b = std::move(health_srv_);
  }
  if (a) a->Close();
  if (b) b->Close();
}

Status Splash::Run(const Context& ctx) {
  for (;;) {
    {
      MutexLock lock(st_mu_);
      if (!st_.dev.empty()) break;
    }
    Status st = Enrol(ctx);
    if (st) break;
    Status_(st.error().text());
    // A protocol error or a missing code file ends Run; other failures, such as a network error,
    // are tried again after 30 seconds.
    if (As<protocol::ProtoError>(st.error()) || IsNotExist(st.error())) return st;
    {
      // The answer's documents failed after the id came: enrolment is done.
      MutexLock lock(st_mu_);
      if (!st_.dev.empty()) break;
    }
    if (!SleepFor(ctx, std::chrono::seconds(30))) return Ok();
  }
  // Listening starts before the first check-in, so certificates restored by New are served even
  // when the control service can't be reached.
  uint16_t port = KORVEL_TRY(Serve(cfg_.Listen));
  if (!cfg_.HealthListen.empty()) {
    if (auto h = ServeHealth(cfg_.HealthListen); !h) {
      Close();
      return Fail(h.error());
    }
  }
  // The last colon splits off the port, so "[::1]:0" gives "[::1]" and the log shows the port
  // actually bound in place of 0.
  std::string host = cfg_.Listen.substr(0, cfg_.Listen.rfind(':'));
  Status_(fmt::format("serving on {}:{}", host, port));
  // The loop also ends when the TLS listener stops: Run ends with its error.
  auto [run, stop] = ctx.WithCancel();
  {
    MutexLock lock(srv_mu_);
    on_serve_end_ = stop;
    // The listener may have failed between Serve and this point, when no hook was set. Checking
    // under the same lock means such an error isn't missed.
    if (serve_err_) stop();
  }
  while (!run.Done()) {
    // The first check-in is immediate. A failure is logged and tried again after the interval, and
    // one caused by the stop itself isn't logged.
    if (Status st = Checkin(run); !st && !run.Done()) Status_("check-in: " + st.error().text());
    if (!SleepFor(run, cfg_.Interval)) break;
  }
  std::optional<Error> failed;
  {
    MutexLock lock(srv_mu_);
    // The hook is removed before Close, so a late failure can't call into a Run that has ended.
    on_serve_end_ = nullptr;
    failed = serve_err_;
  }
  Close();
  // If the caller has asked for a stop, Run returns Ok even when the listener has failed too.
  if (failed && !ctx.Done()) return Fail(*failed);
  return Ok();
}

}  // namespace korvel::edge::splash
