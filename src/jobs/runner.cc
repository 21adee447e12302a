#include "jobs/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/gotext.h"
#include "base/log.h"
#include "core/core.h"
#include "core/ports/jobs.h"
#include "jobs/state.h"
#include "store/db/instance.h"
#include "store/db/jobs.h"
#include "store/store.h"

namespace korvel::jobs {
namespace runner {

using std::chrono::hours;
using std::chrono::minutes;

}  // namespace runner

Duration DueDelay(Duration interval, int failures, Duration retry) {
  if (failures < 1 || failures > 5) return interval;
  Duration d = retry * (int64_t{1} << (failures - 1));
  return d < interval ? d : interval;
}

Runner::Runner() : alarms_(std::make_unique<Alarms>()), locks_(std::make_unique<LockPages>()) {}
Runner::~Runner() = default;

Time Runner::now() const { return Now ? Now() : korvel::Now(); }

std::vector<Job> Runner::Jobs() {
  using runner::hours;
  using runner::minutes;
  auto own = [this](Status (Runner::*fn)(const Context&)) {
    return [this, fn](const Context& ctx) { return (this->*fn)(ctx); };
  };
  std::vector<Job> t;
  auto own_row = [&](std::string name, Duration every, Status (Runner::*fn)(const Context&)) {
    t.push_back({.Name = std::move(name), .Interval = every, .Run = own(fn)});
  };
  own_row("dormancy", hours(1), &Runner::Dormancy);
  own_row("reaper", hours(24), &Runner::ReapAll);
  own_row("ledger-compact", hours(24), &Runner::LedgerCompact);
  own_row("convergence", minutes(5), &Runner::Convergence);
  t.push_back({.Name = "stuck-detect", .Interval = minutes(15), .Run = own(&Runner::StuckDetect)});
  own_row("audit-anchor", hours(1), &Runner::AuditAnchor);
  own_row("grant-refresh", hours(24), &Runner::GrantRefresh);
  own_row("registry-sync", minutes(5), &Runner::RegistrySync);
  own_row("tech-expire", hours(1), &Runner::TechExpire);
  own_row("tls-renew", hours(24), &Runner::TLSRenew);
  own_row("relay-need", minutes(5), &Runner::RelayNeed);
  own_row("wedge", minutes(15), &Runner::Wedge);
  own_row("event-rollup", hours(1), &Runner::EventRollup);
  own_row("cert-watch", hours(6), &Runner::CertWatch);
  own_row("nat-capacity", hours(1), &Runner::NATCapacity);
  own_row("edge-placement", minutes(1), &Runner::EdgePlacement);
  own_row("edge-probe", minutes(2), &Runner::EdgeProbe);
  own_row("expiry-watch", hours(24), &Runner::ExpiryWatchJob);
  own_row("org-purge", hours(1), &Runner::OrgPurge);
  own_row("pending-sweep", minutes(5), &Runner::PendingSweep);
  own_row("handle-release", hours(1), &Runner::HandleRelease);
  own_row("home-reask", minutes(1), &Runner::HomeReask);
  own_row("outside-local-off", minutes(1), &Runner::OutsideLocalOff);
  own_row("api-key-expiry", hours(1), &Runner::APIKeyExpiry);

  if (Escrow)
    t.push_back(
        {.Name = "escrow-check", .Interval = hours(24 * 30), .Run = own(&Runner::EscrowCheck)});
  if (Rings) own_row("rings-sync", minutes(10), &Runner::RingsSync);
  if (Mirror)
    t.push_back(
        {.Name = "registry-mirror", .Interval = minutes(5), .Run = own(&Runner::RegistryMirror)});
  if (Vault)
    t.push_back({.Name = "vault-copy", .Interval = hours(1), .Run = own(&Runner::VaultCopyJob)});
  if (Bugs) {
    own_row("bug-filing", minutes(5), &Runner::BugFiling);
    own_row("bug-edit-check", hours(24), &Runner::BugEditCheck);
  }
  if (BugWatch) own_row("bug-watch", minutes(15), &Runner::BugWatchJob);
  if (Remover) own_row("bug-removal", hours(1), &Runner::BugRemoval);
  if (Expiry && Expiry->CT && !Expiry->CTDomain.empty())
    own_row("ct-watch", hours(24), &Runner::CTWatchJob);
  return t;
}

std::vector<Job> Runner::schedule() {
  std::vector<Job> table = jobs.empty() ? Jobs() : jobs;
  std::stable_partition(table.begin(), table.end(),
                        [](const Job& j) { return j.Name != "stuck-detect"; });
  return table;
}

Status Runner::RunOnce(const Context& ctx, std::string_view name) {
  std::vector<Job> table = jobs.empty() ? Jobs() : jobs;
  for (const Job& j : table)
    if (j.Name == name) return record(ctx, j.Name, j.Run);
  return Fail(fmt::format("jobs: no job {}", Quote(name)));
}

Status Runner::record(const Context& ctx, std::string_view name,
                      const std::function<Status(const Context&)>& run) {
  std::string job(name);
  // Bookkeeping never fails the run: stuck detection sees a stale last_ok.
  (void)Core->DB->InInstance(
      ctx, [&](store::Tx& tx) { return store::db::Do(ctx, tx, store::db::JobStart, job); });
  auto [pass_ctx, pass] = startPass(ctx, job);
  Status st = run(pass_ctx);
  endPass(ctx, job, pass.n, st.has_value());
  std::string err = st ? "" : st.error().text();
  (void)Core->DB->InInstance(ctx, [&](store::Tx& tx) {
    return store::db::Do(ctx, tx, store::db::JobDone, {.name = job, .column2 = err});
  });
  return st;
}

Result<std::vector<std::string>> Runner::orgs(const Context& ctx) {
  std::vector<std::string> ids;
  KORVEL_TRY(Core->DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    std::vector<store::db::ListOrgHandlesRow> rows =
        KORVEL_TRY(store::db::Do(ctx, tx, store::db::ListOrgHandles));
    ids.clear();
    for (store::db::ListOrgHandlesRow& r : rows) ids.push_back(std::move(r.org_id));
    return Ok();
  }));
  return ids;
}

Status Runner::eachOrg(const Context& ctx, const std::function<Status(store::Tx&)>& fn) {
  std::vector<std::string> ids = KORVEL_TRY(orgs(ctx));
  std::optional<Error> first;
  for (const std::string& org : ids) {
    Status st = Core->DB->InOrg(ctx, org, fn);
    if (!st && !first) first = Error::Prefix("org " + org, st.error());
  }
  if (first) return Fail(*first);
  return Ok();
}

Status Runner::eachOrgPass(std::string_view job, const std::vector<std::string>& ids,
                           const std::function<Status(const std::string&)>& fn) {
  std::vector<Error> failed;
  for (const std::string& org : ids) {
    Status st = fn(org);
    if (st) continue;
    Logf("jobs: {}: org {}: {}", job, org, st.error().text());
    failed.push_back(Error::Prefix("org " + org, st.error()));
  }
  if (failed.empty()) return Ok();
  return Fail(Error::Join(std::move(failed)));
}

}  // namespace korvel::jobs
