// The convergence judgement: whether each org's infrastructure machines run
// what control renders for them now, with the rate-limited render alarm,
// and the live-org list the live-org jobs walk.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/org_status.h"
#include "core/core.h"
#include "core/edge/verdicts.h"
#include "core/fleet/devices.h"
#include "core/fleet/drift.h"
#include "core/netpolicy/render_policy.h"
#include "core/org/orgdelete_records.h"
#include "jobs/convergence_state.h"
#include "jobs/runner.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::jobs {
namespace convergence {

using std::chrono::hours;
using std::chrono::seconds;

// How long ConvergeOrgNow reuses a report.
constexpr seconds kReuse{30};

// A failed drift tracking: its text, but it isn't matchable as the cause.
Error DriftError(const Error& err) { return Error::New(err.text()); }
// A failed render: its text, matchable as the cause.
Error RenderError(const Error& err) { return Error::Wrapped(err.text(), err); }

// The detail record with its field names, as the alarm message shows it.
std::string Fields(const edge::convergence::Detail& d) {
  // Doubled braces print as single ones, so a message reads "{AppliedFP:old LiveFP:...}".
  return fmt::format("{{AppliedFP:{} LiveFP:{} LastRun:{} AgeS:{} Result:{}}}", d.AppliedFP,
                     d.LiveFP, d.LastRun, d.AgeS, d.Result);
}

// A device that fails this test gets no row and isn't rendered by the judgement at all, so a
// revoked relay can't fail its org.
bool Judged(const store::db::Device& d) {
  return d.status == DeviceStatus::kActive && d.kind != DeviceKind::kEndpoint &&
         d.kind != DeviceKind::kMobile;
}

// One row stands for the whole device, so doc stays empty. The detail is a JSON string, quotes
// included, where the other verdicts carry an object.
NodeVerdict RenderFailed(const store::db::Device& d, const Error& err) {
  return {.device = d.id,
          .kind = Text(d.kind),
          .name = d.name,
          .doc = "",
          .state = ConvergeState::kRenderFailed,
          .detail = json::RawJson{json::Marshal(err.text())}};
}

}  // namespace convergence

// A failure to list the orgs fails the call, unlike a failure to read one org's status.
Result<std::vector<OrgID>> liveOrgs(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  std::vector<OrgID> live;
  for (OrgID& org : ids) {
    // An org whose status can't be read stays: only a known deletion drops it.
    Result<OrgStatus> status = core::OrgStatusOf(env.core(), ctx, org);
    if (status && *status == OrgStatus::kDeleted) continue;
    live.push_back(std::move(org));
  }
  return live;
}

Status Convergence(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(liveOrgs(env, ctx));
  // Only the error leaves the job: the rows are dropped, and ConvergeOrgNow's cache is neither
  // read nor filled.
  return env.eachOrgPass("convergence", ids, [&](const OrgID& org) -> Status {
    return ConvergeOrg(env, ctx, org, true).err;
  });
}

// Drift tracking, the org's render inputs and each machine's render fail independently, and none
// of them stops the judgement. A caller can therefore get rows and an error together.
Judgement ConvergeOrg(Env& env, const Context& ctx, const OrgID& id, bool alarms) {
  using namespace convergence;
  std::optional<Error> drift_err;
  Result<core::Convergence> r = core::TrackDrift(env.core(), ctx, id);
  if (!r) {
    drift_err = DriftError(r.error());
  } else if (std::optional<core::Finding> f = core::StragglerFinding(*r); f && alarms) {
    env.alertAs(ctx, id, f->code, f->Subject, f->detail);
  }

  Result<std::vector<store::db::Device>> devices = core::ListDevices(env.core(), ctx, id);
  // Without the device list there is nothing to judge. This returns before the page bookkeeping at
  // the end, so the org's earlier render pages stay remembered.
  if (!devices) return {.out = {}, .err = Fail(devices.error())};

  std::optional<Error> render_err;
  // Checked once for the org. A refusal doesn't return, since edge hosts and splash machines are
  // still rendered below.
  Status inputs = core::CheckRenderInputs(env.core(), ctx, id);
  if (!inputs) render_err = RenderError(inputs.error());
  std::vector<std::string> refused;
  bool machine_failed = false;

  // Read once, so that all devices are judged against the same moment however long the renders
  // take.
  const Time at = env.clock().Now();
  std::vector<NodeVerdict> out;
  for (const store::db::Device& d : *devices) {
    if (!Judged(d)) continue;
    const bool edgehost = d.kind == DeviceKind::kEdgeHost;
    // These machines fail without a render attempt. They are gathered for the one org-wide page
    // below rather than paged singly.
    if (!inputs && !edgehost && d.kind != DeviceKind::kSplash) {
      out.push_back(RenderFailed(d, inputs.error()));
      refused.push_back(fmt::format("{} {} ({})", d.kind, d.name, d.id));
      continue;
    }
    Result<std::vector<core::DocVerdict>> docs =
        core::EdgeVerdicts(env.core(), ctx, *env.render(), id, at, d);
    if (!docs) {
      machine_failed = true;
      // The first cause wins, and refused inputs are already in place by now. With two broken
      // gateways the error names the first, while each gets its own page.
      if (!render_err)
        render_err = RenderError(Error::Prefix(fmt::format("{} {}", d.kind, d.name), docs.error()));
      if (!edgehost) out.push_back(RenderFailed(d, docs.error()));
      if (alarms)
        renderAlarm(env, ctx, id, fmt::format("{} {}: {}", d.kind, d.name, docs.error().text()));
      continue;
    }
    // An edge host is rendered only to see that it can be: its verdicts give neither rows nor
    // alarms.
    if (edgehost) continue;
    for (core::DocVerdict& v : *docs) {
      // A document in kNoConfig is listed but raises nothing. The subject holds the state, so a
      // document that moves from NO-RECEIPT to DRIFT alarms under a new subject.
      if (alarms && v.state != ConvergeState::kConverged && v.state != ConvergeState::kNoConfig)
        env.alertAs(
            ctx, id, "convergence", fmt::format("{} {} {}", d.id, v.doc, v.state),
            fmt::format("{} {} {}: {} {}", d.kind, d.name, v.doc, v.state, Fields(v.detail)));
      out.push_back({.device = d.id,
                     .kind = Text(d.kind),
                     .name = d.name,
                     .doc = v.doc,
                     .state = v.state,
                     .detail = json::RawJson{json::Marshal(v.detail)}});
    }
  }

  if (alarms) {
    // Pages are forgotten only after a pass in which nothing failed to render. If just a machine
    // failed, neither branch runs: its page was raised in the loop, and clearing it here would
    // page again on the next pass.
    if (inputs && !machine_failed) {
      renderClear(env, id);
    } else if (!inputs) {
      std::string msg =
          fmt::format("{}; the org's renders are refused (each device keeps its last-good config)",
                      inputs.error().text());
      if (!refused.empty()) msg += fmt::format(", edge nodes: {}", fmt::join(refused, ", "));
      renderAlarm(env, ctx, id, msg);
    }
  }

  std::vector<Error> errs;
  if (drift_err) errs.push_back(*drift_err);
  if (render_err) errs.push_back(*render_err);
  Judgement j{.out = std::move(out), .err = Ok()};
  // At most two errors meet here, drift and render. A lone one is passed on as it is, without a
  // join.
  if (errs.size() == 1) j.err = Fail(errs[0]);
  if (errs.size() > 1) j.err = Fail(Error::Join(std::move(errs)));
  return j;
}

// convMu covers only the lookup. The caller locks the returned mutex afterwards, so waiting for
// one org doesn't hold up the others.
std::shared_ptr<Mutex> convergeLock(Env& env, const OrgID& org) {
  MutexLock l(env.convergenceState().convMu);
  std::shared_ptr<Mutex>& m = env.convergenceState().convOrg[org.Text()];
  if (!m) m = std::make_shared<Mutex>();
  return m;
}

Judgement ConvergeOrgNow(Env& env, const Context& ctx, const OrgID& id) {
  const std::string& org = id.Text();
  std::shared_ptr<Mutex> org_mu = convergeLock(env, id);
  // Held through the whole judgement, so a second caller for the org waits here and then finds the
  // first one's report in the cache.
  MutexLock held(*org_mu);
  {
    MutexLock l(env.convergenceState().convMu);
    // A report 29 seconds old is reused; at exactly 30 it is judged again.
    if (auto it = env.convergenceState().convLast.find(org);
        it != env.convergenceState().convLast.end() &&
        env.clock().Now() - it->second.at < convergence::kReuse)
      return {.out = it->second.out, .err = Ok()};
  }
  Judgement j = ConvergeOrg(env, ctx, id, false);
  // A failure goes back with its rows but isn't stored, so the next call sees a repair at once.
  if (!j.err) return j;
  MutexLock l(env.convergenceState().convMu);
  // Dated after the judgement, so a slow render doesn't use up the reuse time.
  env.convergenceState().convLast[org] = {.at = env.clock().Now(), .out = j.out};
  return j;
}

void renderAlarm(Env& env, const Context& ctx, const OrgID& org, const std::string& msg) {
  std::string key = org.Text();
  // Appended as a char, because the literal "\0" would append nothing.
  key += '\0';
  key += msg;
  const Time at = env.clock().Now();
  {
    MutexLock l(env.convergenceState().renderMu);
    auto it = env.convergenceState().renderPaged.find(key);
    // A suppressed call leaves the stored time alone. If it renewed it, a failure repeating every
    // few minutes would page once and then never again.
    if (it != env.convergenceState().renderPaged.end() && at - it->second < convergence::hours(1))
      return;
    // Recorded before the alarm goes out, so of two concurrent calls with the same message one
    // pages. The alarm itself is raised with the lock released.
    env.convergenceState().renderPaged[key] = at;
  }
  env.alertAs(ctx, org, "render-failed", "", msg);
}

void renderClear(Env& env, const OrgID& org) {
  std::string prefix = org.Text();
  prefix += '\0';
  MutexLock l(env.convergenceState().renderMu);
  // The map is sorted, so an org's keys lie side by side. The separator in the prefix keeps out an
  // org whose id merely begins with this one.
  for (auto it = env.convergenceState().renderPaged.lower_bound(prefix);
       it != env.convergenceState().renderPaged.end() && it->first.starts_with(prefix);)
    it = env.convergenceState().renderPaged.erase(it);
}

}  // namespace korvel::jobs
