// Test-only: a runner on a Core of the suite's database, with a recorder
// standing in for the alarm sink and a clock the test moves. The suite's
// tests share the database; each suite of its own gets a fresh one. Used
// from the test's thread; the recorder is also safe from the runner's tasks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/mutex.h"
#include "core/org/test_org_fixture.h"
#include "jobs/runner.h"

namespace korvel::jobs::testing {

// As the sink gets it: no org for the instance's.
struct Raise {
  std::optional<OrgID> org;
  std::string kind, msg;
  bool operator==(const Raise&) const = default;
};

class Recorder : public Alerter, public Heartbeater {
 public:
  void Alert(const Context&, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg) override {
    MutexLock l(mu_);
    alerts_.push_back({org, std::string(kind), std::string(msg)});
  }
  void Clear(const Context&, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg) override {
    MutexLock l(mu_);
    clears_.push_back({org, std::string(kind), std::string(msg)});
  }
  void Beat(std::string_view name, const Props& props) override {
    MutexLock l(mu_);
    beats_.emplace_back(std::string(name), props);
  }
  std::vector<Raise> Alerts() {
    MutexLock l(mu_);
    return alerts_;
  }
  std::vector<Raise> Clears() {
    MutexLock l(mu_);
    return clears_;
  }
  std::vector<std::pair<std::string, Props>> Beats() {
    MutexLock l(mu_);
    return beats_;
  }
  // The alerts of one kind.
  std::vector<Raise> Of(std::string_view kind) {
    std::vector<Raise> out;
    for (const Raise& r : Alerts())
      if (r.kind == kind) out.push_back(r);
    return out;
  }
  void Reset() {
    MutexLock l(mu_);
    alerts_.clear();
    clears_.clear();
    beats_.clear();
  }

 private:
  Mutex mu_;
  std::vector<Raise> alerts_ GUARDED_BY(mu_), clears_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, Props>> beats_ GUARDED_BY(mu_);
};

// Log lines captured while a LogLines lives.
class LogLines {
 public:
  LogLines() {
    SetLogSink(
        [](void* self, std::string_view line) {
          auto* me = static_cast<LogLines*>(self);
          MutexLock l(me->mu_);
          me->lines_.emplace_back(line);
        },
        this);
  }
  ~LogLines() { SetLogSink(nullptr, nullptr); }
  // The lines holding part, without their date-time prefix.
  std::vector<std::string> With(std::string_view part) {
    MutexLock l(mu_);
    std::vector<std::string> out;
    for (const std::string& s : lines_) {
      if (s.find(part) == std::string::npos) continue;
      bool dated = s.size() > 20 && s[4] == '/' && s[7] == '/' && s[19] == ' ';
      out.push_back(dated ? s.substr(20) : s);
    }
    return out;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// kWallClock: the database's time as the runner's clock, so rows the
// database dates with now() line up with the runner's, and Ago dates the
// others.
template <bool kWallClock>
class JobsWorld : public core::testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    clock = FromUnixSeconds(1'800'000'000);
    runner = MakeRunner();
    if constexpr (kWallClock) clock = korvel::Now();
  }
  // The test's clock, moved by Advance and set through clock.
  korvel::Clock TestClock() {
    return [&us = clock_us] { return Time(std::chrono::microseconds(us.load())); };
  }
  // The runner's parts: the recorder as Alerts, the test's clock; a test
  // adds its own parts and makes its runner with MakeRunner(deps).
  Deps TestDeps() {
    Deps d;
    d.Alerts = rec;
    d.Clock = TestClock();
    return d;
  }
  std::unique_ptr<Runner> MakeRunner(Deps deps, RunnerOptions opts = {}) {
    return std::make_unique<Runner>(core, std::move(deps), std::move(opts));
  }
  std::unique_ptr<Runner> MakeRunner() { return MakeRunner(TestDeps()); }
  void Advance(Duration d) {
    clock_us += std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  }
  struct ClockRef {
    std::atomic<int64_t>& us;
    ClockRef& operator=(Time t) {
      us = t.time_since_epoch().count();
      return *this;
    }
  };
  Time Clock() { return Time(std::chrono::microseconds(clock_us.load())); }

  // A job row whose body is fn.
  static Job Row(std::string name, Duration every, std::function<Status(const Context&)> fn) {
    return {.Name = std::move(name), .Interval = every, .Run = std::move(fn)};
  }

  std::atomic<int64_t> clock_us{0};
  ClockRef clock{clock_us};
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::unique_ptr<Runner> runner;

  // With the wall clock: a timestamptz literal `d` days (and `h` hours)
  // before the runner's now.
  std::string Ago(std::chrono::days d, std::chrono::hours h = std::chrono::hours(0)) {
    return "'" + FormatRFC3339(Clock() - d - h) + "'";
  }
};

using JobsFixture = JobsWorld<false>;
using WallClockFixture = JobsWorld<true>;

}  // namespace korvel::jobs::testing
