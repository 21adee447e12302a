/*
 * Keeps one engine running for a placement by passing each delivered pair through Build, which
 * turns it into the engine's text and refuses what this instance may not run. Enrol and the
 * check-ins lead to Apply, and a restart to Resume; both end in Swap, which tests the pair beside
 * the live one, then reloads, starts or falls back. running_, config_fp_ and cert_fp_ describe the
 * pair in force and move once an engine has taken it. Engine calls run outside mu_, so Swap,
 * Restore and Stop copy or move what they need out first.
 */
#include "edge/instance/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/device_state.h"
#include "base/file.h"
#include "base/gotext.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "dadaze/cert/cert.h"

namespace korvel::edge::instance {
namespace eng = dadaze::engine;
namespace {

constexpr std::string_view kBuild = "korvel-edge";

template <class T>
Status ReadJSON(const std::string& path, T* out) {
  std::string text = KORVEL_TRY(ReadFile(path));
  return json::Unmarshal(text, out);
}

std::unexpected<Error> Prefixed(std::string_view prefix, const Error& e) {
  return Fail(Error::Prefix(prefix, e));
}

// The engine's records as text lines of key=value pairs.
eng::Logger LineLogger(std::function<void(const std::string&)> out) {
  return eng::Logger(eng::Level::kWarn, [out = std::move(out)](eng::Level l, std::string_view msg,
                                                               const eng::Fields& fields) {
    std::string s = fmt::format("level={} msg={}", eng::LevelName(l), Quote(msg));
    for (const auto& [k, v] : fields) s += fmt::format(" {}={}", k, Quote(v));
    out(s + "\n");
  });
}

}  // namespace

// Doubles from 2 s once per failure after the first: n = 3 gives 8 s, n = 5 gives 32 s, and n = 6
// reaches 64 s, which the last line cuts to 60 s. The loop also ends once d is 60 s or more, so a
// large n can't overflow it.
Duration EnrolWait(int n) {
  Duration d = std::chrono::seconds(2);
  for (int i = 1; i < n && d < std::chrono::seconds(60); ++i) d *= 2;
  return std::min<Duration>(d, std::chrono::seconds(60));
}

// Tries the bind itself and closes the socket again, so nothing stays held. The first address that
// yields a socket decides. A name that doesn't resolve, or addresses for which no socket can be
// created, count as bound.
bool Bound(std::string_view host, int64_t port) {
  std::string h(host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &res) != 0 || !res)
    return true;
  bool bound = true;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const bool ok = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0;
    ::close(fd);
    bound = !ok;
    break;
  }
  ::freeaddrinfo(res);
  return bound;
}

Status WriteJSONText(const std::string& path, const std::string& text, unsigned mode) {
  const std::string tmp = path + ".new";
  // O_TRUNC clears what an interrupted write left, and O_NOFOLLOW refuses a symbolic link. The
  // umask can narrow mode, and an existing file keeps its old one, so fchmod sets it again.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  (void)::fchmod(fd, mode);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      (void)::unlink(tmp.c_str());
      return Fail(fmt::format("write {}: {}", tmp, std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  // rename replaces path in one step, so a reader opens either the previous text whole or the new
  // one whole.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    (void)::unlink(tmp.c_str());
    return Fail(fmt::format("rename {}: {}", tmp, std::strerror(e)));
  }
  return Ok();
}

// Reads the engine under the instance's mutex, since Stop and Start replace ctl_ while the view
// exists.
class Instance::DiagView final : public ProcessDiagSource {
 public:
  explicit DiagView(Instance& in) : in_(in) {}
  int64_t State() const override {
    MutexLock lock(in_.mu_);
    return in_.ctl_ ? int64_t{in_.ctl_->State()} : int64_t{0};
  }
  Tunnels Peers() const override {
    MutexLock lock(in_.mu_);
    if (!in_.ctl_) return {};
    return {in_.ctl_->MainHosts(), in_.ctl_->PendingHosts()};
  }

 private:
  Instance& in_;
};

Result<std::unique_ptr<Instance>> Instance::Open(Config cfg) {
  std::unique_ptr<Instance> in(new Instance());
  if (!cfg.Log)
    cfg.Log = [](const std::string& s) {
      std::fwrite(s.data(), 1, s.size(), stdout);
      std::fflush(stdout);
    };
  if (cfg.Interval <= Duration::zero()) cfg.Interval = std::chrono::seconds(300);
  in->cfg_ = std::move(cfg);
  const std::string& dir = in->cfg_.Dir;

  if (Status st = ReadJSON(dir + "/params.json", &in->params_); !st)
    return Fail(Error::Prefix("instance: params", st.error()));
  const Params& p = in->params_;
  const std::string& kind = in->cfg_.Kind;
  Result<DeviceKind> placed = ParseDeviceKind(p.kind);
  if (kind != p.kind || !placed ||
      (*placed != DeviceKind::kLighthouse && *placed != DeviceKind::kFedLighthouse &&
       *placed != DeviceKind::kRelay))
    return Fail(fmt::format("instance: kind {}, params say {}", Quote(kind), Quote(p.kind)));
  if (p.anchor.empty() || p.org.empty() || p.port < 1024 || p.port > 65535)
    return Fail("instance: params incomplete");
  IdentityFile id;
  if (Status st = ReadJSON(dir + "/identity.json", &id); !st)
    return Fail(Error::Prefix("instance: identity", st.error()));
  for (const std::string& d : {dir + "/run", dir + "/run/pki"})
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(fmt::format("mkdir {}: {}", d, std::strerror(errno)));

  device::Config dc{.ControlURL = p.control_url,
                    .ControllerID = p.controller_id,
                    .Org = p.org,
                    .AnchorKid = p.anchor,
                    .StatePath = dir + "/run/state.json",
                    .Kind = p.kind,
                    .Name = p.name,
                    .Caps = {"edge.diag.v1"},
                    .HTTP = in->cfg_.HTTP};
  dc.Agent.version = "korvel-edge-instance";
  in->dev_ = KORVEL_TRY(device::Device::Open(device::Identity{id.seed, id.host}, std::move(dc)));
  in->logger_ = LineLogger(in->cfg_.Log);

  in->diag_ = std::make_unique<Diag>(p.placement, std::make_shared<DiagView>(*in), in->cfg_.Log,
                                     in->cfg_.Diag);
  return in;
}

Instance::~Instance() {
  // The diagnostic view holds a reference to this object and locks mu_. Members are destroyed in
  // reverse order of declaration, so without this reset mu_ and ctl_ would be gone before diag_.
  diag_.reset();
  Stop();
}

void Instance::Line(const std::string& s) const { cfg_.Log(s); }

std::string Instance::PKI(const std::string& name) const { return cfg_.Dir + "/run/pki/" + name; }

Status Instance::Run(const Context& ctx) {
  WriteStatus("starting", "");
  // Skipped when the device is already enrolled. A wait that fails or a finished context ends Run
  // with Ok.
  for (int failures = 0; !dev_->Enrolled();) {
    Status st = Enrol(ctx);
    if (st) break;
    WriteStatus("failed", st.error().text());
    if (!cfg_.Sleep(ctx, EnrolWait(++failures)) || ctx.Done()) {
      Stop();
      return Ok();
    }
  }
  // Enrol hands over the Apply step, so an engine may already be running here; resuming then would
  // swap the pair a second time.
  if (!Running()) Resume();
  while (!ctx.Done()) {
    // Built before the check-in, so the outcome of an Apply made during it goes out with the next
    // one.
    protocol::Health h = HealthRecord();
    Status st = dev_->CheckinCSR(
        ctx, std::nullopt,
        [this](const auto& docs, const auto& contents) { return Apply(docs, contents); }, h);
    if (!st && !ctx.Done()) Line(fmt::format("instance: check-in: {}\n", st.error().text()));
    Report();
    if (!cfg_.Sleep(ctx, cfg_.Interval)) break;
  }
  Stop();
  return Ok();
}

Status Instance::Enrol(const Context& ctx) {
  // Read anew on each attempt, so a code that arrives later is picked up by the next retry. White
  // space around it, such as a final newline, is trimmed.
  CodeFile code;
  if (Status st = ReadJSON(cfg_.Dir + "/code.json", &code); !st)
    return Prefixed("no placement code yet", st.error());
  std::string_view c = code.code;
  while (!c.empty() && std::isspace(static_cast<unsigned char>(c.front()))) c.remove_prefix(1);
  while (!c.empty() && std::isspace(static_cast<unsigned char>(c.back()))) c.remove_suffix(1);
  return dev_->Enrol(
      ctx, std::string(c), code.proof,
      [this](const auto& docs, const auto& contents) { return Apply(docs, contents); });
}

void Instance::Resume() {
  device::State s = dev_->Snapshot();
  auto cfg = s.docs.find("config");
  auto crt = s.docs.find("cert");
  if (cfg == s.docs.end() || crt == s.docs.end()) return;
  std::string cfp = s.applied["config"];
  if (cfp.empty()) cfp = s.have.config;
  Status st = Swap(cfg->second, crt->second, cfp, s.applied["cert"]);
  Record(cfp, st);
  if (!st) WriteStatus("failed", "last good config: " + st.error().text());
}

// Completes a partial delivery from the stored state: when only a new cert arrives, config and cfp
// come from the snapshot, cert and ctfp from the delivery. A document listed in docs but without
// contents doesn't replace the stored one.
Status Instance::Apply(const std::map<std::string, protocol::Doc>& docs,
                       const std::map<std::string, Bytes>& contents) {
  if (!docs.contains("config") && !docs.contains("cert")) return Ok();
  device::State s = dev_->Snapshot();
  std::optional<Bytes> config, cert;
  std::string cfp = s.applied["config"], ctfp = s.applied["cert"];
  if (auto it = s.docs.find("config"); it != s.docs.end()) config = it->second;
  if (auto it = s.docs.find("cert"); it != s.docs.end()) cert = it->second;
  if (auto it = docs.find("config"); it != docs.end() && contents.contains("config")) {
    config = contents.at("config");
    cfp = it->second.fp;
  }
  if (auto it = docs.find("cert"); it != docs.end() && contents.contains("cert")) {
    cert = contents.at("cert");
    ctfp = it->second.fp;
  }
  // One half alone can't run, and waiting for the other is no error.
  if (!config || !cert) return Ok();
  Status st = Swap(*config, *cert, cfp, ctfp);
  // Set only for a pair the engine took. DiagOf gets the delivered bytes, because Build drops
  // korvel_diag from the engine's text.
  if (st)
    diag_->Set(
        DiagOf(std::string_view(reinterpret_cast<const char*>(config->data()), config->size())));
  Record(cfp, st);
  return st;
}

void Instance::Record(const std::string& fp, const Status& st) {
  protocol::LastApply la{.kind = "config", .fp = fp, .result = st ? "applied" : "failed"};
  if (!st) la.detail = CutUTF8(st.error().text(), 200);
  MutexLock lock(mu_);
  last_ = std::move(la);
}

// Changes no member: it returns a parsed engine configuration and the exact text it came from. The
// checks run in a fixed order, so input with several faults reports the first.
Result<Instance::Built> Instance::Build(const Bytes& config, const Bytes& cert,
                                        const std::string& cert_path) const {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(config.begin(), config.end()));
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("config: {}", e.what()));
  }
  if (!root.IsMap()) return Fail("config: not a map");
  YAML::Node listen = root["listen"];
  YAML::Node port = listen.IsMap() ? listen["port"] : YAML::Node();
  int64_t got = -1;
  bool is_int = false;
  // A port that is no integer leaves is_int false and is refused with its text, while a missing
  // one shows as <nil>.
  if (port.IsScalar()) {
    try {
      got = port.as<int64_t>();
      is_int = true;
    } catch (const YAML::Exception&) {
    }
  }
  if (!is_int || got != params_.port)
    return Fail(fmt::format("config: listen.port {}, the placement's is {}",
                            port.IsScalar() ? port.Scalar() : std::string("<nil>"), params_.port));
  if (!cfg_.ListenHost.empty()) root["listen"]["host"] = cfg_.ListenHost;
  // Taken out so that a change to the diagnostic request alone gives the same text, which Swap
  // then accepts without a reload.
  root.remove("korvel_diag");
  YAML::Node tun = root["tun"];
  bool disabled = false;
  if (tun.IsMap() && tun["disabled"].IsScalar()) {
    try {
      disabled = tun["disabled"].as<bool>();
    } catch (const YAML::Exception&) {
    }
  }
  if (!disabled) return Fail("config: an edge instance runs with tun.disabled");
  auto parsed = dadaze::cert::ParsePEM(
      std::string_view(reinterpret_cast<const char*>(cert.data()), cert.size()));
  if (!parsed) return Prefixed("cert", parsed.error());
  if (parsed->cert.PublicKey() != dev_->HostPub())
    return Fail("cert: not for this instance's host key");
  if (parsed->cert.Expired(Now())) return Fail("cert: expired");
  YAML::Node pki = root["pki"];
  if (!pki.IsMap()) return Fail("config: no pki");
  // Whatever paths were delivered, the engine reads this instance's files. cert_path varies: Swap
  // tests with the candidate and runs with host.crt.
  root["pki"]["cert"] = cert_path;
  root["pki"]["key"] = PKI("host.key");
  YAML::Emitter out;
  out << root;
  if (!out.good()) return Fail(fmt::format("config: {}", out.GetLastError()));
  std::string text = out.c_str();
  text += "\n";
  auto loaded = eng::LoadConfig(text, logger_);
  if (!loaded) return Prefixed("config", loaded.error());
  return Built{*loaded, std::move(text)};
}

// Tests the pair first, and only then touches what runs. With a live engine it reloads, or just
// records the new fingerprints if nothing the engine sees has changed; with none it starts one. A
// failed reload or start leads back to the previous pair where there is one.
Status Instance::Swap(const Bytes& config, const Bytes& cert, const std::string& config_fp,
                      const std::string& cert_fp) {
  const std::string key_path = PKI("host.key"), crt = PKI("host.crt"), cand = crt + ".new";
  const std::string_view cert_text(reinterpret_cast<const char*>(cert.data()), cert.size());
  {
    Bytes priv = dev_->HostPriv();
    auto pem = dadaze::cert::MarshalHostPrivateKeyPEM(priv);
    std::fill(priv.begin(), priv.end(), 0);
    if (!pem) return Fail(pem.error());
    KORVEL_TRY(WriteFileDurable(key_path, *pem, 0600));
  }
  // The candidate gets its own file, so host.crt keeps the certificate in force until the test has
  // passed.
  KORVEL_TRY(WriteFileDurable(cand, cert_text, 0600));
  struct Unlink {
    std::string p;
    ~Unlink() { (void)::unlink(p.c_str()); }
  } remove_candidate{cand};

  Built cb = KORVEL_TRY(Build(config, cert, cand));
  if (auto t = eng::Create(cb.cfg, true, kBuild, logger_); !t)
    return Prefixed("config test", t.error());

  // Copied under the lock and used after it. The bare pointer stays good because ecfg_ owns the
  // configuration, and only Stop and Start change ecfg_.
  std::optional<Triple> old;
  std::string old_cfp, old_ctfp;
  eng::Config* live = nullptr;
  {
    MutexLock lock(mu_);
    old = running_;
    old_cfp = config_fp_;
    old_ctfp = cert_fp_;
    if (ctl_) live = ecfg_.get();
  }
  if (live) {
    // Built again because cb's text names host.crt.new, which is deleted on return, and because
    // the old text it is compared with names host.crt.
    Built nb = KORVEL_TRY(Build(config, cert, crt));
    // The certificate is compared apart from the text, which holds only its path: a renewed
    // certificate leaves the text equal and still needs the reload.
    if (old && nb.text == old->text && cert == old->cert) {
      {
        MutexLock lock(mu_);
        running_->config = config;
        config_fp_ = config_fp;
        cert_fp_ = cert_fp;
      }
      Report();
      return Ok();
    }
    KORVEL_TRY(WriteFileDurable(crt, cert_text, 0600));
    if (Status st = Reload->Reload(*live, nb.text); !st) {
      // The old certificate goes back before Restore, whose text names the same file.
      if (old)
        (void)WriteFileDurable(
            crt,
            std::string_view(reinterpret_cast<const char*>(old->cert.data()), old->cert.size()),
            0600);
      if (old) {
        if (Status r = Restore(*old); !r)
          WriteStatus("failed", "last good didn't come back: " + r.error().text());
      }
      return Prefixed("reload", st.error());
    }
    {
      MutexLock lock(mu_);
      running_ = Triple{config, cert, nb.text};
      config_fp_ = config_fp;
      cert_fp_ = cert_fp;
    }
    Report();
    return Ok();
  }

  // running_ outlives Stop, so old can be set here although no engine runs.
  Stop();
  KORVEL_TRY(WriteFileDurable(crt, cert_text, 0600));
  if (Status st = Start(Triple{config, cert, {}}); !st) {
    if (old) {
      (void)WriteFileDurable(
          crt, std::string_view(reinterpret_cast<const char*>(old->cert.data()), old->cert.size()),
          0600);
      if (Status r = Start(*old); !r) {
        WriteStatus("failed", "last good didn't restart: " + r.error().text());
      } else {
        MutexLock lock(mu_);
        config_fp_ = old_cfp;
        cert_fp_ = old_ctfp;
      }
    }
    return Prefixed("start", st.error());
  }
  {
    MutexLock lock(mu_);
    config_fp_ = config_fp;
    cert_fp_ = cert_fp;
  }
  Report();
  return Ok();
}

// Tries to reload a live engine first, which keeps it running; if there is none, or the build or
// reload fails, it stops and starts afresh.
Status Instance::Restore(const Triple& t) {
  eng::Config* live = nullptr;
  {
    MutexLock lock(mu_);
    if (ctl_) live = ecfg_.get();
  }
  auto b = Build(t.config, t.cert, PKI("host.crt"));
  if (b && live) {
    if (Status st = Reload->Reload(*live, b->text); st) {
      MutexLock lock(mu_);
      running_ = Triple{t.config, t.cert, b->text};
      return Ok();
    }
  }
  Stop();
  return Start(t);
}

Status Instance::Start(const Triple& t) {
  Built b = KORVEL_TRY(Build(t.config, t.cert, PKI("host.crt")));
  std::unique_ptr<eng::Control> ctl = KORVEL_TRY(eng::Create(b.cfg, false, kBuild, logger_));
  if (Status st = ctl->Start(); !st) {
    ctl->Stop();
    return st;
  }
  // The three are set in one locked step, so a reader never sees an engine with another's
  // configuration.
  MutexLock lock(mu_);
  ctl_ = std::move(ctl);
  ecfg_ = b.cfg;
  running_ = Triple{t.config, t.cert, b.text};
  return Ok();
}

// Takes the handle out under the lock and stops the engine after it, so readers aren't held up
// meanwhile. A second call finds ctl_ empty and does nothing. running_ stays as the pair to fall
// back on.
void Instance::Stop() {
  std::unique_ptr<eng::Control> ctl;
  {
    MutexLock lock(mu_);
    ctl = std::move(ctl_);
    ecfg_.reset();
  }
  if (ctl) ctl->Stop();
}

bool Instance::Running() const {
  MutexLock lock(mu_);
  return ctl_ != nullptr;
}

bool Instance::Listening() const {
  MutexLock lock(mu_);
  // A port merely held by someone says nothing about our engine: only its
  // own listener on the placement's port counts.
  return ctl_ && ctl_->State() == eng::kStateRunning &&
         int64_t{ctl_->ListenPort()} == params_.port && Bound(cfg_.ListenHost, params_.port);
}

void Instance::Report() {
  if (!Running())
    WriteStatus("failed", "not running");
  else if (Listening())
    WriteStatus("listening", "");
  else
    WriteStatus("failed", fmt::format("udp/{} is not bound", params_.port));
}

protocol::Health Instance::HealthRecord() const {
  static const Time started = Now();
  protocol::Health h;
  int64_t state = 0;
  {
    MutexLock lock(mu_);
    h.service_running = ctl_ != nullptr;
    if (ctl_) state = ctl_->State();
    h.last_apply = last_;
  }
  h.edge = EdgeCounters(state, started, ReadProcessFigures());
  return h;
}

std::optional<protocol::LastApply> Instance::LastApplied() const {
  MutexLock lock(mu_);
  return last_;
}

void Instance::WriteStatus(const std::string& state, const std::string& err) {
  const std::string at = FormatRFC3339Nano(Now());
  StatusRecord r{.state = state, .port = params_.port, .error = err, .at = at};
  {
    MutexLock lock(mu_);
    r.config = config_fp_;
    r.cert = cert_fp_;
  }
  r.dev = dev_->Snapshot().dev;
  // A failed write is only logged; the engine goes on.
  if (Status st = WriteJSON(cfg_.Dir + "/run/status.json", r, 0644); !st)
    Line(fmt::format("instance: status: {}\n", st.error().text()));
  const std::string now = FormatRFC3339(Now());
  if (err.empty())
    Line(fmt::format("{} instance {} {}\n", now, params_.placement, state));
  else
    Line(fmt::format("{} instance {} {}: {}\n", now, params_.placement, state, err));
}

}  // namespace korvel::edge::instance
