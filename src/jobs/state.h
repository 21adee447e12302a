// The scheduler's private memory: the alarm state and the audit-lock pages,
// each guarded by its own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "jobs/runner.h"

namespace korvel::jobs {

struct OpenAlarm {
  std::optional<OrgID> org;  // none: the instance's
  std::string kind, subject;
  std::string msg;  // of the latest raise
  std::string job;  // whose pass last raised it; empty when raised outside passes
  uint64_t pass = 0;
  Time since{}, sent{}, seen{};
  int64_t repeats = 0;  // raises since the last send that were not sent
};

// The alarm state: one open alarm per org, kind and subject, sent when new
// and as an hourly reminder, audited when sent, cleared by the next clean,
// latest and sole pass of the job that raised it. Raise and Hold are the
// jobs' side (through their Env), the passes the scheduler's.
class AlarmState {
 public:
  void Raise(Env& env, const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view subject, std::string_view msg) EXCLUDES(mu_);
  void Hold(const Context& ctx, const std::optional<OrgID>& org, std::string_view subject)
      EXCLUDES(mu_);
  std::pair<Context, JobPass> StartPass(const Context& ctx, std::string_view job) EXCLUDES(mu_);
  void EndPass(Env& env, const Context& ctx, std::string_view job, uint64_t n, bool clean)
      EXCLUDES(mu_);
  size_t Open() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, OpenAlarm> open_ GUARDED_BY(mu_);  // key: org \0 kind \0 subject
  uint64_t passN_ GUARDED_BY(mu_) = 0;
  std::map<std::string, uint64_t, std::less<>> latest_ GUARDED_BY(mu_);
  std::map<std::string, int64_t, std::less<>> running_ GUARDED_BY(mu_);
};

struct LockOpen {
  AuditLockPage page;
  int64_t timeouts = 0;  // Timeouts when opened; at closing, those since
  int64_t kills = 0;     // idle kills before the opening pass; at closing, those since
};

struct Runner::LockPages {
  Mutex mu;
  std::map<std::string, LockOpen> open GUARDED_BY(mu);
  std::map<std::string, int64_t> kills GUARDED_BY(mu);  // IdleKills seen by the previous pass
};

}  // namespace korvel::jobs
