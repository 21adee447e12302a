#include "control/jobrunner.h"

#include <utility>

#include "base/json.h"
#include "control/escrowlister.h"
#include "control/mirror.h"
#include "control/registryserver.h"
#include "control/vaultcopy.h"
#include "edge/placement/rollout.h"
#include "expiry/expiry.h"
#include "jobs/sink.h"
#include "release/gate.h"

namespace korvel::control {
namespace jobrunner {

jobs::VaultWriter Writer(std::shared_ptr<signer::EscrowStore> store) {
  return [store](const Context& ctx, std::string_view name, std::span<const uint8_t> body) {
    return store->Put(ctx, name, body);
  };
}

// The registry's static mirror as the registry-mirror job sees it.
class MirrorJob final : public jobs::Publisher {
 public:
  explicit MirrorJob(std::shared_ptr<registry::mirror::Publisher> p) : p_(std::move(p)) {}
  Result<jobs::MirrorResult> Publish(const Context& ctx) override {
    registry::mirror::PassResult r = KORVEL_TRY(p_->Publish(ctx));
    return jobs::MirrorResult{.Head = {.GSeq = r.head.gseq, .Hash = r.head.hash},
                              .Written = r.written};
  }

 private:
  std::shared_ptr<registry::mirror::Publisher> p_;
};

// The core's job port: the runner's answers as the admin verbs take them.
class RunnerJobs final : public core::ports::Jobs {
 public:
  RunnerJobs(std::shared_ptr<jobs::Runner> runner, std::shared_ptr<release::Gate> gate)
      : runner_(std::move(runner)), gate_(std::move(gate)) {}

  bool Runs() const override { return true; }
  Result<core::ReapPlan> Plan(const Context& ctx, std::string_view org) const override {
    return runner_->Plan(ctx, org);
  }
  Result<core::ReapPlan> Apply(const Context& ctx, std::string_view org, std::string_view run,
                               bool forced) const override {
    return runner_->Apply(ctx, org, run, forced);
  }
  Status RunOnce(const Context& ctx, std::string_view name) const override {
    return runner_->RunOnce(ctx, name);
  }
  Result<std::string> ConvergeOrgNow(const Context& ctx, std::string_view org) const override {
    jobs::Runner::Judgement got = runner_->ConvergeOrgNow(ctx, org);
    if (!got.err) return Fail(got.err.error());
    return json::Marshal(got.out);
  }
  Result<std::string> ReconcilePlacement(const Context& ctx) const override {
    core::Answered<std::optional<edge::placement::Report>> r = runner_->ReconcilePlacement(ctx);
    if (!r.err) return Fail(r.err.error());
    return json::Marshal(r.answer);
  }
  Result<std::string> ReplacePlacement(const Context& ctx,
                                       const core::PlacementAsk& a) const override {
    return json::Marshal(KORVEL_TRY(runner_->ReplacePlacement(ctx, {.Org = a.org,
                                                                    .Device = a.device,
                                                                    .Kind = a.kind,
                                                                    .AckOnlyLive = a.ack_only_live,
                                                                    .Ref = a.ref,
                                                                    .Actor = a.actor})));
  }
  Result<std::string> RestartPlacement(const Context& ctx,
                                       const core::PlacementAsk& a) const override {
    return json::Marshal(KORVEL_TRY(runner_->RestartPlacement(ctx, {.Org = a.org,
                                                                    .Device = a.device,
                                                                    .Kind = a.kind,
                                                                    .AckOnlyLive = a.ack_only_live,
                                                                    .Ref = a.ref,
                                                                    .Actor = a.actor,
                                                                    .OrgRole = a.org_role})));
  }
  Result<core::RingsMirror> SyncRings(const Context& ctx) const override {
    jobs::Runner::RingsSynced got = runner_->SyncRingsNow(ctx);
    if (!got.err) return Fail(got.err.error());
    return got.mirror;
  }
  Result<std::string> StartEdgeRollout(const Context& ctx, std::string_view version,
                                       std::string_view digest, int64_t batch,
                                       std::string_view actor) const override {
    if (!gate_) return core::ports::NoJobs()->StartEdgeRollout(ctx, version, digest, batch, actor);
    edge::placement::Rollout r = KORVEL_TRY(gate_->Start(ctx, version, digest, batch, actor));
    return json::Marshal(r);
  }
  Result<std::string> AuditLockReport(const Context&) const override {
    return json::Marshal(runner_->AuditLockReport());
  }
  Result<core::BugWatchCounts> BugWatchNow(const Context& ctx) const override {
    core::BugWatchCounts counts;
    KORVEL_TRY(runner_->BugWatchNow(ctx, counts));
    return counts;
  }

 private:
  std::shared_ptr<jobs::Runner> runner_;
  std::shared_ptr<release::Gate> gate_;  // null: edge is off
};

}  // namespace jobrunner

Result<std::shared_ptr<jobs::Runner>> buildRunner(const Config& cfg, core::Core& c,
                                                  std::shared_ptr<alarm::Sink> sink,
                                                  std::string lock_url, std::string build) {
  auto r = std::make_shared<jobs::Runner>();
  r->Core = &c;
  auto alerts = std::make_shared<jobs::SinkAlerts>(std::move(sink));
  r->Alerts = alerts;
  r->Heart = alerts;
  r->LockURL = std::move(lock_url);
  r->Build = std::move(build);
  r->RolloutProgressOf = [](const Context& ctx, store::Tx& tx, std::string_view digest,
                            Time now) -> Result<jobs::RolloutProgress> {
    edge::placement::Progress p =
        KORVEL_TRY(edge::placement::RolloutProgress(ctx, tx, digest, now));
    return jobs::RolloutProgress{
        .Done = p.done, .Total = p.total, .InFlight = p.in_flight, .Oldest = p.Oldest};
  };
  // The instance's own HTTPS endpoints and the registry's.
  std::vector<std::string> urls = c.URLs;
  if (!cfg.registry_url.empty()) urls.push_back(cfg.registry_url);
  auto watch = std::make_shared<jobs::ExpiryWatch>();
  watch->TLSHosts = expiry::TLSHosts(urls);
  watch->TLS = std::make_shared<jobs::DialedTLS>(expiry::TLSDialer{});
  r->Expiry = std::move(watch);
  if (std::shared_ptr<const EscrowLister> l = KORVEL_TRY(escrowLister(cfg)))
    r->Escrow = [l](const Context& ctx) { return l->List(ctx); };
  if (std::optional<VaultCopy> v = KORVEL_TRY(vaultCopy(cfg)))
    r->Vault = jobs::VaultCopy{.Audit = jobrunner::Writer(v->Audit),
                               .Registry = jobrunner::Writer(v->Registry)};
  if (std::optional<MirrorSettings> m = KORVEL_TRY(registryMirror(cfg, c)))
    r->Mirror = std::make_shared<jobrunner::MirrorJob>(KORVEL_TRY(mirrorPublisher(*m, c)));
  return r;
}

void watchTrust(jobs::Runner& runner, std::shared_ptr<const release::Gate> gate) {
  auto watch =
      std::make_shared<jobs::ExpiryWatch>(runner.Expiry ? *runner.Expiry : jobs::ExpiryWatch{});
  watch->Trust = [gate] {
    std::optional<Time> end = gate->TrustExpiry();
    return std::pair(end.value_or(Time{}), end.has_value());
  };
  runner.Expiry = std::move(watch);
}

std::shared_ptr<const core::ports::Jobs> jobsPort(std::shared_ptr<jobs::Runner> runner,
                                                  std::shared_ptr<release::Gate> edge_gate) {
  return std::make_shared<jobrunner::RunnerJobs>(std::move(runner), std::move(edge_gate));
}

}  // namespace korvel::control
