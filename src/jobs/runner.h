// The scheduler: the job table over its environment (jobs/env.h), the loop
// that runs it on the instance holding the leader lock, the alarm state
// and the audit-lock watch. One per control instance; RunOnce, the
// audit-lock watch and AuditLockReport work on every instance.
//
// Threads: Loop and WatchAuditLock each run on a task of their own, RunOnce
// and AuditLockReport on admin request tasks, and jobs may raise alarms
// from any of them; the alarm state and the audit-lock state each sit
// behind their own mutex, and sink calls and audit writes happen after it
// is released.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "jobs/env.h"
#include "store/locks.h"

namespace korvel::jobs {

// The doctor's view of the audit-lock watch (the core's records).
using core::AuditLockPage;
using core::AuditLockReport;

// The marker of one job pass, carried in the context given to the job.
struct JobPass {
  std::string job;
  uint64_t n = 0;
};

// The due delay of a job after `failures` consecutive failed runs: the
// interval, or retry·2^(failures−1) when that is shorter and failures is 1
// to 5.
Duration DueDelay(Duration interval, int failures, Duration retry);

// The scheduler's settings: the leader lock's connection and its limits,
// then the test settings (control leaves them): a replacement job table,
// the scheduler tick (10 s), the heartbeat period (5 min), the first retry
// delay (60 s).
struct RunnerOptions {
  std::string LockURL;        // the leader lock's own connection
  Duration LockGiveUp{0};     // zero: 10 minutes
  Duration LockLostGrace{0};  // zero: 30 seconds
  std::vector<Job> Jobs;
  Duration Tick{0};
  Duration Beat{0};
  Duration Retry{0};
};

// The scheduler over its environment: the jobs read the ports and raise
// alarms through the Env it holds; the scheduler adds only the table, the
// loop with its leader lock, the alarm state and the audit-lock watch.
class Runner {
 public:
  explicit Runner(core::Core& core, Deps deps = {}, RunnerOptions opts = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The environment the jobs run over, for the callers of the jobs' own
  // functions (the core's job port, the tests).
  Env& env() { return env_; }

  // The job table, fresh on every call: 24 fixed rows, then the optional
  // rows whose part is installed.
  std::vector<Job> Jobs();
  // Runs the named row (of the replacement table when set) once through
  // record, whatever the leadership; "jobs: no job %q" when none is named so.
  Status RunOnce(const Context& ctx, std::string_view name);
  // The scheduler: elects, runs due jobs, beats; Ok when ctx ends, the
  // give-up error when the lock connection stayed down for LockGiveUp.
  Status Loop(const Context& ctx);
  // The replacement table when set, else Jobs().
  std::vector<Job> table();
  // The table in pass order: "stuck-detect" rows last.
  std::vector<Job> schedule();

  // Runs one job once inside its alarm pass and records it in job_runs
  // (write failures ignored); gives the job's error.
  Status record(const Context& ctx, std::string_view name,
                const std::function<Status(const Context&)>& run);

  // The alarm state's passes, and the number of open alarms (for the
  // doctor and the tests).
  std::pair<Context, JobPass> startPass(const Context& ctx, std::string_view job);
  void endPass(const Context& ctx, std::string_view job, uint64_t n, bool clean);
  size_t openAlarms();

  // The audit-lock watch.
  void WatchAuditLock(const Context& ctx);
  void AuditLockPass(const Context& ctx);
  jobs::AuditLockReport AuditLockReport();

 private:
  struct LockPages;
  // Declared in the order they are made: the Env raises into the alarm state.
  std::unique_ptr<AlarmState> alarms_;
  Env env_;
  const RunnerOptions opts_;
  std::unique_ptr<LockPages> locks_;
};

}  // namespace korvel::jobs

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
