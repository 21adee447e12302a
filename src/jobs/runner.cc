/*
 * Builds the job table, runs single jobs from it and walks the orgs on the jobs' behalf. A named
 * run is looked up in the table and handed to record, which writes the start to job_runs, opens an
 * alarm pass, calls the job with that pass's context, closes the pass and writes the outcome. Jobs
 * reach the database and the alarms through the one Env the Runner holds, and the state objects
 * made with that Env keep their contents from one run to the next. A job covers the orgs with
 * eachOrg, or with eachOrgPass over a list from orgs.
 */
#include "jobs/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/log.h"
#include "core/core.h"
#include "core/docs/store_render.h"
#include "core/ports/jobs.h"
#include "jobs/bugremoval_state.h"
#include "jobs/convergence_state.h"
#include "jobs/ct_state.h"
#include "jobs/placement_state.h"
#include "jobs/rings_state.h"
#include "jobs/rollup_state.h"
#include "jobs/state.h"
#include "jobs/wedge_state.h"
#include "store/db/instance.h"
#include "store/db/jobs.h"
#include "store/store.h"

namespace korvel::jobs {
namespace runner {

using std::chrono::hours;
using std::chrono::minutes;

}  // namespace runner

// With retry at 60 s and a 5-minute interval, the third failure gives 60 s × 4 = 4 minutes; the
// fourth would give 8 and is cut to 5. The range check also bounds the shift to 0 to 4, and from
// the sixth failure on the job is back at its normal pace.
Duration DueDelay(Duration interval, int failures, Duration retry) {
  if (failures < 1 || failures > 5) return interval;
  Duration d = retry * (int64_t{1} << (failures - 1));
  return d < interval ? d : interval;
}

std::shared_ptr<const core::DeviceRender> StoreRendered() {
  return std::make_shared<core::StoreRender>();
}

Env::Env(core::Core& core, Deps deps, AlarmState& alarms)
    : core_(core),
      deps_(std::move(deps)),
      alarms_(alarms),
      placement_(std::make_unique<PlacementState>()),
      bugRemoval_(std::make_unique<BugRemovalState>()),
      rollup_(std::make_unique<RollupState>()),
      convergence_(std::make_unique<ConvergenceState>()),
      ct_(std::make_unique<CTState>()),
      rings_(std::make_unique<RingsState>()),
      wedge_(std::make_unique<WedgeState>()) {}
// Defaulted here because unique_ptr can delete only a complete type, and this file includes the
// state headers.
Env::~Env() = default;

Runner::Runner(core::Core& core, Deps deps, RunnerOptions opts)
    : alarms_(std::make_unique<AlarmState>()),
      env_(core, std::move(deps), *alarms_),
      opts_(std::move(opts)),
      locks_(std::make_unique<LockPages>()) {}
Runner::~Runner() = default;

// The rows' functions capture this, so a Job must not be run after its Runner is gone.
std::vector<Job> Runner::Jobs() {
  using runner::hours;
  using runner::minutes;
  std::vector<Job> t;
  // The stored function copies fn and this alone; t is referenced only while the table is being
  // built.
  auto own_row = [&](std::string name, Duration every, Status (*fn)(Env&, const Context&)) {
    t.push_back({.Name = std::move(name), .Interval = every, .Run = [this, fn](const Context& ctx) {
                   return fn(env_, ctx);
                 }});
  };
  own_row("dormancy", hours(1), &Dormancy);
  own_row("reaper", hours(24), &ReapAll);
  own_row("ledger-compact", hours(24), &LedgerCompact);
  own_row("convergence", minutes(5), &Convergence);
  // Built by hand because StuckDetect also takes the table. It is fetched when the job runs:
  // calling table() here would recurse, since table() calls Jobs() when no replacement is set.
  t.push_back({.Name = "stuck-detect", .Interval = minutes(15), .Run = [this](const Context& ctx) {
                 return StuckDetect(env_, ctx, table());
               }});
  own_row("audit-anchor", hours(1), &AuditAnchor);
  own_row("grant-refresh", hours(24), &GrantRefresh);
  own_row("registry-sync", minutes(5), &RegistrySync);
  own_row("tech-expire", hours(1), &TechExpire);
  own_row("tls-renew", hours(24), &TLSRenew);
  own_row("relay-need", minutes(5), &RelayNeed);
  own_row("wedge", minutes(15), &Wedge);
  own_row("event-rollup", hours(1), &EventRollup);
  own_row("cert-watch", hours(6), &CertWatch);
  own_row("nat-capacity", hours(1), &NATCapacity);
  own_row("edge-placement", minutes(1), &EdgePlacement);
  own_row("edge-probe", minutes(2), &EdgeProbe);
  own_row("expiry-watch", hours(24), &ExpiryWatchJob);
  own_row("org-purge", hours(1), &OrgPurge);
  own_row("pending-sweep", minutes(5), &PendingSweep);
  own_row("handle-release", hours(1), &HandleRelease);
  own_row("home-reask", minutes(1), &HomeReask);
  own_row("outside-local-off", minutes(1), &OutsideLocalOff);
  own_row("api-key-expiry", hours(1), &APIKeyExpiry);

  if (env_.escrow().installed()) own_row("escrow-check", hours(24 * 30), &EscrowCheck);
  if (env_.rings().installed()) own_row("rings-sync", minutes(10), &RingsSync);
  if (env_.mirror().installed()) own_row("registry-mirror", minutes(5), &RegistryMirror);
  if (env_.vault().installed()) own_row("vault-copy", hours(1), &VaultCopyJob);
  if (env_.bugs().installed()) {
    own_row("bug-filing", minutes(5), &BugFiling);
    own_row("bug-edit-check", hours(24), &BugEditCheck);
  }
  if (env_.bugWatch().installed()) own_row("bug-watch", minutes(15), &BugWatchJob);
  if (env_.remover().installed()) own_row("bug-removal", hours(1), &BugRemoval);
  // Needs both the source and a domain; either one alone adds no row.
  if (env_.expiry().CT.installed() && !env_.expiry().CTDomain.empty())
    own_row("ct-watch", hours(24), &CTWatchJob);
  return t;
}

// An empty replacement counts as not set, so a Runner can't be given a table without rows.
std::vector<Job> Runner::table() { return opts_.Jobs.empty() ? Jobs() : opts_.Jobs; }

std::vector<Job> Runner::schedule() {
  std::vector<Job> t = table();
  // Stable, so the other rows keep their table order.
  std::stable_partition(t.begin(), t.end(), [](const Job& j) { return j.Name != "stuck-detect"; });
  return t;
}

// The first row of that name wins. The loop keeps the temporary table alive, so j stays valid
// while the job runs.
Status Runner::RunOnce(const Context& ctx, std::string_view name) {
  for (const Job& j : table())
    if (j.Name == name) return record(ctx, j.Name, j.Run);
  return Fail(fmt::format("jobs: no job {}", Quote(name)));
}

Status Runner::record(const Context& ctx, std::string_view name,
                      const std::function<Status(const Context&)>& run) {
  std::string job(name);
  // Bookkeeping never fails the run: stuck detection sees a stale last_ok.
  (void)env_.core().DB->InInstance(
      ctx, [&](store::Tx& tx) { return store::db::JobStart(ctx, tx, job); });
  auto [pass_ctx, pass] = startPass(ctx, job);
  // The job gets the pass's context, which ties the alarms it raises to this pass; the bookkeeping
  // around it uses the caller's.
  Status st = run(pass_ctx);
  // A failed run ends its pass as not clean, so alarms it didn't get round to raising stay open.
  endPass(ctx, job, pass.n, st.has_value());
  std::string err = st ? "" : st.error().text();
  (void)env_.core().DB->InInstance(ctx, [&](store::Tx& tx) {
    // An empty error text records a success.
    return store::db::JobDone(ctx, tx, {.name = job, .column2 = err});
  });
  return st;
}

Result<std::vector<OrgID>> Env::orgs(const Context& ctx) {
  std::vector<OrgID> out;
  KORVEL_TRY(core_.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    std::vector<store::db::ListOrgHandlesRow> rows = KORVEL_TRY(store::db::ListOrgHandles(ctx, tx));
    // Keeps the ids of an earlier try out of the list if this function is run again.
    out.clear();
    // The directory's ids, each of its form as stored.
    for (const store::db::ListOrgHandlesRow& r : rows)
      out.push_back(KORVEL_TRY(korvel::ids::Known<OrgID>("org id", r.org_id)));
    return Ok();
  }));
  return out;
}

// The listing's transaction ends before the first org's begins. A failed org doesn't stop the
// walk, but only the first failure is returned and later ones aren't logged here.
Status Env::eachOrg(const Context& ctx, const std::function<Status(store::Tx&, const OrgID&)>& fn) {
  std::vector<OrgID> ids = KORVEL_TRY(orgs(ctx));
  std::optional<Error> first;
  for (const OrgID& org : ids) {
    Status st = core_.DB->InOrg(ctx, org, [&](store::Tx& tx) { return fn(tx, org); });
    if (!st && !first) first = Error::Prefix("org " + org.Text(), st.error());
  }
  if (first) return Fail(*first);
  return Ok();
}

// Opens no transaction, leaving that to fn. Unlike eachOrg it logs each failure as it happens and
// returns them all, joined in the order of ids.
Status Env::eachOrgPass(std::string_view job, const std::vector<OrgID>& ids,
                        const std::function<Status(const OrgID&)>& fn) {
  std::vector<Error> failed;
  for (const OrgID& org : ids) {
    Status st = fn(org);
    if (st) continue;
    Logf("jobs: {}: org {}: {}", job, org, st.error().text());
    failed.push_back(Error::Prefix("org " + org.Text(), st.error()));
  }
  if (failed.empty()) return Ok();
  return Fail(Error::Join(std::move(failed)));
}

}  // namespace korvel::jobs
