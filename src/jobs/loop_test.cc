// The scheduler loop on real PostgreSQL: two runners on one database for
// leadership, and a second scratch cluster stopped under the loop for the
// lock connection's outages. Durations are shortened through the runner's
// test settings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "jobs/runner.h"
#include "jobs/test_jobs_fixture.h"

namespace korvel::jobs {
namespace loop_test {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::JobsFixture;
using testing::LogLines;

// A loop on its own thread, cancelled and joined when it goes.
class Running {
 public:
  explicit Running(Runner& r) {
    auto [c, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [&r, c] { return r.Loop(c); });
  }
  ~Running() { (void)Stop(); }
  Status Stop() {
    if (cancel_) cancel_();
    cancel_ = nullptr;
    if (!result_) result_ = done_.get();
    return *result_;
  }
  // Waits up to d for the loop to end by itself.
  std::optional<Status> Ended(Duration d) {
    if (done_.wait_for(d) != std::future_status::ready) return std::nullopt;
    result_ = done_.get();
    cancel_ = nullptr;
    return result_;
  }

 private:
  std::function<void()> cancel_;
  std::future<Status> done_;
  std::optional<Status> result_;
};

// Job names in the order they ran.
class Ran {
 public:
  std::function<Status(const Context&)> Body(std::string name, bool fail = false) {
    return [this, name, fail](const Context&) -> Status {
      {
        std::lock_guard l(mu_);
        names_.push_back(name);
        at_.push_back(std::chrono::steady_clock::now());
      }
      if (fail) return Fail("failing on purpose");
      return Ok();
    };
  }
  std::vector<std::string> Names() {
    std::lock_guard l(mu_);
    return names_;
  }
  // The gaps between the runs of one name.
  std::vector<Duration> Gaps(const std::string& name) {
    std::lock_guard l(mu_);
    std::vector<Duration> out;
    std::optional<std::chrono::steady_clock::time_point> prev;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] != name) continue;
      if (prev) out.push_back(at_[i] - *prev);
      prev = at_[i];
    }
    return out;
  }
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& ok, Duration d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (ok(Names())) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return ok(Names());
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<std::chrono::steady_clock::time_point> at_;
};

size_t Times(const std::vector<std::string>& v, const std::string& n) {
  return std::count(v.begin(), v.end(), n);
}

// kOutage: with the lock on a cluster of its own, stopped and started by the
// test.
template <bool kOutage>
class SchedulerFixture : public JobsFixture {
 protected:
  // A scheduler on the wall clock over the table, on the suite's database
  // unless opts names a lock connection.
  std::unique_ptr<Runner> Scheduler(Ran& ran, std::vector<Job> table, RunnerOptions opts = {}) {
    Deps d = TestDeps();
    d.Clock = korvel::Clock();
    d.Heart = rec;
    if (opts.LockURL.empty()) opts.LockURL = db().control_url;
    opts.Tick = milliseconds(20);
    opts.Jobs = std::move(table);
    (void)ran;
    return MakeRunner(std::move(d), std::move(opts));
  }

  static std::string Script() { return store::testing::PgScratchScript(); }
  void SetUp() override {
    JobsFixture::SetUp();
    if constexpr (kOutage) {
      if (IsSkipped() || HasFatalFailure()) return;
      dir = std::filesystem::temp_directory_path() /
            fmt::format("jobs-outage-{}-{}", getpid(), Serial());
      bool started = StartSecond();
      const std::string printed = ReadFile(dir.string() + ".url").value_or("");
      ASSERT_TRUE(started) << "pg-scratch start failed: " << printed;
      url = printed.substr(0, printed.find('\n'));
    }
  }
  void TearDown() override {
    if constexpr (kOutage) {
      StopSecond();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      std::filesystem::remove(dir.string() + ".url", ec);
    }
    JobsFixture::TearDown();
  }
  bool StartSecond() {
    return std::system(
               fmt::format("{} start {} 54346 > {}.url 2>&1", Script(), dir.string(), dir.string())
                   .c_str()) == 0;
  }
  void StopSecond() {
    std::system(fmt::format("{} stop {} > /dev/null 2>&1", Script(), dir.string()).c_str());
  }
  std::filesystem::path dir;
  std::string url;
};

using SchedulerLoop = SchedulerFixture<false>;

TEST_F(SchedulerLoop, TheLeaderRunsInOrderAFollowerWaitsThenTakesOver) {
  Ran ran;
  std::unique_ptr<Runner> a = Scheduler(ran, {Row("a-first", hours(1), ran.Body("a-first")),
                                              Row("stuck-detect", hours(1), ran.Body("stuck")),
                                              Row("a-last", hours(1), ran.Body("a-last"))});
  auto leader = std::make_unique<Running>(*a);
  ASSERT_TRUE(ran.WaitFor([](auto& v) { return v.size() >= 3; }, seconds(10)));
  EXPECT_EQ(ran.Names(), (std::vector<std::string>{"a-first", "a-last", "stuck"}));
  ASSERT_TRUE(ran.WaitFor([&](auto&) { return rec->Beats().size() == 1; }, seconds(5)));
  EXPECT_EQ(rec->Beats()[0].first, "scheduler");
  EXPECT_EQ(rec->Beats()[0].second.at("edge_pin"), "none");

  // The follower's table holds one of the leader's jobs too.
  std::unique_ptr<Runner> b = Scheduler(ran, {Row("a-first", hours(1), ran.Body("a-first")),
                                              Row("b-job", hours(1), ran.Body("b-job"))});
  auto follower = std::make_unique<Running>(*b);
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(Times(ran.Names(), "b-job"), 0u);
  EXPECT_EQ(Value("SELECT count(*) FROM job_runs WHERE name = 'b-job'"), "0");
  // The hourly jobs ran once in all that time; one beat.
  EXPECT_EQ(Times(ran.Names(), "a-first"), 1u);
  EXPECT_EQ(rec->Beats().size(), 1u);

  // The leader's loop ends and closes its lock connection: the follower
  // leads, and on its first held pass every job of its table is due, the
  // leader's too (the last runs are this process's own memory).
  EXPECT_TRUE(leader->Stop());
  ASSERT_TRUE(ran.WaitFor([](auto& v) { return Times(v, "b-job") == 1; }, seconds(10)));
  EXPECT_EQ(Value("SELECT runs FROM job_runs WHERE name = 'b-job'"), "1");
  ASSERT_TRUE(ran.WaitFor([](auto& v) { return Times(v, "a-first") == 2; }, seconds(10)));
  EXPECT_EQ(Value("SELECT runs FROM job_runs WHERE name = 'a-first'"), "2");
  EXPECT_TRUE(follower->Stop());
}

TEST_F(SchedulerLoop, FailedJobsRetrySoonerButNeverLaterThanTheirInterval) {
  Ran ran;
  std::unique_ptr<Runner> r = Scheduler(ran,
                                        {Row("hourly", hours(1), ran.Body("hourly", true)),
                                         Row("short", milliseconds(150), ran.Body("short", true))},
                                        {.Retry = milliseconds(100)});
  LogLines logs;
  Running loop(*r);
  ASSERT_TRUE(ran.WaitFor([](auto& v) { return Times(v, "hourly") >= 4; }, seconds(20)));
  EXPECT_TRUE(loop.Stop());
  std::vector<Duration> hourly = ran.Gaps("hourly");
  std::vector<Duration> short_gaps = ran.Gaps("short");
  ASSERT_GE(hourly.size(), 3u);
  EXPECT_GE(hourly[0], milliseconds(100));
  EXPECT_GE(hourly[1], milliseconds(200));
  EXPECT_GE(hourly[2], milliseconds(400));
  ASSERT_GE(short_gaps.size(), 3u);
  EXPECT_GE(short_gaps[1], milliseconds(150));
  // Doubling would have waited 400 ms before the fourth run.
  EXPECT_LT(short_gaps[2], milliseconds(400));
  EXPECT_FALSE(logs.With("job hourly: failing on purpose").empty());
}

// The lock on a cluster of its own, stopped and started by the test.
using LockOutage = SchedulerFixture<true>;

TEST_F(LockOutage, NoAlarmWithinTheGraceOneAfterItThenTheGiveUp) {
  Ran ran;
  {
    // An outage shorter than the grace: logged, no alarm, and back.
    // A grace that a 4 s outage stays inside however slowly the database
    // starts again on a loaded machine.
    std::unique_ptr<Runner> r = Scheduler(ran, {Row("o-job", hours(1), ran.Body("o-job"))},
                                          {.LockURL = url, .LockLostGrace = seconds(60)});
    LogLines logs;
    Running loop(*r);
    ASSERT_TRUE(ran.WaitFor([](auto& v) { return Times(v, "o-job") == 1; }, seconds(10)));
    StopSecond();
    std::this_thread::sleep_for(seconds(4));
    ASSERT_TRUE(StartSecond());
    for (int i = 0; i < 400 && logs.With("jobs: leader-lock connection back after ").empty(); ++i)
      std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(loop.Stop());
    EXPECT_TRUE(rec->Of("scheduler-lock-lost").empty());
    EXPECT_FALSE(logs.With("jobs: leader-lock connection: ").empty());
    EXPECT_EQ(logs.With("jobs: leader-lock connection back after ").size(), 1u);
  }
  {
    // Past the grace: one alarm however long it lasts; past the give-up the loop ends.
    std::unique_ptr<Runner> r =
        Scheduler(ran, {Row("o-job2", hours(1), ran.Body("o-job2"))},
                  {.LockURL = url, .LockGiveUp = seconds(5), .LockLostGrace = seconds(1)});
    Running loop(*r);
    ASSERT_TRUE(ran.WaitFor([](auto& v) { return Times(v, "o-job2") == 1; }, seconds(10)));
    StopSecond();
    std::optional<Status> ended = loop.Ended(seconds(30));
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_TRUE(ended->error().text().starts_with("jobs: leader-lock connection down for 7s: "))
        << ended->error().text();
    ASSERT_EQ(rec->Of("scheduler-lock-lost").size(), 1u);
    EXPECT_EQ(rec->Of("scheduler-lock-lost")[0].org, std::nullopt);
  }
}

}  // namespace loop_test
}  // namespace korvel::jobs
