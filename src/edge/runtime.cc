// The runtime factory of this build.
#include <fmt/format.h>

#include <map>
#include <memory>

#include "base/interrupt.h"
#include "base/mutex.h"
#include "edge/front/front.h"
#include "edge/host/host.h"
#include "edge/host/inprocess.h"
#include "edge/host/podman.h"
#include "edge/instance/instance.h"
#include "edge/launch.h"
#include "edge/nat64apply/nat64apply.h"
#include "edge/nftapply/nftapply.h"
#include "edge/node/node.h"
#include "edge/podman/podman.h"
#include "edge/splash/splash.h"

namespace korvel::edge {
namespace {

// Adapts host::Host to Runner and owns it. Run changes a single error on the way out; other
// results pass through as they are.
class HostRunner final : public Runner {
 public:
  explicit HostRunner(std::unique_ptr<host::Host> h) : h_(std::move(h)) {}
  Status Run(const Context& ctx) override {
    Status st = h_->Run(ctx);
    // The new error keeps the old text and lists both kErrHostNotEnrolled and the original error,
    // so a caller can look for the runner-level error without knowing the host package.
    if (!st && Is(st.error(), host::kErrNoInfraCode))
      return Fail(Error::Typed(st.error().text(), 0, {kErrHostNotEnrolled, st.error()}));
    return st;
  }

 private:
  std::unique_ptr<host::Host> h_;
};

// Lines to f whole, one write each; null f: nowhere.
std::function<void(const std::string&)> WriterOf(std::FILE* f) {
  // A null file still yields a callable function, so the code that logs needs no check of its own.
  if (!f) return [](const std::string&) {};
  // The lambda holds the bare FILE pointer, so the file must stay open as long as any copy of the
  // function is in use. No newline is added: the caller's string must end its own line. The flush
  // makes each line visible at once, even in a pipe.
  return [f](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
  };
}

class InstanceRunner final : public Runner {
 public:
  explicit InstanceRunner(std::unique_ptr<instance::Instance> in) : in_(std::move(in)) {}
  Status Run(const Context& ctx) override { return in_->Run(ctx); }

 private:
  std::unique_ptr<instance::Instance> in_;
};

// Passes Run straight to the owned node, as InstanceRunner does for its instance; unlike
// HostRunner, neither rewrites an error.
class NodeRunner final : public Runner {
 public:
  explicit NodeRunner(std::unique_ptr<node::Node> n) : n_(std::move(n)) {}
  Status Run(const Context& ctx) override { return n_->Run(ctx); }

 private:
  std::unique_ptr<node::Node> n_;
};

// The HTTPS front as the node drives it.
class FrontPort final : public node::HTTPSFront {
 public:
  // The TLS object made from key_path is handed to the front, whose Holder() then takes the
  // documents and gives the signing request. Load and CSR therefore act on the same holder that
  // belongs to the front being started.
  explicit FrontPort(const std::string& key_path) : f_(std::make_shared<front::TLS>(key_path)) {}
  Status Load(std::string_view doc) override { return f_.Holder().Load(doc); }
  Result<std::optional<std::string>> CSR() override { return f_.Holder().CSR(); }
  void SetFronts(const std::vector<render::nft::NAT64Front>& fronts) override {
    f_.SetFronts(fronts);
  }
  Status Start(const std::string& listen) override {
    // Just success or failure crosses to the node; nothing else that Start may give is passed on.
    KORVEL_TRY(f_.Start(listen));
    return Ok();
  }
  Status Close() override { return f_.Close(); }

 private:
  front::Front f_;
};

// Builds the runners from plain settings. SetupPodman must succeed for a socket and host before
// NewHost is called with Podman settings for the same pair; the in-process runtime needs no such
// step.
class Built final : public Runtime {
 public:
  Status SetupPodman(const Context& ctx, const PodmanSettings& p, std::string_view v4,
                     std::string_view v6) override {
    auto rt = std::make_shared<host::Podman>(std::make_shared<podman::Client>(p.Socket), p.Host,
                                             p.Network, p.Repo);
    // Setup runs before the lock is taken, so a slow Podman doesn't hold up NewHost, and a failed
    // setup leaves the map as it was.
    KORVEL_TRY(rt->Setup(ctx, v4, v6));
    MutexLock lock(mu_);
    // The key is socket and host joined by a newline: "/run/p.sock" and "h1" give
    // "/run/p.sock\nh1". Setting up the same pair again replaces the entry, while hosts built
    // earlier keep the runtime they share.
    podman_[p.Socket + "\n" + p.Host] = rt;
    return Ok();
  }

  Result<std::unique_ptr<Runner>> NewHost(const HostConfig& cfg) override {
    std::shared_ptr<host::Runtime> rt;
    // The settings variant picks the runtime: Podman looks up a prepared one, otherwise std::get
    // expects the in-process settings and throws on any other alternative.
    if (const auto* p = std::get_if<PodmanSettings>(&cfg.Runtime)) {
      MutexLock lock(mu_);
      auto it = podman_.find(p->Socket + "\n" + p->Host);
      if (it == podman_.end()) return Fail("host: the Podman runtime wasn't set up");
      rt = it->second;
    } else {
      const auto& ip = std::get<InProcessSettings>(cfg.Runtime);
      // A null Log here means the output is dropped, whereas OpenInstance and OpenNode fall back
      // to stdout.
      rt = std::make_shared<host::InProcess>(nullptr, Duration::zero(), WriterOf(ip.Log));
    }
    host::Config hc{.ControlURL = cfg.ControlURL,
                    .InstanceControlURL = cfg.InstanceControlURL,
                    .Org = cfg.Org,
                    .AnchorKid = cfg.AnchorKid,
                    .ControllerID = cfg.ControllerID,
                    .CodeFile = cfg.CodeFile,
                    .Name = cfg.Name,
                    .StateDir = cfg.StateDir,
                    .Report = cfg.Report,
                    .Interval = cfg.Interval,
                    .RolloutWait = cfg.RolloutWait,
                    .RT = std::move(rt),
                    .Log = cfg.Log};
    std::unique_ptr<host::Host> h = KORVEL_TRY(host::Host::New(std::move(hc)));
    return std::unique_ptr<Runner>(std::make_unique<HostRunner>(std::move(h)));
  }

  Result<std::unique_ptr<Runner>> OpenInstance(const InstanceConfig& cfg) override {
    std::unique_ptr<instance::Instance> in = KORVEL_TRY(
        instance::Instance::Open(instance::Config{.Dir = cfg.Dir,
                                                  .Kind = cfg.Kind,
                                                  .Interval = cfg.Interval,
                                                  .Log = WriterOf(cfg.Log ? cfg.Log : stdout)}));
    return std::unique_ptr<Runner>(std::make_unique<InstanceRunner>(std::move(in)));
  }
  Result<std::unique_ptr<Runner>> OpenNode(const NodeConfig& cfg) override {
    node::Config nc{.Params = cfg.Params,
                    .StateDir = cfg.StateDir,
                    .CodeFile = cfg.CodeFile,
                    .Interval = cfg.Interval,
                    .Log = WriterOf(cfg.Log ? cfg.Log : stdout)};
    // Each optional part is built when its settings are present; otherwise the node's config keeps
    // the default for that member.
    if (cfg.Nft)
      nc.Nft = std::make_shared<nftapply::Applier>(std::make_shared<nftapply::Exec>(cfg.Nft->Bin),
                                                   cfg.Nft->Dir, cfg.Nft->Profile);
    if (cfg.Forward) nc.Forward = std::make_shared<node::SwitchFile>(cfg.Forward->Path);
    if (cfg.Nat64)
      nc.Nat64 = std::make_shared<nat64apply::Applier>(
          nat64apply::Settings{.Dir = cfg.Nat64->Dir, .ConfDir = cfg.Nat64->ConfDir});
    if (cfg.Forward6) nc.Forward6 = std::make_shared<node::SwitchFile>(cfg.Forward6->Path);
    if (cfg.Front) nc.Front = std::make_shared<FrontPort>(cfg.Front->KeyPath);
    nc.FrontListen = cfg.FrontListen;
    std::unique_ptr<node::Node> n = KORVEL_TRY(node::Node::Open(std::move(nc)));
    return std::unique_ptr<Runner>(std::make_unique<NodeRunner>(std::move(n)));
  }

 private:
  Mutex mu_;
  std::map<std::string, std::shared_ptr<host::Podman>> podman_ GUARDED_BY(mu_);
};

}  // namespace

// Returns the process exit code: 1 when the splash can't be built from its settings or state, 2
// when it fails while running, 0 on a normal end. Errors go to err as one line, and the splash's
// own log goes to out.
int RunSplash(const SplashSettings& s, std::FILE* out, std::FILE* err) {
  auto fail = [err](const Error& e, int code) {
    std::string line = fmt::format("korvel edge: {}\n", e.text());
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
    return code;
  };
  auto sp = splash::Splash::New(splash::Config{.ControlURL = s.ControlURL,
                                               .Org = s.Org,
                                               .AnchorKid = s.AnchorKid,
                                               .ControllerID = s.ControllerID,
                                               .CodeFile = s.CodeFile,
                                               .Name = s.Name,
                                               .StateDir = s.StateDir,
                                               .Listen = s.Listen,
                                               .HealthListen = s.HealthListen,
                                               .Interval = s.Interval,
                                               .Suffix = s.Suffix,
                                               .Log = WriterOf(out)});
  if (!sp) return fail(sp.error(), 1);
  InterruptWatch stop(true);
  // Splash::Run returns Ok when its context ends, so a requested stop gives 0 and not 2.
  if (Status st = (*sp)->Run(stop.ctx()); !st) return fail(st.error(), 2);
  return 0;
}

Runtime* BuiltRuntime() {
  // A function-local static is built once, on the first call, even with several threads. The
  // caller gets a borrowed pointer and must not delete it; all callers share one map of Podman
  // runtimes.
  static Built built;
  return &built;
}

}  // namespace korvel::edge
