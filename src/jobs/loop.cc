// The scheduler loop: elects a leader through a session advisory lock held
// on a connection of its own, runs the due jobs on the leader, retries
// failed jobs sooner than their interval, beats, and gives up when the lock
// connection stays down too long.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/gcc_warnings.h"
#include "base/gotext.h"
#include "base/log.h"
#include "base/retry.h"
#include "jobs/runner.h"
#include "store/conn.h"
#include "store/locks.h"

namespace korvel::jobs {
namespace loop {

using std::chrono::seconds;

// Go's Duration.Round(time.Second), written as Go writes it.
std::string Rounded(Duration d) {
  auto s = std::chrono::round<seconds>(d);
  return FormatDuration(std::chrono::duration_cast<Duration>(s));
}

Duration Or(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

// The waits between tries of the lock connection while it is down: 1 s,
// doubling, at most a minute.
constexpr Backoff kLockBackoff{.first = seconds(1), .factor = 2, .max = seconds(60)};

}  // namespace loop

Status Runner::Loop(const Context& ctx) {
  using loop::Or;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Duration tick_d = Or(opts_.Tick, seconds(10));
  const Duration beat_d = Or(opts_.Beat, minutes(5));
  const Duration retry_d = Or(opts_.Retry, seconds(60));
  const Duration give_up = Or(opts_.LockGiveUp, minutes(10));
  const Duration grace = Or(opts_.LockLostGrace, seconds(30));
  const Clock& clock = env_.clock();

  std::unique_ptr<store::Conn> conn;
  struct Closer {
    std::unique_ptr<store::Conn>& conn;
    ~Closer() {
      if (conn) conn->Close();
    }
  } closer{conn};

  std::optional<Time> outage;
  bool alarmed = false;
  int failed_tries = 0;  // in a row, while the lock connection is down
  std::map<std::string, Time> last_run;
  std::map<std::string, int> failures;
  std::optional<Time> last_beat;

  while (true) {
    std::optional<Error> err;
    bool leader = false;
    if (!conn) {
      Result<std::unique_ptr<store::Conn>> c = store::Conn::Connect(ctx, opts_.LockURL);
      if (c)
        conn = std::move(*c);
      else
        err = c.error();
    }
    if (conn) {
      Status st = conn->QueryRow(ctx, "SELECT pg_try_advisory_lock($1)",
                                 store::Args(store::kSchedulerLockKey))
                      .Scan(&leader);
      if (!st) {
        err = st.error();
        leader = false;
        conn->Close();
        conn.reset();
      }
    }
    if (ctx.Done()) return Ok();

    Duration delay{0};
    if (err) {
      Time t = clock.Now();
      if (!outage) outage = t;
      KORVEL_GCC_IGNORE("-Wmaybe-uninitialized")  // g++ 12 loses that outage was just set
      Duration down = t - *outage;
      KORVEL_GCC_IGNORE_END
      Logf("jobs: leader-lock connection: {} (down {})", err->text(), loop::Rounded(down));
      if (down >= give_up)
        return Fail(Error::Wrapped(fmt::format("jobs: leader-lock connection down for {}: {}",
                                               loop::Rounded(down), err->text()),
                                   *err));
      if (!alarmed && down >= grace) {
        env_.alertAs(ctx, std::nullopt, "scheduler-lock-lost", "", err->text());
        alarmed = true;
      }
      // The scheduler's own wait below serves both the tick and the
      // back-off, so the schedule is taken without a Retry of its own.
      delay = loop::kLockBackoff.Wait(++failed_tries);
    } else {
      if (outage)
        Logf("jobs: leader-lock connection back after {}", loop::Rounded(clock.Now() - *outage));
      outage.reset();
      alarmed = false;
      delay = tick_d;
      failed_tries = 0;
    }

    if (leader) {
      for (const Job& j : schedule()) {
        auto last = last_run.find(j.Name);
        Time since = last == last_run.end() ? Time{} : last->second;
        int& n = failures[j.Name];
        if (clock.Now() - since < DueDelay(j.Interval, n, retry_d)) continue;
        Status st = record(ctx, j.Name, j.Run);
        if (st) {
          n = 0;
        } else {
          ++n;
          Logf("job {}: {}", j.Name, st.error().text());
        }
        last_run[j.Name] = clock.Now();
        if (ctx.Done()) return Ok();
      }
      if (!last_beat || clock.Now() - *last_beat >= beat_d) {
        env_.heart()->Beat("scheduler", beatProps(env_, ctx));
        last_beat = clock.Now();
      }
    }

    if (!SleepFor(ctx, delay)) return Ok();
  }
}

}  // namespace korvel::jobs
