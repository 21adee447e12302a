// The bug watch job: when the day's pass runs and on which orgs in which
// order, one pass at a time across instances, the store the pass reads and
// marks reports through, the daily cap on model calls, and the alarm for
// reports that wait for a person.
#include "store/db/bugwatch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "bugwatch/pass.h"
#include "core/core.h"
#include "core/ports/jobs.h"
#include "jobs/bugwatch_counter.h"
#include "jobs/runner.h"
#include "store/db/jobs.h"
#include "store/pool.h"
#include "store/store.h"
#include "store/value.h"

namespace korvel::jobs {
namespace watch {

namespace db = store::db;

constexpr std::string_view kPassLock = "bug-watch-pass";
constexpr int kReportsPerOrg = 50;
constexpr int kCandidates = 20;
constexpr size_t kShownIds = 20;

// The pass's view of one org's reports; each call is one org transaction.
class OrgStore final : public bugwatch::Store {
 public:
  OrgStore(Env& r, OrgID org) : r_(r), org_(std::move(org)) {}

  Result<std::vector<bugwatch::Report>> Pending(const Context& ctx, int limit) override {
    std::vector<bugwatch::Report> out;
    KORVEL_TRY(r_.core().DB->InOrg(ctx, org_, [&](store::Tx& tx) -> Status {
      std::vector<db::ListBugsToWatchRow> rows =
          KORVEL_TRY(db::ListBugsToWatch(ctx, tx, {.org_id = org_, .limit = limit}));
      out.clear();
      for (const db::ListBugsToWatchRow& row : rows) {
        if (!row.issue_number) continue;
        out.push_back({.ID = row.id,
                       .Org = org_.Text(),
                       .Issue = *row.issue_number,
                       .Edited = row.edited,
                       .NeedsPerson = row.needs_person});
      }
      return Ok();
    }));
    return out;
  }

  Result<std::vector<bugwatch::Candidate>> Candidates(const Context& ctx,
                                                      const bugwatch::Report& rep) override {
    std::vector<bugwatch::Candidate> out;
    KORVEL_TRY(r_.core().DB->InOrg(ctx, org_, [&](store::Tx& tx) -> Status {
      std::vector<db::ListBugWatchCandidatesRow> rows = KORVEL_TRY(db::ListBugWatchCandidates(
          ctx, tx, {.org_id = org_, .id = rep.ID, .limit = kCandidates}));
      out.clear();
      for (const db::ListBugWatchCandidatesRow& row : rows)
        if (row.title) out.push_back({.ID = row.id, .Title = *row.title});
      return Ok();
    }));
    return out;
  }

  Status Mark(const Context& ctx, std::string_view id, std::string_view state,
              std::string_view reason, std::string_view dup) override {
    auto opt = [](std::string_view v) -> std::optional<std::string> {
      if (v.empty()) return std::nullopt;
      return std::string(v);
    };
    return r_.core().DB->InOrg(ctx, org_, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::MarkBugWatched(ctx, tx,
                                    {.org_id = org_,
                                     .id = std::string(id),
                                     .watch_state = std::string(state),
                                     .watch_reason = opt(reason),
                                     .dup_of = opt(dup)}));
      return Ok();
    });
  }

 private:
  Env& r_;
  OrgID org_;
};

int DayOfYear(std::chrono::local_days d) {
  std::chrono::year_month_day ymd(d);
  return (d - std::chrono::local_days(ymd.year() / 1 / 1)).count() + 1;
}

}  // namespace watch

std::shared_ptr<const Zone> DefaultWatchZone() {
  static const std::shared_ptr<const Zone> zone = [] {
    Result<std::shared_ptr<const Zone>> z = Zone::Load("America/New_York");
    return z ? *z : Zone::Fixed("EST", -5 * 3600);
  }();
  return zone;
}

WatchDay bugWatchDayStart(Env& env) {
  std::shared_ptr<const Zone> zone = env.bugWatch()->Loc ? env.bugWatch()->Loc : DefaultWatchZone();
  int hour = env.bugWatch()->Hour >= 0 && env.bugWatch()->Hour <= 23 ? env.bugWatch()->Hour : 6;
  WatchDay d;
  d.now = env.clock().Now();
  d.date = std::chrono::floor<std::chrono::days>(zone->Local(d.now));
  d.pass = zone->At(d.date + std::chrono::hours(hour));
  return d;
}

Status BugWatchJob(Env& env, const Context& ctx) {
  Status pass = bugWatchPass(env, ctx);
  Status backlog = bugPersonBacklog(env, ctx);
  return pass ? backlog : pass;
}

Status bugWatchPass(Env& env, const Context& ctx) {
  namespace db = watch::db;
  WatchDay d = bugWatchDayStart(env);
  if (d.now < d.pass) return Ok();
  std::optional<Time> last_ok;
  KORVEL_TRY(env.core().DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    std::vector<db::JobRun> runs = KORVEL_TRY(db::ListJobRuns(ctx, tx));
    for (const db::JobRun& r : runs)
      if (r.name == "bug-watch") last_ok = r.last_ok;
    return Ok();
  }));
  if (last_ok && *last_ok >= d.pass) return Ok();
  std::function<void()> release = KORVEL_TRY(bugWatchLock(env, ctx));
  if (!release)
    return Fail(
        "bug-watch: skipped, a pass is running (bug watch-now or another instance); the next "
        "tick runs the day's pass");
  bugwatch::PassResult total;
  Status st = bugWatchRun(env, ctx, d.pass, total);
  release();
  return st;
}

Result<std::function<void()>> bugWatchLock(Env& env, const Context& ctx) {
  const store::Params args = store::Args(std::string(watch::kPassLock));
  store::PooledConn conn = KORVEL_TRY(env.core().DB->shared_pool()->Acquire(ctx));
  // Out of the pool for good: the lock's session ends with its connection.
  conn.Discard();
  bool taken = false;
  Status st = conn->QueryRow(ctx, "SELECT pg_try_advisory_lock(hashtext($1))", args).Scan(&taken);
  if (st && taken) st = env.passLock()->Taken();
  if (!st) {
    bugWatchUnlock(env, *conn, false);
    return Fail(st.error());
  }
  if (!taken) return std::function<void()>();
  auto held = std::make_shared<store::PooledConn>(std::move(conn));
  return std::function<void()>([&env, held] {
    bugWatchUnlock(env, **held, true);
    held->Release();
  });
}

void bugWatchUnlock(Env& env, store::Conn& conn, bool report) {
  env.passLock()->Freeing(conn);
  // Its own limit: the job's context may be done by now.
  Context uctx = Context::Background().WithTimeout(std::chrono::seconds(5));
  bool freed = false;
  Status st = conn.QueryRow(uctx, "SELECT pg_advisory_unlock(hashtext($1))",
                            store::Args(std::string(watch::kPassLock)))
                  .Scan(&freed);
  if (!report) return;
  std::string why = !st ? st.error().text() : freed ? "" : "no lock to free";
  if (why.empty()) return;
  Logf("bug-watch: the pass lock's unlock: {}; closing its connection", why);
  env.alertAs(
      Context::Background(), std::nullopt, "bug-watch-lock", "unlock",
      fmt::format("bug-watch: the pass lock's unlock failed ({}); its connection was closed, "
                  "which drops it",
                  why));
}

Status bugWatchRun(Env& env, const Context& ctx, Time pass, bugwatch::PassResult& total) {
  total = {};
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  if (!ids.empty()) {
    std::shared_ptr<const Zone> zone =
        env.bugWatch()->Loc ? env.bugWatch()->Loc : DefaultWatchZone();
    auto day = std::chrono::floor<std::chrono::days>(zone->Local(pass));
    std::rotate(ids.begin(), ids.begin() + watch::DayOfYear(day) % ids.size(), ids.end());
  }
  Status st = env.eachOrgPass("bug-watch", ids, [&](const OrgID& org) -> Status {
    bugwatch::Pass p{.Store = std::make_shared<watch::OrgStore>(env, org),
                     .Issues = env.bugWatch()->Issues,
                     .Reader = env.bugWatch()->Reader,
                     .Drop = env.bugWatch()->Drop,
                     .Now = [&env] { return env.clock().Now(); },
                     .Limit = watch::kReportsPerOrg};
    bugwatch::PassResult r = KORVEL_TRY(p.Run(ctx));
    total.Cased += r.Cased;
    total.Person += r.Person;
    total.Dropped += r.Dropped;
    total.Dup += r.Dup;
    total.Deferred += r.Deferred;
    total.Capped = total.Capped || r.Capped;
    return Ok();
  });
  Logf(
      "jobs: bug-watch: {} cased, {} to a person, {} dropped (edited), {} duplicates, {} "
      "deferred, capped {}",
      total.Cased, total.Person, total.Dropped, total.Dup, total.Deferred, total.Capped);
  if (st && total.Deferred > 0 && !total.Capped)
    return Fail(
        fmt::format("bug-watch: {} report(s) deferred; the next tick retries", total.Deferred));
  return st;
}

Status BugWatchNow(Env& env, const Context& ctx, core::BugWatchCounts& counts) {
  namespace db = watch::db;
  counts = {};
  if (!env.bugWatch().installed())
    return Fail(
        "bug-watch isn't configured on this instance (bugs.watch_enabled, the reader, the repo, "
        "the drop)");
  std::function<void()> release = KORVEL_TRY(bugWatchLock(env, ctx));
  if (!release) return Fail(core::kErrBugWatchRunning);
  const std::string run = "bug-watch-now";
  (void)env.core().DB->InInstance(ctx, [&](store::Tx& tx) { return db::JobStart(ctx, tx, run); });
  bugwatch::PassResult total;
  Status st = bugWatchRun(env, ctx, bugWatchDayStart(env).pass, total);
  Status backlog = bugPersonBacklog(env, ctx);
  if (st) st = backlog;
  const std::string err = st ? "" : st.error().text();
  (void)env.core().DB->InInstance(
      ctx, [&](store::Tx& tx) { return db::JobDone(ctx, tx, {.name = run, .column2 = err}); });
  release();
  counts = {.cased = total.Cased,
            .to_person = total.Person,
            .dropped_edited = total.Dropped,
            .duplicates = total.Dup,
            .deferred = total.Deferred,
            .capped = total.Capped ? 1 : 0};
  return st;
}

Status bugPersonBacklog(Env& env, const Context& ctx) {
  namespace db = watch::db;
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  int64_t total = 0;
  std::vector<std::string> shown;
  for (const OrgID& id : ids) {
    const std::string& org = id.Text();
    Status st = env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      int32_t n = KORVEL_TRY(db::CountBugsNeedingPerson(ctx, tx, org));
      if (n <= 0) return Ok();
      total += n;
      if (shown.size() >= watch::kShownIds) return Ok();
      std::vector<std::string> more = KORVEL_TRY(db::ListBugsNeedingPerson(
          ctx, tx, {.org_id = id, .limit = static_cast<int32_t>(watch::kShownIds - shown.size())}));
      shown.insert(shown.end(), more.begin(), more.end());
      return Ok();
    });
    if (!st) return Fail(Error::Prefix("bug-watch: the needs-person count", st.error()));
  }
  if (total <= 0) return Ok();
  std::string msg =
      fmt::format("{} bug report(s) wait for a person (label status:needs-person): {}", total,
                  fmt::join(shown, ","));
  if (total > static_cast<int64_t>(shown.size()))
    msg += fmt::format(" +{}", total - static_cast<int64_t>(shown.size()));
  env.alertAs(ctx, std::nullopt, "bug-watch-person", "needs-person", msg);
  return Ok();
}

Status BugWatchCounter::Take(const Context& ctx) {
  namespace db = watch::db;
  if (!env_ || !env_->bugWatch().installed()) return Fail("jobs: the bug-watch counter has no job");
  WatchDay d = bugWatchDayStart(*env_);
  store::Date day{.Day = std::chrono::sys_days(d.date.time_since_epoch()), .Valid = true};
  int64_t taken = 0;
  KORVEL_TRY(env_->core().DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    taken = KORVEL_TRY(db::TakeBugWatchCall(
        ctx, tx,
        {.day = day,
         .cap = static_cast<int32_t>(std::clamp<int64_t>(cap_, INT32_MIN, INT32_MAX))}));
    return Ok();
  }));
  if (taken == 0) return Fail(bugwatch::ErrDailyCap);
  return Ok();
}

}  // namespace korvel::jobs
