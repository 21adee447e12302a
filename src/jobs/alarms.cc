// The alarm state: one open alarm per org, kind and subject, sent when new
// and as an hourly reminder, audited when sent, cleared by the next clean,
// latest and sole pass of the job that raised it.
#include <fmt/format.h>

#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
namespace alarms {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Used twice: as the least time between two sends of an open alarm, and as the silence after which
// an alarm raised outside any pass is dropped.
constexpr std::chrono::hours kRemind{1};

// The pass marker's key in the context.
struct passKey {
  // Raise and Hold read this to tie an alarm to the job and pass they run in.
  JobPass pass;
};

// The kinds a clean pass forgets rather than clears.
const std::set<std::string, std::less<>>& Exempt() {
  // An exempt alarm is erased like any other, but nothing is logged, sent or audited for it.
  // Raised again later, it is new and is sent at once.
  static const std::set<std::string, std::less<>> kinds = {
      "edge.instance-restart",
      "edge.rollout-aborted",
      "edge.restart-stuck",
      "edge.relay-unreachable",
      "edge.instance-unreachable",
      "edge.instance-silent",
      "edge.probe-silent",
      "device.lighthouse-partial",
      "device.wedge-unresolved",
      "device.tunnel-flap",
      "grant-members-unshared",
      "render-failed",
      "identity-anomaly",
      "lighthouse-held",
      "device-events",
      "release.override",
      "release.rings-unverified",
      "release.ladder-unverified",
      "release.ladder-stale",
      "ct-source-unavailable",
      "ct-unknown-cert",
      "bug-filing-refused",
      "bug-filing-stuck",
      "bug-issue-foreign-edit",
      "bug-removal-failed",
      "reaper-warn",
      "reaper-cohort",
      "scheduler-lock-lost",
  };
  return kinds;
}

// Audit details, keys in sorted order.
struct Raised {
  std::string msg;
};
BOOST_DESCRIBE_STRUCT(Raised, (), (msg))
struct Reminded {
  std::string msg;
  bool reminder = true;
  // Raises held back since the last send: after a send at 10:00 and raises at 10:20 and 10:40, the
  // raise at 11:00 goes out with 2.
  int64_t repeats = 0;
  Time since{};
};
BOOST_DESCRIBE_STRUCT(Reminded, (), (msg, reminder, repeats, since))
struct Cleared {
  bool cleared = true;
  std::string msg;
  Time since{};
};
BOOST_DESCRIBE_STRUCT(Cleared, (), (cleared, msg, since))

std::string Key(const std::optional<OrgID>& id, std::string_view kind, std::string_view subject) {
  // The NULs keep the parts from running together: kind "ab" with subject "c" and kind "a" with
  // subject "bc" are two alarms.
  return fmt::format("{}{}{}{}{}", id, '\0', kind, '\0', subject);
}

// Audits an alarm's send or clear in its org; instance alarms are only sent.
void Audit(Env& env, const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
           const std::string& detail_json) {
  if (!org || !env.core().DB) return;
  // The alarm stays open and sent whether or not its line is written.
  (void)env.core().DB->InOrg(ctx, *org, [&](store::Tx& tx) {
    core::AuditJSON(ctx, tx, "system:alert", fmt::format("alert.{}", kind), *org, detail_json);
    return Ok();
  });
}

}  // namespace alarms

// Opens the alarm or refreshes the open one, and sends only when it is new or a reminder is due.
// What to send is decided under the lock and sent after it.
void AlarmState::Raise(Env& env, const Context& ctx, const std::optional<OrgID>& org,
                       std::string_view kind, std::string_view subject, std::string_view msg) {
  Time t = env.clock().Now();
  const alarms::passKey* marker = ctx.Value<alarms::passKey>();
  // Without a subject the message is the subject, so a text that varies, say by a number in it,
  // opens a new alarm each time.
  std::string subj(subject.empty() ? msg : subject);
  // The key and the audit detail are built outside the lock: every job's
  // alarms go through this one mutex.
  std::string key = alarms::Key(org, kind, subj);
  enum class Sent { kNone, kRaised, kReminded } sent = Sent::kNone;
  int64_t repeats = 0;
  Time since{};
  {
    MutexLock lk(mu_);
    auto [it, added] = open_.try_emplace(std::move(key));
    OpenAlarm& a = it->second;
    if (added) {
      a.org = org;
      a.kind = kind;
      a.subject = subj;
      a.since = a.sent = t;
      sent = Sent::kRaised;
    } else if (t - a.sent >= alarms::kRemind) {
      sent = Sent::kReminded;
      // Taken before the reset below, since the audit detail is built once the lock is gone.
      repeats = a.repeats;
      since = a.since;
      a.sent = t;
      a.repeats = 0;
    } else {
      ++a.repeats;
    }
    // Refreshed even when nothing is sent, so a later clear quotes the newest message and the
    // silence is measured from the last raise.
    a.msg = msg;
    a.seen = t;
    // A raise without a marker leaves the job and pass of an earlier one in place.
    if (marker) {
      a.job = marker->pass.job;
      a.pass = marker->pass.n;
    }
  }
  if (sent == Sent::kNone) return;
  std::string detail = sent == Sent::kRaised
                           ? json::Marshal(alarms::Raised{.msg = std::string(msg)})
                           : json::Marshal(alarms::Reminded{
                                 .msg = std::string(msg), .repeats = repeats, .since = since});
  env.alerts()->Alert(ctx, org, kind, msg);
  alarms::Audit(env, ctx, org, kind, detail);
}

// Keeps a job's open alarms on a subject from being cleared by this pass, without raising them.
// Moving a.pass up to the current number makes EndPass's a.pass < n false.
void AlarmState::Hold(const Context& ctx, const std::optional<OrgID>& org,
                      std::string_view subject) {
  const alarms::passKey* marker = ctx.Value<alarms::passKey>();
  if (!marker) return;
  MutexLock lk(mu_);
  // Hold isn't given a kind, which is part of the key, so it scans and matches all kinds.
  for (auto& [key, a] : open_)
    if (a.org == org && a.subject == subject && a.job == marker->pass.job) a.pass = marker->pass.n;
}

// Each call needs its EndPass: a pass that never ends keeps the job's running count above 0, and
// its alarms can't clear.
std::pair<Context, JobPass> AlarmState::StartPass(const Context& ctx, std::string_view job) {
  JobPass p{.job = std::string(job)};
  {
    MutexLock lk(mu_);
    // One counter for all jobs, so numbers rise over time but one job's may go 3, 7, 8.
    p.n = ++passN_;
    latest_[p.job] = p.n;
    ++running_[p.job];
  }
  return {ctx.WithValue(alarms::passKey{p}), p};
}

void AlarmState::EndPass(Env& env, const Context& ctx, std::string_view job, uint64_t n,
                         bool clean) {
  Time t = env.clock().Now();
  std::vector<OpenAlarm> cleared;
  {
    MutexLock lk(mu_);
    auto run = running_.find(job);
    int64_t left = run == running_.end() ? 0 : --run->second;
    auto last = latest_.find(job);
    // Suppose passes 4 and 5 of a job overlap. If 4 ends first, one is still running and nothing
    // clears; 5 may then clear. If 5 ends first, neither clears, as 4 is running and then 4 isn't
    // the latest; the alarms wait for a later pass.
    bool may_clear = clean && left == 0 && last != latest_.end() && last->second == n;
    for (auto it = open_.begin(); it != open_.end();) {
      OpenAlarm& a = it->second;
      bool drop = false;
      // Raised outside any pass, so no job can vouch for it. It goes without a clear after an hour
      // of silence, at the end of whichever pass comes next, clean or not.
      if (a.job.empty()) {
        drop = t - a.seen >= alarms::kRemind;
      } else if (may_clear && a.job == job && a.pass < n) {
        // An alarm raised or held in this pass has a.pass equal to n and stays open.
        drop = true;
        // Moving out of the entry is fine because it is erased just below.
        if (!alarms::Exempt().contains(a.kind)) cleared.push_back(std::move(a));
      }
      it = drop ? open_.erase(it) : std::next(it);
    }
  }
  // Sent after the lock is released, so a slow send or audit doesn't hold up other jobs' alarms.
  for (const OpenAlarm& a : cleared) {
    Logf("ALERT-CLEAR {} {}: {} (open since {})", a.org, a.kind, a.msg, FormatRFC3339(a.since));
    env.alerts()->Clear(ctx, a.org, a.kind, a.msg);
    alarms::Audit(env, ctx, a.org, a.kind,
                  json::Marshal(alarms::Cleared{.msg = a.msg, .since = a.since}));
  }
}

size_t AlarmState::Open() {
  MutexLock lk(mu_);
  return open_.size();
}

void Env::alertAs(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
                  std::string_view subject, std::string_view msg) {
  alarms_.Raise(*this, ctx, org, kind, subject, msg);
}

void Env::holdAlarms(const Context& ctx, const std::optional<OrgID>& org,
                     std::string_view subject) {
  alarms_.Hold(ctx, org, subject);
}

std::pair<Context, JobPass> Runner::startPass(const Context& ctx, std::string_view job) {
  // The job must raise its alarms with the returned context, or they aren't tied to the pass. The
  // number in the JobPass goes back to endPass as n.
  return alarms_->StartPass(ctx, job);
}

void Runner::endPass(const Context& ctx, std::string_view job, uint64_t n, bool clean) {
  alarms_->EndPass(env_, ctx, job, n, clean);
}

size_t Runner::openAlarms() { return alarms_->Open(); }

}  // namespace korvel::jobs
