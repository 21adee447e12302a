/*
 * Joins the job runner to the rest of control in both directions. Towards the jobs, small adapters
 * wrap control's stores, lister, gate and mirror publisher as the interfaces jobs::Deps expects;
 * runnerDeps creates them from the configuration and watchTrust adds the gate's trust file to the
 * same struct. Towards the core, jobsPort wraps a runner so that core calls become jobs calls on
 * the runner's environment. The adapters keep no results of their own, so an answer comes from the
 * wrapped object at the time of the call.
 */
#include "control/jobrunner.h"

#include <utility>

#include "base/json.h"
#include "control/escrowlister.h"
#include "control/mirror.h"
#include "control/registryserver.h"
#include "control/vaultcopy.h"
#include "core/ports/jobs.h"
#include "edge/placement/rollout.h"
#include "expiry/expiry.h"
#include "jobs/expiry_sources.h"
#include "jobs/placement.h"
#include "jobs/sink.h"
#include "release/gate.h"

namespace korvel::control {
namespace jobrunner {

// The vault copy's two stores.
class VaultStores final : public jobs::Vault {
 public:
  explicit VaultStores(VaultCopy v) : v_(std::move(v)) {}
  Status PutAudit(const Context& ctx, std::string_view name,
                  std::span<const uint8_t> body) override {
    return v_.Audit->Put(ctx, name, body);
  }
  Status PutRegistry(const Context& ctx, std::string_view name,
                     std::span<const uint8_t> body) override {
    return v_.Registry->Put(ctx, name, body);
  }

 private:
  // Both Put methods dereference their store unchecked, so a VaultCopy handed in must carry Audit
  // and Registry.
  VaultCopy v_;
};

// The escrow check's view of the escrow lister.
class ListedEscrow final : public jobs::EscrowVault {
 public:
  explicit ListedEscrow(std::shared_ptr<const EscrowLister> l) : l_(std::move(l)) {}
  Result<std::vector<std::string>> List(const Context& ctx) const override { return l_->List(ctx); }

 private:
  std::shared_ptr<const EscrowLister> l_;
};

// The heartbeat's view of the edge rollout's progress.
class PlacementProgress final : public jobs::RolloutProgressSource {
 public:
  Result<jobs::RolloutProgress> Progress(const Context& ctx, store::Tx& tx, std::string_view digest,
                                         Time now) const override {
    // A failed read returns here, so the heartbeat gets the error and not a progress of zero.
    edge::placement::Progress p =
        KORVEL_TRY(edge::placement::RolloutProgress(ctx, tx, digest, now));
    return jobs::RolloutProgress{
        .Done = p.done, .Total = p.total, .InFlight = p.in_flight, .Oldest = p.Oldest};
  }
};

// The expiry watch's view of the trust file the edge release gate verified.
class GateTrust final : public jobs::TrustFile {
 public:
  explicit GateTrust(std::shared_ptr<const release::Gate> g) : g_(std::move(g)) {}
  std::optional<jobs::TrustEnd> End() const override {
    std::optional<Time> end = g_->TrustExpiry();
    // Without an expiry, at is a default Time and verified is false, so readers must look at
    // verified before they use at.
    return jobs::TrustEnd{.at = end.value_or(Time{}), .verified = end.has_value()};
  }

 private:
  std::shared_ptr<const release::Gate> g_;
};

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

// The fields the reconciler's replace and restart requests share, from the
// admin verbs' placement ask (a restart adds the caller's role itself).
template <class Req>
Req placementReq(const core::PlacementAsk& a) {
  // Designated initializers need both request types to declare these fields in this order. OrgRole
  // isn't set here, so a replace carries no role.
  return Req{.Org = a.org,
             .Device = a.device,
             .Kind = a.kind,
             .AckOnlyLive = a.ack_only_live,
             .Ref = a.ref,
             .Actor = a.actor};
}

// The core's job port over the runner and the edge release gate.
class RunnerJobs final : public core::ports::Jobs {
 public:
  // The runner must not be null, since the methods use it unchecked; the gate may be.
  RunnerJobs(std::shared_ptr<jobs::Runner> runner, std::shared_ptr<release::Gate> gate)
      : runner_(std::move(runner)), gate_(std::move(gate)) {}

  bool Runs() const override { return true; }
  Result<core::ReapPlan> Plan(const Context& ctx, const OrgID& org) const override {
    return jobs::Plan(runner_->env(), ctx, org);
  }
  Result<core::ReapPlan> Apply(const Context& ctx, const OrgID& org, std::string_view run,
                               bool forced) const override {
    return jobs::Apply(runner_->env(), ctx, org, run, forced);
  }
  // The port is const, but the runner behind the pointer isn't: this call runs a job.
  Status RunOnce(const Context& ctx, std::string_view name) const override {
    return runner_->RunOnce(ctx, name);
  }
  Result<std::vector<core::NodeVerdict>> ConvergeOrgNow(const Context& ctx,
                                                        const OrgID& org) const override {
    jobs::Judgement got = jobs::ConvergeOrgNow(runner_->env(), ctx, org);
    // err is true on success, so the negation is the failure branch, and verdicts already in out
    // are dropped with it.
    if (!got.err) return Fail(got.err.error());
    return std::move(got.out);
  }
  Result<std::optional<core::PlacementReport>> ReconcilePlacement(
      const Context& ctx) const override {
    core::Answered<std::optional<edge::placement::Report>> r =
        jobs::ReconcilePlacement(runner_->env(), ctx);
    if (!r.err) return Fail(r.err.error());
    // An empty answer without an error is still a success and reaches the caller as an empty
    // optional.
    return std::move(r.answer);
  }
  Result<core::ReplaceResult> ReplacePlacement(const Context& ctx,
                                               const core::PlacementAsk& a) const override {
    return jobs::ReplacePlacement(runner_->env(), ctx,
                                  placementReq<edge::placement::ReplaceReq>(a));
  }
  Result<core::RestartResult> RestartPlacement(const Context& ctx,
                                               const core::PlacementAsk& a) const override {
    auto req = placementReq<edge::placement::RestartReq>(a);
    // The shared helper leaves the role at its default, so it must be set before the request is
    // passed on.
    req.OrgRole = a.org_role;
    return jobs::RestartPlacement(runner_->env(), ctx, req);
  }
  Result<core::RingsMirror> SyncRings(const Context& ctx) const override {
    jobs::RingsSynced got = jobs::SyncRingsNow(runner_->env(), ctx);
    if (!got.err) return Fail(got.err.error());
    return got.mirror;
  }
  Result<core::Rollout> StartEdgeRollout(const Context& ctx, std::string_view version,
                                         std::string_view digest, int64_t batch,
                                         std::string_view actor) const override {
    // Must come before gate_ is dereferenced. No other method here uses the gate, so the rest of
    // the port works with edge off.
    if (!gate_) return core::ports::NoJobs()->StartEdgeRollout(ctx, version, digest, batch, actor);
    return gate_->Start(ctx, version, digest, batch, actor);
  }
  Result<core::AuditLockReport> AuditLockReport(const Context&) const override {
    return runner_->AuditLockReport();
  }
  Result<core::BugWatchCounts> BugWatchNow(const Context& ctx) const override {
    core::BugWatchCounts counts;
    // The counts are filled through a reference; on an error they are discarded and only the error
    // is returned.
    KORVEL_TRY(jobs::BugWatchNow(runner_->env(), ctx, counts));
    return counts;
  }

 private:
  std::shared_ptr<jobs::Runner> runner_;
  std::shared_ptr<release::Gate> gate_;  // null: edge is off
};

}  // namespace jobrunner

Result<jobs::Deps> runnerDeps(const Config& cfg, core::Core& c, std::shared_ptr<alarm::Sink> sink,
                              std::string build) {
  jobs::Deps r;
  // One object takes both roles, so alarms and heartbeats go through the same sink. The sink is
  // moved from here and can't be used further down.
  auto alerts = std::make_shared<jobs::SinkAlerts>(std::move(sink));
  r.Alerts = alerts;
  r.Heart = alerts;
  r.Build = std::move(build);
  r.RolloutProgressOf = std::make_shared<jobrunner::PlacementProgress>();
  // The instance's own HTTPS endpoints and the registry's.
  std::vector<std::string> urls = c.URLs;
  // urls is a copy, so c.URLs stays as it was. The registry's address has to be added before
  // TLSHosts reads the list: two instance URLs and a registry_url give it three.
  if (!cfg.registry_url.empty()) urls.push_back(cfg.registry_url);
  r.Expiry.TLSHosts = expiry::TLSHosts(urls);
  r.Expiry.TLS = std::make_shared<jobs::DialedTLS>(expiry::TLSDialer{});
  // A null lister without an error leaves r.Escrow unset. An error here or in the two steps below
  // ends the function and drops the partly filled r.
  if (std::shared_ptr<const EscrowLister> l = KORVEL_TRY(escrowLister(cfg)))
    r.Escrow = std::make_shared<jobrunner::ListedEscrow>(std::move(l));
  if (std::optional<VaultCopy> v = KORVEL_TRY(vaultCopy(cfg)))
    r.Vault = std::make_shared<jobrunner::VaultStores>(std::move(*v));
  // Two steps can fail: reading the settings, then building the publisher. The publisher keeps a
  // reference to c, so c must outlive the returned parts.
  if (std::optional<MirrorSettings> m = KORVEL_TRY(registryMirror(cfg, c)))
    r.Mirror = std::make_shared<jobrunner::MirrorJob>(KORVEL_TRY(mirrorPublisher(*m, c)));
  return r;
}

// The adapter asks the gate at each End call, so a trust file verified later shows up without
// calling this again. End dereferences the gate, so it must not be null.
void watchTrust(jobs::Deps& deps, std::shared_ptr<const release::Gate> gate) {
  deps.Expiry.Trust = std::make_shared<jobrunner::GateTrust>(std::move(gate));
}

std::shared_ptr<const core::ports::Jobs> jobsPort(std::shared_ptr<jobs::Runner> runner,
                                                  std::shared_ptr<release::Gate> edge_gate) {
  return std::make_shared<jobrunner::RunnerJobs>(std::move(runner), std::move(edge_gate));
}

}  // namespace korvel::control
