#include "edge/host/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/device_state.h"
#include "base/instance_status.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/retry.h"
#include "base/timefmt.h"
#include "crypto/hpke.h"
#include "protocol/codes.h"
#include "protocol/edge_report.h"
#include "protocol/keys.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::edge::host::RestartRecord);
KORVEL_JSON_LOCAL(korvel::edge::instance::CodeFile);
KORVEL_JSON_LOCAL(korvel::edge::instance::IdentityFile);
KORVEL_JSON_LOCAL(korvel::edge::instance::Params);

namespace korvel::edge::host {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr size_t kReadLimit = 1 << 20;

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Hands a path to the instance's user when this process may (it runs as
// root); otherwise the instance runs as this process's own user anyway.
void HandTo(const std::string& path, int64_t uid) {
  if (::geteuid() == 0 && uid > 0)
    (void)::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid));
}

// A folder (replacing a non-folder in its place) with exactly mode.
Status MakeDir(const std::string& path, unsigned mode, int64_t uid) {
  struct stat st {};
  const bool there = ::lstat(path.c_str(), &st) == 0;
  // A steady pass finds everything in place and changes nothing.
  if (there && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == mode &&
      (::geteuid() != 0 || uid <= 0 || st.st_uid == static_cast<uid_t>(uid)))
    return Ok();
  if (there && !S_ISDIR(st.st_mode) && ::unlink(path.c_str()) != 0)
    return Fail(SysFail("remove", path, errno));
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail(SysFail("mkdir", path, ec.value()));
  if (::chmod(path.c_str(), mode) != 0) return Fail(SysFail("chmod", path, errno));
  HandTo(path, uid);
  return Ok();
}

template <class T>
Status ReadJSONSafe(const std::string& path, T* out) {
  std::string text = KORVEL_TRY(ReadFileSafe(path));
  return json::Unmarshal(text, out);
}

// Writes v when the file's bytes differ: a steady pass writes nothing.
// Writes v unless old (the file's bytes, read by the caller) already holds
// it: a steady pass writes nothing.
template <class T>
Status WriteIfChanged(const std::string& path, const T& v, int64_t uid, unsigned mode,
                      const Result<std::string>& old) {
  std::string text = json::Marshal(v);
  if (old && *old == text) return Ok();
  return WriteFileSafe(path, text, mode, uid);
}
template <class T>
Status WriteIfChanged(const std::string& path, const T& v, int64_t uid, unsigned mode = 0600) {
  return WriteIfChanged(path, v, uid, mode, ReadFileSafe(path));
}

Result<RestartRecord> ReadRestart(const std::string& dir) {
  RestartRecord r;
  KORVEL_TRY(ReadJSONSafe(dir + "/restart.json", &r));
  if (r.result.empty()) return Fail("empty restart record");
  return r;
}

struct StatusFile {
  InstanceStatus state{};
  int64_t port = 0;
};
BOOST_DESCRIBE_STRUCT(StatusFile, (), (state, port))

struct DevStateFile {
  std::string dev, redeemed;
};
BOOST_DESCRIBE_STRUCT(DevStateFile, (), (dev, redeemed))

// The instance's key id and its X25519 public host key.
Result<std::pair<std::string, Bytes>> InstanceKeys(const Bytes& seed, const Bytes& host) {
  if (seed.size() != 32) return Fail("instance identity: bad seed");
  Bytes pub = KORVEL_TRY(crypto::X25519Public(host));
  std::array<uint8_t, 32> s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  protocol::Ed25519Signer key(protocol::Ed25519KeyFromSeed(s));
  return std::pair{key.Public().Kid(), pub};
}

bool ValidID(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::string Cut19(const std::string& s) { return s.substr(0, 19); }

}  // namespace

Result<std::string> ReadFileSafe(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    if (err == ELOOP || (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
      return Fail(Error::Prefix(path, kErrNotRegular));
    return Fail(SysFail("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error::Prefix(path, kErrNotRegular));
  }
  Result<std::string> out = ReadAll(fd, path, kReadLimit);
  ::close(fd);
  return out;
}

namespace {
// The platform's steps, the temporary file handed to uid before its rename
// and the folder's own sync left out: these files are rewritten every pass
// that changes them.
class HandedSteps final : public SystemFileSteps {
 public:
  explicit HandedSteps(int64_t uid) : uid_(uid) {}
  Status Rename(const std::string& from, const std::string& to) const override {
    HandTo(from, uid_);
    return SystemFileSteps::Rename(from, to);
  }
  Status SyncDir(const std::string&) const override { return Ok(); }

 private:
  int64_t uid_;
};
}  // namespace

Status WriteFileSafe(const std::string& path, std::string_view data, unsigned mode, int64_t uid) {
  return WriteFileDurableWith(HandedSteps(uid), path, data, mode);
}

int64_t MemPct(const std::string& path) {
  std::ifstream f(path);
  if (!f) return 0;
  int64_t total = 0, avail = 0;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string k, v;
    ls >> k >> v;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) n = 0;
    if (k == "MemTotal:") total = n;
    if (k == "MemAvailable:") avail = n;
  }
  if (total == 0) return 0;
  return (total - avail) * 100 / total;
}

Status CheckPlacements(const std::vector<protocol::Placement>& ps, int64_t lo, int64_t hi,
                       const Addresser* addresses) {
  std::set<std::string> ids;
  std::map<int64_t, std::string> ports;
  std::map<std::string, std::string> addrs;
  for (const protocol::Placement& p : ps) {
    Result<DeviceKind> kind = ParseDeviceKind(p.kind);
    if (ids.contains(p.id) || !ValidID(p.id) || !kind ||
        (*kind != DeviceKind::kLighthouse && *kind != DeviceKind::kFedLighthouse &&
         *kind != DeviceKind::kRelay) ||
        p.port < lo || p.port > hi)
      return Fail("placement " + Quote(p.id) + ": bad id, kind or port");
    ids.insert(p.id);
    if (auto it = ports.find(p.port); it != ports.end())
      return Fail("placements " + Quote(it->second) + " and " + Quote(p.id) + ": both on port " +
                  std::to_string(p.port));
    ports[p.port] = p.id;
    if (!addresses) continue;
    for (const std::string& a : addresses->StaticIPs(p.port)) {
      if (auto it = addrs.find(a); it != addrs.end())
        return Fail("placements " + Quote(it->second) + " and " + Quote(p.id) +
                    ": both on address " + a);
      addrs[a] = p.id;
    }
  }
  return Ok();
}

Result<std::unique_ptr<Host>> Host::New(Config cfg) {
  if (!cfg.RT) return Fail("host: no runtime");
  if (cfg.InstanceControlURL.empty()) cfg.InstanceControlURL = cfg.ControlURL;
  if (cfg.UIDBase == 0) cfg.UIDBase = 300000;
  if (cfg.Interval == Duration{}) cfg.Interval = std::chrono::seconds(30);
  if (cfg.RolloutWait == Duration{}) cfg.RolloutWait = std::chrono::seconds(120);
  if (!cfg.Log) cfg.Log = stdout;
  protocol::EdgeHostReport decl = cfg.Report;
  decl.instances.clear();
  if (Status st = protocol::Check(decl); !st)
    return Fail(Error::Prefix("host: declaration", st.error()));
  if (auto* rc = dynamic_cast<const RangeChecker*>(cfg.RT.get()))
    if (Status st = rc->CheckRange(cfg.Report.port_lo, cfg.Report.port_hi); !st)
      return Fail(Error::Prefix("host", st.error()));
  KORVEL_TRY(MakeDir(cfg.StateDir + "/instances", 0711, 0));

  auto h = std::unique_ptr<Host>(new Host());
  h->cfg_ = std::move(cfg);
  device::Config dc{.ControlURL = h->cfg_.ControlURL,
                    .ControllerID = h->cfg_.ControllerID,
                    .Org = h->cfg_.Org,
                    .AnchorKid = h->cfg_.AnchorKid,
                    .StatePath = h->cfg_.StateDir + "/host-state.json",
                    .Kind = "edgehost",
                    .Name = h->cfg_.Name,
                    .Caps = {"watch.v1", "edge.restart.v1"},
                    .DocCrit = {"placement"},
                    .Agent = {.version = "korvel-edge-host"},
                    .HTTP = h->cfg_.HTTP};
  h->dev_ = KORVEL_TRY(device::Device::Open(std::nullopt, std::move(dc)));
  if (std::optional<Bytes> stored = h->dev_->Doc("placement")) {
    if (Result<protocol::PlacementDoc> d = protocol::ParsePlacementDoc(*stored)) {
      MutexLock lock(h->mu_);  // not yet shared: for the analysis
      h->doc_ = std::move(*d);
      h->have_doc_ = true;
    }
  }
  return h;
}

void Host::Logf(const std::string& line) const {
  std::string out = FormatRFC3339(Now()) + " edge-host " + line + "\n";
  std::fwrite(out.data(), 1, out.size(), cfg_.Log);
  std::fflush(cfg_.Log);
}

protocol::PlacementDoc Host::Doc() const {
  MutexLock lock(mu_);
  return doc_;
}

std::string Host::LastRefusal() const {
  MutexLock lock(mu_);
  return refused_;
}

std::string Host::DirOf(const std::string& id) const { return cfg_.StateDir + "/instances/" + id; }

Status Host::Run(const Context& ctx) {
  // Enrolment is tried until it succeeds, 2 s apart at first, doubling up
  // to a minute.
  Retry enrol(ctx, {.first = std::chrono::seconds(2), .max = std::chrono::seconds(60)}, 0);
  for (;;) {
    Status st = Enrol(ctx);
    if (st) break;
    if (!dev_->Enrolled() && Is(st.error(), kErrNoInfraCode) && IsNotExist(st.error())) return st;
    Logf("enrol: " + st.error().text());
    if (!enrol.Next().value_or(false)) return Ok();
  }
  while (!ctx.Done()) {
    if (Tick(ctx)) continue;
    Context wctx = ctx.WithTimeout(cfg_.Interval);
    Result<bool> w = dev_->Watch(wctx);
    if (w || ctx.Done() || Is(w.error(), kErrDeadlineExceeded)) continue;
    (void)SleepFor(ctx, cfg_.Interval);
  }
  return Ok();
}

Status Host::Enrol(const Context& ctx) {
  if (dev_->Enrolled()) return Ok();
  Result<std::string> code = ReadFile(cfg_.CodeFile);
  if (!code)
    return Fail(korvel::Error::Typed(kErrNoInfraCode.text() + ": " + code.error().text(), 0,
                                     {kErrNoInfraCode, code.error()}));
  std::string c = *code;
  size_t b = c.find_first_not_of(" \t\r\n"), e = c.find_last_not_of(" \t\r\n");
  c = b == std::string::npos ? "" : c.substr(b, e - b + 1);
  KORVEL_TRY(dev_->Enrol(ctx, c, std::nullopt,
                         [this](const auto& d, const auto& cs) { return Apply(d, cs); }));
  (void)::unlink(cfg_.CodeFile.c_str());
  Logf("enrolled as " + dev_->Snapshot().dev);
  return Ok();
}

Status Host::Apply(const std::map<std::string, protocol::Doc>& docs,
                   const std::map<std::string, Bytes>& contents) {
  auto it = contents.find("placement");
  if (it == contents.end()) return Ok();
  auto check = [&]() -> Result<protocol::PlacementDoc> {
    protocol::PlacementDoc d = KORVEL_TRY(protocol::ParsePlacementDoc(it->second));
    const std::string me = dev_->Snapshot().dev;
    if (d.host != me) return Fail("the doc is for host " + Quote(d.host));
    KORVEL_TRY(CheckPlacements(d.placements, cfg_.Report.port_lo, cfg_.Report.port_hi,
                               dynamic_cast<const Addresser*>(cfg_.RT.get())));
    return d;
  };
  Result<protocol::PlacementDoc> d = check();
  if (!d) {
    {
      MutexLock lock(mu_);
      refused_ = d.error().text();
    }
    Logf("placement doc refused (last good kept): " + d.error().text());
    return Fail(Error::Prefix("host: placement doc", d.error()));
  }
  MutexLock lock(mu_);
  doc_ = std::move(*d);
  have_doc_ = true;
  refused_.clear();
  return Ok();
}

bool Host::Tick(const Context& ctx) {
  Result<protocol::EdgeHostReport> before = Report(ctx);
  if (!before) {
    if (!ctx.Done()) Logf("runtime: " + before.error().text() + " (no check-in this tick)");
    return false;
  }
  protocol::Health health{.service_running = true, .edge_host = *before};
  if (Status st = dev_->CheckinCSR(
          ctx, std::nullopt, [this](const auto& d, const auto& c) { return Apply(d, c); }, health);
      !st && !ctx.Done())
    Logf("check-in: " + st.error().text());
  if (Status st = Reconcile(ctx); !st && !ctx.Done()) Logf("reconcile: " + st.error().text());
  Result<protocol::EdgeHostReport> after = Report(ctx);
  std::vector<protocol::EdgeInstanceInfo> none;
  return (after ? after->instances : none) != before->instances;
}

Result<protocol::EdgeHostReport> Host::Report(const Context& ctx) {
  protocol::EdgeHostReport r = cfg_.Report;
  r.instances.clear();
  r.mem_pct = MemPct(cfg_.MemInfo);
  protocol::PlacementDoc doc;
  std::string restarting;
  {
    MutexLock lock(mu_);
    doc = doc_;
    restarting = restarting_;
  }
  std::map<std::string, State> listed = KORVEL_TRY(cfg_.RT->List(ctx));
  for (const protocol::Placement& p : doc.placements) {
    protocol::EdgeInstanceInfo e{.placement = p.id, .state = "stopped"};
    const std::string dir = DirOf(p.id);
    if (Result<RestartRecord> rr = ReadRestart(dir)) {
      e.restart_seq = rr->seq;
      e.restart_at = rr->at;
      e.restart_result = rr->result == "pending" && restarting != p.id ? "unknown" : rr->result;
    }
    if (auto it = listed.find(p.id); it != listed.end()) {
      const State& s = it->second;
      e.image = s.Image;
      e.restarts = s.Restarts;
      e.exit = s.Exit;
      if (s.Started != Time{}) e.started_at = FormatRFC3339(s.Started);
      StatusFile sf;
      const bool read = static_cast<bool>(ReadJSONSafe(dir + "/run/status.json", &sf));
      if (s.Running) {
        if (read && sf.state == InstanceStatus::kListening && sf.port == p.port)
          e.state = "running";
        else if (read && sf.state == InstanceStatus::kFailed)
          e.state = "failed";
      } else if (s.Exit != 0 || (read && sf.state == InstanceStatus::kFailed)) {
        e.state = "failed";
      }
    }
    r.instances.push_back(std::move(e));
  }
  return r;
}

Status Host::Reconcile(const Context& ctx) {
  protocol::PlacementDoc doc;
  {
    MutexLock lock(mu_);
    if (!have_doc_) return Ok();
    doc = doc_;
  }
  std::map<std::string, State> listed = KORVEL_TRY(cfg_.RT->List(ctx));
  std::set<std::string> placed;
  for (const auto& p : doc.placements) placed.insert(p.id);
  for (const auto& [id, s] : listed) {
    if (placed.contains(id)) continue;
    KORVEL_TRY(cfg_.RT->Remove(ctx, id));
    Logf("removed instance " + id);
  }
  KORVEL_TRY(SweepDirs(placed));
  std::vector<protocol::Placement> sorted = doc.placements;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<korvel::Error> errs;
  for (const auto& p : sorted)
    if (Status st = ReconcileOne(ctx, listed, p); !st)
      errs.push_back(Error::Prefix(p.id, st.error()));
  if (errs.empty()) return Ok();
  return Fail(korvel::Error::Join(std::move(errs)));
}

Status Host::SweepDirs(const std::set<std::string>& placed) {
  const std::string root = cfg_.StateDir + "/instances";
  DIR* d = ::opendir(root.c_str());
  if (!d) return Fail(SysFail("open", root, errno));
  std::vector<std::string> gone;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || placed.contains(n)) continue;
    if (IsDir(root + "/" + n)) gone.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : gone) {
    std::error_code ec;
    std::filesystem::remove_all(root + "/" + n, ec);
    if (ec) return Fail(SysFail("remove", root + "/" + n, ec.value()));
  }
  return Ok();
}

Status Host::ReconcileOne(const Context& ctx, const std::map<std::string, State>& records,
                          const protocol::Placement& p) {
  const std::string dir = DirOf(p.id);
  const int64_t uid = cfg_.UIDBase + p.port;
  auto it = records.find(p.id);
  std::optional<State> rec;
  if (it != records.end()) rec = it->second;
  const bool replaced = KORVEL_TRY(Prepare(dir, uid, p));
  if (replaced && rec) {
    KORVEL_TRY(cfg_.RT->Remove(ctx, p.id));
    Logf("re-placed " + p.id + ": new identity");
    rec.reset();
  }
  const bool image_changed = rec && rec->Image != p.image;
  if (KORVEL_TRY(RestartDue(dir, uid, rec && !image_changed, p)))
    return DoRestart(ctx, dir, uid, p);
  if (rec && rec->Running && !image_changed) return Ok();
  (void)::unlink((dir + "/run/status.json").c_str());
  KORVEL_TRY(cfg_.RT->Ensure(ctx, Spec{.Placement = p, .Dir = dir, .UID = uid}));
  if (image_changed) {
    Logf("instance " + p.id + ": " + Cut19(rec->Image) + " -> " + Cut19(p.image));
    (void)WaitListening(ctx, p);
  }
  return Ok();
}

Result<bool> Host::Prepare(const std::string& dir, int64_t uid, const protocol::Placement& p) {
  bool replaced = false;
  DevStateFile ds;
  bool enrolled = ReadJSONSafe(dir + "/run/state.json", &ds) && !ds.dev.empty();
  if (!p.code.empty() && enrolled) {
    Result<Digest> h = protocol::HashCode(p.code);
    std::string hashed = h ? B64UrlEncode(std::span<const uint8_t>(*h)) : "";
    if (hashed != ds.redeemed) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) return Fail(SysFail("remove", dir, ec.value()));
      replaced = true;
      enrolled = false;
    }
  }
  KORVEL_TRY(MakeDir(dir, 0755, uid));
  KORVEL_TRY(MakeDir(dir + "/run", 0700, uid));

  const std::string idpath = dir + "/identity.json";
  IdentityFile id;
  Result<std::string> idtext = ReadFileSafe(idpath);
  // Only a clean miss (or a link or folder in its place) mints: a regular
  // file is never replaced, whatever it holds.
  if (!idtext && (IsNotExist(idtext.error()) || Is(idtext.error(), kErrNotRegular))) {
    device::Identity fresh = KORVEL_TRY(device::NewIdentity());
    id = {fresh.seed, fresh.host};
    KORVEL_TRY(WriteFileSafe(idpath, json::Marshal(id), 0600, uid));
  } else if (!idtext) {
    return Fail(Error::Wrapped(
        "host: " + idpath + ": " + idtext.error().text() + " (refusing to mint over it)",
        idtext.error()));
  } else if (Status st = json::Unmarshal(*idtext, &id); !st) {
    return Fail(Error::Wrapped(
        "host: " + idpath + ": " + st.error().text() + " (refusing to mint over it)", st.error()));
  } else if (id.seed.empty()) {
    return Fail("host: " + idpath + ": no identity (refusing to mint over it)");
  }

  Params params{.control_url = cfg_.InstanceControlURL,
                .controller_id = cfg_.ControllerID,
                .org = p.org,
                .anchor = p.anchor,
                .placement = p.id,
                .kind = p.kind,
                .name = p.name,
                .port = p.port};
  const Result<std::string> old_params = ReadFileSafe(dir + "/params.json");
  if (Params old; p.anchor.empty() && old_params && json::Unmarshal(*old_params, &old))
    params.anchor = old.anchor;
  KORVEL_TRY(WriteIfChanged(dir + "/params.json", params, uid, 0640, old_params));

  const std::string codepath = dir + "/code.json";
  if (enrolled) {
    (void)::unlink(codepath.c_str());
  } else if (!p.code.empty()) {
    auto [kid, pub] = KORVEL_TRY(InstanceKeys(id.seed, id.host));
    Bytes hs = dev_->Snapshot().seed;
    std::array<uint8_t, 32> s{};
    std::copy_n(hs.begin(), std::min<size_t>(32, hs.size()), s.begin());
    protocol::Ed25519Signer hostkey(protocol::Ed25519KeyFromSeed(s));
    protocol::PlacementProof proof =
        KORVEL_TRY(protocol::CountersignPlacement(hostkey, p.org, p.kind, p.name, kid, pub));
    KORVEL_TRY(WriteIfChanged(codepath, CodeFile{p.code, proof}, uid));
  }
  return replaced;
}

Result<bool> Host::RestartDue(const std::string& dir, int64_t uid, bool present,
                              const protocol::Placement& p) {
  Result<RestartRecord> rr = ReadRestart(dir);
  if (!rr) {
    KORVEL_TRY(WriteRestart(dir, uid, p.restart_seq, "baseline"));
    return false;
  }
  if (rr->seq >= p.restart_seq) return false;
  if (present) return true;
  Logf("instance " + p.id + ": restart " + std::to_string(p.restart_seq) +
       " superseded (starting fresh)");
  KORVEL_TRY(WriteRestart(dir, uid, p.restart_seq, "superseded"));
  return false;
}

Status Host::DoRestart(const Context& ctx, const std::string& dir, int64_t uid,
                       const protocol::Placement& p) {
  {
    MutexLock lock(mu_);
    restarting_ = p.id;
  }
  struct Clear {
    Host* h;
    ~Clear() {
      MutexLock lock(h->mu_);
      h->restarting_.clear();
    }
  } clear{this};
  KORVEL_TRY(WriteRestart(dir, uid, p.restart_seq, "pending"));
  (void)::unlink((dir + "/run/status.json").c_str());
  Status rst = cfg_.RT->Restart(ctx.WithTimeout(std::chrono::seconds(60)), p.id);
  std::string result = !rst ? "failed" : WaitListening(ctx, p) ? "ok" : "not-listening";
  Logf("instance " + p.id + ": restart " + std::to_string(p.restart_seq) + ": " + result);
  Status wst = WriteRestart(dir, uid, p.restart_seq, result);
  std::vector<korvel::Error> errs;
  if (!rst) errs.push_back(rst.error());
  if (!wst) errs.push_back(wst.error());
  if (errs.empty()) return Ok();
  return Fail(korvel::Error::Join(std::move(errs)));
}

bool Host::WaitListening(const Context& ctx, const protocol::Placement& p) {
  const auto deadline = std::chrono::steady_clock::now() + cfg_.RolloutWait;
  while (std::chrono::steady_clock::now() < deadline && !ctx.Done()) {
    StatusFile sf;
    if (ReadJSONSafe(DirOf(p.id) + "/run/status.json", &sf) &&
        sf.state == InstanceStatus::kListening && sf.port == p.port)
      return true;
    (void)SleepFor(ctx, std::chrono::milliseconds(500));
  }
  Logf("instance " + p.id + ": not listening within " + FormatDuration(cfg_.RolloutWait));
  return false;
}

Status Host::WriteRestart(const std::string& dir, int64_t uid, int64_t seq,
                          const std::string& result) {
  return WriteIfChanged(dir + "/restart.json",
                        RestartRecord{.seq = seq, .at = FormatRFC3339(Now()), .result = result},
                        uid, 0640);
}

}  // namespace korvel::edge::host
