// The runtime factory of this build.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "edge/host/host.h"
#include "edge/host/inprocess.h"
#include "edge/host/podman.h"
#include "edge/instance/instance.h"
#include "edge/launch.h"
#include "edge/podman/podman.h"

namespace korvel::edge {
namespace {

Error Unbuilt(std::string_view mode) {
  return Error::New(fmt::format("the {} runtime isn't part of this build", mode));
}

class HostRunner final : public Runner {
 public:
  explicit HostRunner(std::unique_ptr<host::Host> h) : h_(std::move(h)) {}
  Status Run(const Context& ctx) override {
    Status st = h_->Run(ctx);
    if (!st && Is(st.error(), host::kErrNoInfraCode))
      return Fail(Error::Typed(st.error().text(), 0, {kErrHostNotEnrolled, st.error()}));
    return st;
  }

 private:
  std::unique_ptr<host::Host> h_;
};

// Lines to f whole, one write each; null f: nowhere.
std::function<void(const std::string&)> WriterOf(std::FILE* f) {
  if (!f) return [](const std::string&) {};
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

class Built final : public Runtime {
 public:
  Status SetupPodman(const Context& ctx, const PodmanSettings& p, std::string_view v4,
                     std::string_view v6) override {
    auto rt = std::make_shared<host::Podman>(std::make_shared<podman::Client>(p.Socket), p.Host,
                                             p.Network, p.Repo);
    KORVEL_TRY(rt->Setup(ctx, v4, v6));
    std::lock_guard lock(mu_);
    podman_[p.Socket + "\n" + p.Host] = rt;
    return Ok();
  }

  Result<std::unique_ptr<Runner>> NewHost(const HostConfig& cfg) override {
    std::shared_ptr<host::Runtime> rt;
    if (const auto* p = std::get_if<PodmanSettings>(&cfg.Runtime)) {
      std::lock_guard lock(mu_);
      auto it = podman_.find(p->Socket + "\n" + p->Host);
      if (it == podman_.end()) return Fail("host: the Podman runtime wasn't set up");
      rt = it->second;
    } else {
      const auto& ip = std::get<InProcessSettings>(cfg.Runtime);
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
  Result<std::unique_ptr<Runner>> OpenNode(const NodeConfig&) override {
    return Fail(Unbuilt("node"));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<host::Podman>> podman_;
};

}  // namespace

Runtime* BuiltRuntime() {
  static Built built;
  return &built;
}

}  // namespace korvel::edge
