// The runner's private memory: the alarm state and the audit-lock pages.
// Each is guarded by its own mutex; see runner.h for who takes which.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/mutex.h"
#include "base/timefmt.h"
#include "jobs/runner.h"

namespace korvel::jobs {

struct OpenAlarm {
  std::string org, kind, subject;
  std::string msg;  // of the latest raise
  std::string job;  // whose pass last raised it; empty when raised outside passes
  uint64_t pass = 0;
  Time since{}, sent{}, seen{};
  int64_t repeats = 0;  // raises since the last send that were not sent
};

struct Runner::Alarms {
  Mutex mu;
  std::map<std::string, OpenAlarm> open GUARDED_BY(mu);  // key: org \0 kind \0 subject
  uint64_t passN GUARDED_BY(mu) = 0;
  std::map<std::string, uint64_t, std::less<>> latest GUARDED_BY(mu);
  std::map<std::string, int64_t, std::less<>> running GUARDED_BY(mu);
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
