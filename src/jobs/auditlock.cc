// The audit-lock watch: reads the store's per-org audit-lock counts every
// 30 s, pages once when an org's lock looks stuck, and closes the page with
// an audit line after 15 quiet minutes.
#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "jobs/runner.h"
#include "jobs/state.h"
#include "store/store.h"

namespace korvel::jobs {
namespace auditlock {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using std::chrono::minutes;
using std::chrono::seconds;

constexpr seconds kPeriod{30};
constexpr minutes kRecent{5};
constexpr minutes kQuiet{15};
constexpr minutes kIdleLimit{1};
constexpr int64_t kTimeoutsToPage = 3;
constexpr size_t kMaxPaged = 5;

std::string Dur(Duration d) { return FormatDuration(d); }

// The close's audit detail, keys in sorted order.
struct Closed {
  Time closed_at{};
  int64_t idle_kills = 0;
  Time opened_at{};
  bool paged = false;
  int64_t timeouts = 0;
  std::string why;
};
BOOST_DESCRIBE_STRUCT(Closed, (), (closed_at, idle_kills, opened_at, paged, timeouts, why))

}  // namespace auditlock

void Runner::WatchAuditLock(const Context& ctx) {
  while (SleepFor(ctx, auditlock::kPeriod)) AuditLockPass(ctx);
}

void Runner::AuditLockPass(const Context& ctx) {
  using namespace auditlock;
  Time t = env_.clock().Now();
  auto [counts, others] = env_.core().DB->locks().Snapshot(t - kRecent);
  (void)others;
  std::vector<LockOpen> opened, closed;
  {
    MutexLock lk(locks_->mu);
    std::vector<std::string> fresh;
    for (const auto& [org, c] : counts) {
      int64_t prev = 0;
      if (auto k = locks_->kills.find(org); k != locks_->kills.end()) prev = k->second;
      locks_->kills[org] = c.idle_kills;
      if (auto it = locks_->open.find(org); it != locks_->open.end()) {
        Time last = std::max(c.last_timeout, c.last_idle_kill);
        if (t - last < kQuiet) continue;
        LockOpen o = std::move(it->second);
        locks_->open.erase(it);
        o.timeouts = c.timeouts - o.timeouts;
        o.kills = c.idle_kills - o.kills;
        closed.push_back(std::move(o));
        continue;
      }
      std::string why;
      if (c.idle_kills > prev)
        why = fmt::format(
            "a transaction holding the org's audit lock idled past {} and Postgres ended it ({} so "
            "far): a control path stalls with the lock held",
            Dur(kIdleLimit), c.idle_kills);
      else if (c.timeouts_recent >= kTimeoutsToPage)
        why = fmt::format(
            "{} writes in {} gave up waiting for the org's audit lock (each answered \"busy, "
            "retry\")",
            c.timeouts_recent, Dur(kRecent));
      else
        continue;
      locks_->open[org] = LockOpen{
          .page = {.org = org, .opened_at = t, .why = why}, .timeouts = c.timeouts, .kills = prev};
      fresh.push_back(org);
    }
    bool paged = fresh.size() <= kMaxPaged;
    for (const std::string& org : fresh) {
      LockOpen& o = locks_->open[org];
      o.page.paged = paged;
      opened.push_back(o);
    }
  }

  if (opened.size() > kMaxPaged) {
    std::vector<std::string> ids;
    for (const LockOpen& o : opened) ids.push_back(o.page.org);
    env_.alerts()->Alert(
        ctx, std::nullopt, "audit-lock-stuck",
        fmt::format("{} orgs' audit locks are stuck at once ({}): the database may be "
                    "stalled; `korvel doctor` lists them",
                    ids.size(), FormatList(ids)));
  }
  for (const LockOpen& o : opened)
    if (o.page.paged)
      env_.alerts()->Alert(
          ctx, OrgID::Parse(o.page.org), "audit-lock-stuck",
          o.page.why +
              "; `korvel doctor` shows the counts. If it stays open, the holder isn't "
              "control's idle session: find it with pg_locks (advisory) joined to "
              "pg_stat_activity");

  for (const LockOpen& o : closed) {
    Logf("ALERT-CLEAR {} audit-lock-stuck: opened {}, clear {}", o.page.org,
         FormatRFC3339(o.page.opened_at), Dur(kQuiet));
    Closed detail{.closed_at = t,
                  .idle_kills = o.kills,
                  .opened_at = o.page.opened_at,
                  .paged = o.page.paged,
                  .timeouts = o.timeouts,
                  .why = o.page.why};
    auto write = [&](store::Tx& tx) -> Status {
      if (o.page.org.empty())
        return core::writeInstanceAudit(ctx, tx, "system:alert", "alert.audit-lock-stuck", "",
                                        detail);
      core::Audit(ctx, tx, "system:alert", "alert.audit-lock-stuck", o.page.org, detail);
      return Ok();
    };
    Status st = o.page.org.empty() ? env_.core().DB->InInstance(ctx, write)
                                   : env_.core().DB->InOrg(ctx, o.page.org, write);
    if (!st) Logf("audit-lock-stuck: auditing {}'s close: {}", o.page.org, st.error().text());
  }
}

jobs::AuditLockReport Runner::AuditLockReport() {
  using namespace auditlock;
  jobs::AuditLockReport r;
  auto [counts, others] = env_.core().DB->locks().Snapshot(env_.clock().Now() - kRecent);
  r.orgs = std::move(counts);
  r.other_idle_kills = others;
  {
    MutexLock lk(locks_->mu);
    for (const auto& [org, o] : locks_->open) r.open.push_back(o.page);
  }
  r.rule = fmt::format(
      "a busy answer is only counted; an org pages once on a holder ended for idling or {} "
      "timeouts in {}, and clears after {} quiet",
      kTimeoutsToPage, Dur(kRecent), Dur(kQuiet));
  return r;
}

}  // namespace korvel::jobs
