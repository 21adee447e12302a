/*
 * Tests the request frame at three levels: the in-memory failure and hit tables at chosen times,
 * the bounded read retry with waits the test controls, and the whole pipeline by posting sealed
 * envelopes to a loopback server. The pipeline tests share FrameFixture, which builds on the
 * common device API fixture: a test registers a machine's key or device, installs a handler
 * through Serve or OnCheckin, sends a request, then checks the answer together with log lines,
 * table contents or the handler's call count. Handlers run on the server's workers, so state they
 * share with the test is read after the answer has come, or is atomic or locked. The outage test
 * also swaps the core's database for a second cluster that it can stop.
 */
#include "deviceapi/frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/mutex.h"
#include "core/fleet/issue.h"
#include "core/service/errors.h"
#include "deviceapi/limiter.h"
#include "deviceapi/server.h"
#include "deviceapi/test_fixture.h"
#include "protocol/answers.h"
#include "protocol/envelope.h"
#include "protocol/records.h"
#include "signer/rpc/client.h"
#include "store/pool.h"
#include "store/store.h"

namespace korvel::deviceapi {
namespace {

using std::chrono::milliseconds;
using testing::DeviceAPIFixture;
using testing::Err;
using testing::LogCapture;
using testing::Machine;

// Gives times counted from a fixed base, 1,000,000 s after Time{}, so At(0) differs from a default
// Time and the table tests never depend on the real clock.
Time At(int64_t s) { return Time{} + std::chrono::seconds(1'000'000 + s); }

// ---- in-memory tables ----

TEST(FrameLimiter, BlocksAfterTenFailuresWithinTenMinutes) {
  // One run of the limiter: a failure of one address is recorded at each time in fails, in order,
  // then blocked is asked once at asked.
  struct Case {
    const char* name;
    std::vector<int64_t> fails;  // seconds
    int64_t asked;
    bool blocked;
  };
  // The oldest failure is at 0. Asked at 599 it is 599 s old and still counts, so all ten do;
  // asked at 600 it has reached the limit and drops out, which leaves nine.
  std::vector<int64_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // In the last row the tenth failure comes at 604, when the first is already 604 s old. Asked at
  // 605 only the nine from 100 on count, so ten never fall within one window.
  std::vector<Case> cases = {
      {"nine failures", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 10, false},
      {"ten failures", ten, 10, true},
      {"ten, the oldest just under ten minutes old", ten, 599, true},
      {"ten, the oldest exactly ten minutes old", ten, 600, false},
      {"ten spread over more than ten minutes",
       {0, 100, 200, 300, 400, 500, 601, 602, 603, 604},
       605,
       false},
  };
  for (const Case& tc : cases) {
    limiter l;
    for (int64_t t : tc.fails) l.fail("192.0.2.1", At(t));
    EXPECT_EQ(l.blocked("192.0.2.1", At(tc.asked)), tc.blocked) << tc.name;
    // An address without failures stays free while its neighbour is blocked: the count is kept per
    // address.
    EXPECT_FALSE(l.blocked("192.0.2.2", At(tc.asked))) << tc.name << ": another address";
  }
  // The expired failures are gone: a new one after a free window doesn't block.
  limiter l;
  // The newest of these is at 9, so at 700 it is 691 s old and the whole set has expired.
  for (int64_t t : ten) l.fail("a", At(t));
  EXPECT_FALSE(l.blocked("a", At(700)));
  l.fail("a", At(701));
  EXPECT_FALSE(l.blocked("a", At(702)));
  // The table itself is read here, under its mutex. A size of 1 shows that the expired entries
  // were removed; if they were merely left out of the count, eleven would remain.
  MutexLock lock(l.mu);
  EXPECT_EQ(l.fails["a"].size(), 1u);
}

// The window is half open: a hit counts while its age is below the window. At 59 the hits at 0 and
// 30 are 59 s and 29 s old and both count; at 60 the first is exactly 60 s old and goes; at 90 the
// second does. The times asked for one key must not go backwards, because count removes what it
// finds too old.
TEST(FrameWindows, CountsHitsYoungerThanTheWindow) {
  windows w;
  EXPECT_EQ(w.count("k", At(0), std::chrono::seconds(60)), 0u);
  w.add("k", At(0));
  w.add("k", At(30));
  w.add("other", At(30));
  EXPECT_EQ(w.count("k", At(59), std::chrono::seconds(60)), 2u);
  EXPECT_EQ(w.count("k", At(60), std::chrono::seconds(60)), 1u);  // not younger: dropped
  EXPECT_EQ(w.count("k", At(90), std::chrono::seconds(60)), 0u);
  {
    // hits is looked at under its mutex, and the block lets go of it before w is used again.
    MutexLock lock(w.mu);
    EXPECT_FALSE(w.hits.contains("k"));  // a key with nothing left is removed
  }
  // This key's hit at 30 is still there although "k" was asked at 90, when that hit too would have
  // been 60 s old: count prunes just the key it is asked about.
  EXPECT_EQ(w.count("other", At(31), std::chrono::seconds(60)), 1u);
}

// ---- the read retry ----

// The schedule itself: 250 ms, 500 ms, then 1 s for every later wait.
TEST(FrameRetry, WaitsDoubleUpToOneSecond) {
  const std::chrono::milliseconds want[] = {std::chrono::milliseconds(250),
                                            std::chrono::milliseconds(500), std::chrono::seconds(1),
                                            std::chrono::seconds(1), std::chrono::seconds(1)};
  // Wait numbers the waits from 1, hence want[n - 1]. The third, 250 ms doubled twice, lands
  // exactly on the cap of 1 s; the fourth would be 2 s without it.
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(kReadBackoff.Wait(n), want[n - 1]) << "wait " << n;
}

// Waits of a retry run on threads of the test's own, joined at the end.
class TestWaits {
 public:
  // Joins the wait threads. They are swapped out under the lock and joined without it, because a
  // running continuation may call later() again, which takes mu_, and a join holding mu_ would
  // then never end. The swap happens once, so the retry must have given its answer before this
  // runs; a wait added afterwards would not be joined.
  ~TestWaits() {
    std::vector<std::thread> ts;
    {
      MutexLock lock(mu_);
      ts.swap(threads_);
    }
    for (std::thread& t : ts) t.join();
  }
  // Gives a scheduler with one thread for each wait. The returned function refers to this object,
  // which must outlive it. A wait can't be cut short: the thread sleeps for its full length even
  // when the retry has already answered, and fn runs without mu_ held so that it may schedule the
  // next wait.
  Later later() {
    return [this](Duration wait, std::function<void()> fn) {
      MutexLock lock(mu_);
      threads_.emplace_back([wait, fn = std::move(fn)] {
        std::this_thread::sleep_for(wait);
        fn();
      });
    };
  }

 private:
  Mutex mu_;
  // Added to by the test's thread for the first wait and by the wait threads themselves for later
  // ones, hence the mutex.
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// The retry run to its end under a budget counted from now; *ended, when
// given, is when it gave its answer (the waits still running are joined
// after that).
Status RetryToEnd(const Server& s, const Context& ctx, std::function<Status(const Context&)> read,
                  std::chrono::steady_clock::time_point* ended = nullptr) {
  TestWaits waits;
  std::promise<Status> end;
  // The empty arrival time makes readDeadline count the budget from this call.
  retryRead(ctx, readDeadline(s, {}), std::move(read), waits.later(), [&end, ended](Status st) {
    // The time is stored before set_value, which releases the thread blocked in get(); in the
    // other order the caller could read *ended before it was written.
    if (ended) *ended = std::chrono::steady_clock::now();
    end.set_value(std::move(st));
  });
  return end.get_future().get();
}

// Against the real clock: the tries are never closer than the schedule, and
// the budget ends them (at most the five that fit in 3 s: 0, 0.25, 0.75,
// 1.75, 2.75; a loaded machine may fit fewer).
TEST(FrameRetry, SpacesTriesWhileTheDatabaseIsUnavailable) {
  core::Core c;
  Server s({.Core = c, .DBRetry = std::chrono::seconds(3)});
  std::vector<double> at;
  auto start = std::chrono::steady_clock::now();
  Status st = RetryToEnd(s, Context::Background(), [&](const Context&) -> Status {
    // Tries run one after another, on different threads: each is started by the wait that the one
    // before it scheduled, so the vector needs no lock.
    at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return Fail(Error::Wrap(store::kErrDBTimeout, "down"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), store::kErrDBTimeout));
  ASSERT_GE(at.size(), 2u);
  // After the try at 2.75 s the next wait of 1 s would end at 3.75 s, past the 3 s budget, so no
  // sixth try can start.
  ASSERT_LE(at.size(), 5u);
  for (size_t i = 1; i < at.size(); ++i) {
    // Try i (from 0) follows wait number i: the gap between at[0] and at[1] is Wait(1), 250 ms.
    // Just the lower bound is checked, less 5 ms of tolerance, since a slow machine can stretch a
    // gap but must not shrink it.
    double wantGap = std::chrono::duration<double>(kReadBackoff.Wait(static_cast<int>(i))).count();
    EXPECT_GE(at[i] - at[i - 1], wantGap - 0.005) << "try " << i;
  }
}

// A wait is handed to the scheduler and the call returns: no thread waits
// it out, and the scheduled continuation runs the next try, which hands
// over the next wait of the schedule. The waits are counted, not slept.
TEST(FrameRetry, AWaitHoldsNoThread) {
  core::Core c;
  // DBRetry is left at zero, which stands for 8 s, so both waits looked at below fit in the
  // budget.
  Server s({.Core = c});
  std::vector<Duration> waits;
  std::vector<std::function<void()>> queued;
  // A scheduler that runs nothing: it notes the length of the wait and keeps the continuation for
  // the test to call by hand.
  Later later = [&](Duration d, std::function<void()> fn) {
    waits.push_back(d);
    queued.push_back(std::move(fn));
  };
  int tries = 0;
  std::optional<Status> end;
  retryRead(
      Context::Background(), readDeadline(s, {}),
      [&](const Context&) -> Status {
        ++tries;
        return Fail(Error::Wrap(store::kErrDBTimeout, "down"));
      },
      later, [&](Status st) { end = std::move(st); });
  // With the continuation still queued, retryRead has returned after a single try and done hasn't
  // been called.
  EXPECT_EQ(tries, 1);
  EXPECT_FALSE(end) << "the call waited for its retry";
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], milliseconds(250));
  // Run the next try as the timer would; each schedules the next wait.
  std::function<void()> next = std::move(queued.back());
  queued.clear();
  next();
  EXPECT_EQ(tries, 2);
  EXPECT_FALSE(end);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[1], milliseconds(500));
}

// The budget counts from the request's arrival: a request that arrived
// longer ago than the budget allows for a wait gets its one try, and its
// error at once; one that has just arrived gets a wait. Whenever it
// arrived, that try has a time of its own to read in.
TEST(FrameRetry, TheBudgetCountsFromTheArrival) {
  core::Core c;
  Server s({.Core = c});  // 8 s
  // How long ago the request arrived, and how many waits must be handed to the scheduler. The
  // deadline is arrival plus 8 s: arrived 7.9 s ago leaves 100 ms, less than the first wait of 250
  // ms, so no wait is scheduled; arrived 20 s ago puts the deadline 12 s in the past.
  struct Case {
    const char* name;
    Duration ago;
    size_t waits;
  } cases[] = {
      {"just arrived", Duration::zero(), 1},
      {"arrived 7.9 s ago", milliseconds(7900), 0},
      {"arrived 20 s ago", std::chrono::seconds(20), 0},
  };
  for (const Case& c : cases) {
    std::vector<Duration> waits;
    int tries = 0;
    std::optional<Status> end;
    // Taken before the call, so the first try's end, at least kFirstReadTime after a later "now",
    // can't fall below the bound checked against it, however slowly the test runs.
    const Context::TimePoint called = Context::Clock::now();
    std::optional<Context::TimePoint> firstEnds;
    retryRead(
        Context::Background(), readDeadline(s, called - c.ago),
        [&](const Context& rctx) -> Status {
          // Each try gets a context of its own; just the first one's deadline is of interest here.
          if (++tries == 1) firstEnds = rctx.Deadline();
          return Fail(Error::Wrap(store::kErrDBTimeout, "down"));
        },
        [&](Duration d, std::function<void()>) { waits.push_back(d); },
        [&](Status st) { end = std::move(st); });
    EXPECT_EQ(tries, 1) << c.name;
    ASSERT_TRUE(firstEnds) << c.name;
    // For the two late rows the read budget is nearly or wholly spent, so the floor of 2 s decides
    // the context's end. It lengthens the try alone: whether a wait fits is still judged by the
    // budget's deadline.
    EXPECT_GE(std::chrono::duration<double>(*firstEnds - called).count(),
              std::chrono::duration<double>(kFirstReadTime).count())
        << c.name << ": seconds the first try had";
    EXPECT_EQ(waits.size(), c.waits) << c.name;
    // The scheduler above drops its continuation, so a row with a wait never gets an answer, while
    // a row without one must have been answered before retryRead returned.
    EXPECT_EQ(end.has_value(), c.waits == 0) << c.name;
    if (end) {
      // The last error comes through still recognisable as an outage, which is what lets a caller
      // answer "unavailable" rather than a general failure.
      EXPECT_TRUE(store::Unavailable(end->error())) << c.name;
    }
  }
}

TEST(FrameRetry, StopsAtOnce) {
  core::Core c;
  Server s({.Core = c, .DBRetry = std::chrono::seconds(3)});
  const Error other = NewError("no such thing");
  struct Case {
    const char* name;
    std::function<Status(const Context&)> read;
    bool ok;
    int tries;
  };
  // Shared by the reads in the table, which refer to it, and set back to zero before each use.
  int tries = 0;
  std::vector<Case> cases = {
      {"success",
       [&](const Context&) -> Status {
         ++tries;
         return Ok();
       },
       true, 1},
      {"an error that isn't an outage",
       [&](const Context&) -> Status {
         ++tries;
         return Fail(other);
       },
       false, 1},
  };
  for (const Case& tc : cases) {
    tries = 0;
    Status st = RetryToEnd(s, Context::Background(), tc.read);
    EXPECT_EQ(bool(st), tc.ok) << tc.name;
    EXPECT_EQ(tries, tc.tries) << tc.name;
  }

  // The caller's context ends during the wait: the last error at once.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancels after 100 ms, in the middle of the first wait of 250 ms.
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  tries = 0;
  auto start = std::chrono::steady_clock::now();
  // The answer's own time is needed because RetryToEnd returns only after joining its wait
  // threads, and the one sleeping through the 250 ms isn't woken by the cancel.
  std::chrono::steady_clock::time_point ended;
  Status st = RetryToEnd(
      s, ctx,
      [&](const Context&) -> Status {
        ++tries;
        return Fail(Error::Wrap(store::kErrDBTimeout, "down"));
      },
      &ended);
  stopper.join();
  EXPECT_FALSE(st);
  EXPECT_EQ(tries, 1);
  // The limit lies between the cancel at 100 ms and the end of the wait at 250 ms, so an answer
  // that had waited for the timer would fail it.
  EXPECT_LT(ended - start, milliseconds(200));
}

TEST(FrameRetry, AReadCutOffByTheBudgetIsATimeout) {
  core::Core c;
  // The budget is shorter than kFirstReadTime, so the single try runs until the 2 s floor ends its
  // context, not until 300 ms.
  Server s({.Core = c, .DBRetry = milliseconds(300)});
  int tries = 0;
  Status st = RetryToEnd(s, Context::Background(), [&](const Context& rctx) -> Status {
    ++tries;
    while (!rctx.Done()) std::this_thread::sleep_for(milliseconds(5));
    // The read reports its context's own error, as a cut-off query would; the retry has to turn it
    // into the database timeout, or callers would not see an outage.
    return rctx.Err();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), store::kErrDBTimeout)) << st.error().text();
  EXPECT_TRUE(store::Unavailable(st.error()));
  // When the try ends after about 2 s the 300 ms budget is long gone, so no wait fits and none
  // follows.
  EXPECT_EQ(tries, 1);
}

// ---- the pipeline over loopback ----

// The answer record inside a sealed answer, read without the machine's checks.
protocol::Resp Opened(const net::Response& w) {
  // Returned with its fields unset when a step below fails. The failure is recorded by EXPECT,
  // since ASSERT can't be used in a function that returns a value, so a caller comparing with an
  // empty field may go on but the test still fails.
  protocol::Resp r;
  auto env = protocol::ParseEnvelope(w.body, 1 << 20);
  EXPECT_TRUE(env) << w.status << " " << w.body;
  if (!env) return r;
  EXPECT_EQ(env->p, "ctl-resp");
  auto body = env->Body();
  EXPECT_TRUE(body);
  if (!body) return r;
  Status st = json::Unmarshal(AsText(*body), &r);
  EXPECT_TRUE(st) << Err(st);
  return r;
}

// A second cluster, stopped mid-test, for the key read's outage.
class SecondCluster {
 public:
  static std::string Script() { return store::testing::PgScratchScript(); }
  // Starts the cluster in a directory named after serial and opens a store on it.
  void SetUp(const Context& ctx, int serial) {
    // The process id and the serial keep clusters of parallel runs and of successive tests apart.
    dir = std::filesystem::temp_directory_path() / fmt::format("dx-outage-{}-{}", getpid(), serial);
    // The script's output goes to a file beside dir, not in it, so TearDown has to remove it
    // separately.
    std::string out = dir.string() + ".url";
    int rc = std::system(
        fmt::format("{} start {} 54499 > {} 2>&1", Script(), dir.string(), out).c_str());
    // Error output is sent to the same file, so a failed start shows its reason in the message
    // below.
    const std::string printed = ReadFile(out).value_or("");
    ASSERT_EQ(rc, 0) << "pg-scratch start failed: " << printed;
    // The URL is the first line of the output; without a newline the whole text is taken.
    std::string url = printed.substr(0, printed.find('\n'));
    auto s = store::Store::Open(ctx, url);
    ASSERT_TRUE(s) << Err(s);
    // Shared ownership, because the test also puts this store into core.DB.
    db = std::make_shared<store::Store>(std::move(*s));
  }
  void TearDown() {
    // The cluster is stopped before its directory is removed. A test may have stopped it already,
    // which Stop allows for; db is null when SetUp ended early, and the error_code overloads keep
    // a missing file from throwing.
    Stop();
    if (db) db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove(dir.string() + ".url", ec);
  }
  void Stop() {
    // Does nothing when the cluster was never set up or was stopped before. The flag is set ahead
    // of the command, so a stop that fails is reported once and not tried again.
    if (stopped || dir.empty()) return;
    stopped = true;
    EXPECT_EQ(
        std::system(fmt::format("{} stop {} > /dev/null 2>&1", Script(), dir.string()).c_str()), 0);
  }

  std::filesystem::path dir;
  std::shared_ptr<store::Store> db;
  bool stopped = false;
};

// kOutage: with the second cluster.
template <bool kOutage>
class FrameFixture : public DeviceAPIFixture {
 protected:
  void SetUp() override {
    DeviceAPIFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it must be
    // checked here before a cluster is started on top of a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    if constexpr (kOutage) outage.SetUp(ctx, Serial());
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp.
    if constexpr (kOutage) outage.TearDown();
    DeviceAPIFixture::TearDown();
  }
  // The machine's key is registered; its requests are signed bodies of op.
  Machine Known() {
    // Seeds the key and no more: enough for the pipeline to verify a request, for tests whose
    // handler needs no device row.
    Machine m = NewMachine();
    SeedKey(m);
    return m;
  }
  // A check-in request of the machine, as its body text.
  static std::string CheckinBody(Machine& m, std::string_view op = "checkin") {
    // op is written into the body independently of the path it is posted to, which lets a test
    // make the two disagree. The cast fills the common part alone; the check-in's own fields keep
    // their defaults.
    protocol::CheckinReq req;
    static_cast<protocol::ReqCommon&>(req) = m.Common(op);
    return json::Marshal(req);
  }
  // Installs a check-in handler; it counts its calls.
  void OnCheckin(opFunc f) {
    // f is copied into the installed handler, so it may outlive the caller's lambda, but whatever
    // that lambda captured by reference must live as long as requests can arrive.
    Serve([this, f = std::move(f)](ServerDeps& d) {
      d.Ops["checkin"] = {.run = [this, f](Server& s, const Context& c, const protocol::Verified& v,
                                           const net::Request& r) {
        // Counted before f runs, so calls tells how many requests got through the pipeline to the
        // handler, whatever it then answered.
        ++calls;
        return f(s, c, v, r);
      }};
    });
  }
  // Atomic because server workers add to it while the test's thread reads it. It is not reset when
  // another handler is installed.
  std::atomic<int> calls{0};
  SecondCluster outage;
};

using FrameTest = FrameFixture<false>;

TEST_F(FrameTest, UnauthenticatedAnswers) {
  Machine m = Known();
  Machine stranger = NewMachine();  // key never registered
  std::string good = CheckinBody(m);
  protocol::EnrollReq enrol;
  static_cast<protocol::ReqCommon&>(enrol) = m.Common("enroll");
  // m's envelope carrying the stranger's signature of the same body.
  auto forged = protocol::ParseEnvelope(Sealed(m, good, false), 1 << 20);
  auto theirs = protocol::ParseEnvelope(Sealed(stranger, good, false), 1 << 20);
  // Guards the two dereferences on the next line.
  ASSERT_TRUE(forged && theirs);
  forged->s = theirs->s;
  // m's request for op under a key id not of its form (upper case): no key
  // row holds one, so it is refused before any handler parses it.
  auto misnamed = [&](std::string_view op) {
    auto env = protocol::ParseEnvelope(Sealed(m, CheckinBody(m, op), false), 1 << 20);
    EXPECT_TRUE(env) << op;
    if (!env) return std::string();
    env->kid = "k" + std::string(26, 'A');
    return env->Marshal();
  };
  struct Case {
    const char* name;
    std::string path;
    std::string body;
  };
  // The last argument of Sealed says whether the envelope carries pub, which enroll needs and the
  // other operations refuse. The strict JSON row cuts the closing brace off a good body and adds a
  // second "op" member with the same value: a lenient parser would accept it, so the refusal must
  // come from the duplicate.
  std::vector<Case> cases = {
      {"not an envelope", "/v1/checkin", "{\"x\":1}"},
      {"not JSON", "/v1/checkin", "nope"},
      {"a purpose other than dev-req", "/v1/checkin",
       protocol::Seal(*m.key, "doc", good, false)->Marshal()},
      {"an unknown key", "/v1/checkin", Sealed(stranger, CheckinBody(stranger), false)},
      {"a signature that doesn't verify", "/v1/checkin", forged->Marshal()},
      {"pub on an operation that looks its key up", "/v1/checkin", Sealed(m, good, true)},
      {"no pub on enroll", "/v1/enroll", Sealed(m, json::Marshal(enrol), false)},
      {"a body that isn't strict JSON", "/v1/checkin",
       Sealed(m, good.substr(0, good.size() - 1) + ",\"op\":\"checkin\"}", false)},
      {"a check-in's key id not of its form", "/v1/checkin", misnamed("checkin")},
      {"a hand-off claim's key id not of its form", "/v1/handoff-claim", misnamed("handoff-claim")},
      {"a leave's key id not of its form", "/v1/leave", misnamed("leave")},
      {"a watch's key id not of its form", "/v1/watch", misnamed("watch")},
  };
  LogCapture logs;
  for (const Case& tc : cases) {
    net::Response w = Post(tc.path, tc.body);
    // The status and body are the same for each row, so the answer doesn't tell the sender which
    // of the checks refused the request.
    EXPECT_EQ(w.status, 401) << tc.name;
    EXPECT_EQ(w.body, "{\"error\":\"unauthenticated\"}") << tc.name;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json") << tc.name;
  }
  EXPECT_TRUE(logs.With("deviceapi").empty()) << "an unknown key writes no log line";
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(FrameTest, BodyLimit) {
  Machine m = Known();
  OnCheckin([](Server&, const Context&, const protocol::Verified&, const net::Request&) {
    return OpAnswer{.answer = {.status = "active"}, .err = Ok()};
  });
  // Leading blanks pad the envelope to the size wanted.
  auto padded = [&](size_t size) {
    // Blanks before a JSON value are legal, so the padding changes the length and nothing else. A
    // fresh request is sealed on each call, which keeps the second post from being refused as a
    // replay.
    std::string env = Sealed(m, CheckinBody(m), false);
    // Were the envelope longer than size, the unsigned subtraction below would wrap to a huge
    // count.
    EXPECT_LT(env.size(), size);
    return std::string(size - env.size(), ' ') + env;
  };
  net::Response at = Post("/v1/checkin", padded(kMaxBody));
  EXPECT_EQ(at.status, 200) << at.body;
  EXPECT_EQ(Opened(at).status, "active");
  // One byte more than the limit is answered like any unauthenticated request, and the count below
  // shows that it never reached the handler.
  net::Response over = Post("/v1/checkin", padded(kMaxBody + 1));
  EXPECT_EQ(over.status, 401);
  EXPECT_EQ(over.body, "{\"error\":\"unauthenticated\"}");
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(FrameTest, RoutesOutsideTheOperations) {
  struct Case {
    const char* name;
    std::string method, path;
    int status;
  };
  // A known operation with the wrong method is 405, while an unknown name is 404. The fixture's
  // server sets neither Fed nor DNS, so their prefixes are 404 as well.
  std::vector<Case> cases = {
      {"another method on an operation path", "GET", "/v1/checkin", 405},
      {"an unknown operation", "POST", "/v1/reboot", 404},
      {"federation unmounted", "POST", "/v1/fed/x", 404},
      {"DNS unmounted", "POST", "/v1/dns/x", 404},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(Post(tc.path, "{}", tc.method).status, tc.status) << tc.name;

  // Mounted when set: every method and path below their prefixes.
  Server mounted(
      {.Core = core,
       .Fed =
           [](const net::Request& r) {
             return net::MakeResponse(200, "text/plain", "fed " + r.method + " " + r.path);
           },
       .DNS =
           [](const net::Request& r) {
             return net::MakeResponse(200, "text/plain", "dns " + r.method + " " + r.path);
           }});
  net::HttpServer other(DeviceServerOptions(), Handler(mounted));
  // Port 0 lets the system choose a free one, which ListenTcp returns.
  auto port = other.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port) << Err(port);
  net::HttpClient client({.base_url = fmt::format("http://127.0.0.1:{}", *port)});
  // GET and PUT both arrive, so the POST rule of the operations doesn't apply below these
  // prefixes, and the handler sees the full path with its prefix.
  for (auto [method, path, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/v1/fed/a/b", "fed GET /v1/fed/a/b"},
           {"PUT", "/v1/dns/zone", "dns PUT /v1/dns/zone"}}) {
    auto got = client.Do(ctx, {.method = method, .path = path});
    ASSERT_TRUE(got) << Err(got);
    EXPECT_EQ(got->body, want);
  }
  other.Close();
}

TEST_F(FrameTest, AnOperationMayAnswerLater) {
  Machine m = Known();
  std::vector<std::thread> later;
  Serve([&](ServerDeps& d) {
    // With runAsync set and run left empty, the frame must wait for done and not for the handler's
    // return.
    d.Ops["watch"] = {
        .run = {},
        .runAsync = [&](Server&, const Context&, const protocol::Verified& v, const net::Request&,
                        const net::Responder&, AnswerFn done) {
          // Copied, because the thread goes on after this handler returns and must not depend on
          // the reference v.
          std::string kid = v.Env.kid;
          later.emplace_back([done, kid] {
            std::this_thread::sleep_for(milliseconds(50));
            done({.answer = {.status = "revoked"}, .err = Fail(core::Refusef("late {}", kid))});
          });
        }};
  });
  protocol::WatchReq req;
  static_cast<protocol::ReqCommon&>(req) = m.Common("watch");
  auto out = m.Do(ctx, "watch", req);
  // Joined before the first ASSERT: an early return would destroy a thread that is still joinable,
  // which ends the process.
  for (std::thread& t : later) t.join();
  ASSERT_TRUE(out.result) << Err(out.status);
  // done gave both an answer and an error: the error fills error and reason, and the status set
  // beside it is kept.
  EXPECT_EQ(out.result->error, "policy_denied");
  EXPECT_EQ(out.result->reason, "refused by policy: late " + m.Kid());
  EXPECT_EQ(out.result->status, "revoked");
}

TEST_F(FrameTest, ProtocolRefusalsAreSealed) {
  Machine m = Known();
  protocol::CheckinReq crit;
  static_cast<protocol::ReqCommon&>(crit) = m.Common("checkin");
  crit.crit = {"x-future"};
  struct Case {
    const char* name;
    std::string body;
    std::string code, reason;
  };
  // Both requests carry a valid signature, so the refusal comes back sealed with HTTP 200 rather
  // than as the plain 401. The first body says "watch" but is posted to the check-in path.
  std::vector<Case> cases = {
      {"the body names another operation", Sealed(m, CheckinBody(m, "watch"), false),
       "policy_denied", "op \"watch\" at /v1/checkin"},
      {"a critical field", Sealed(m, json::Marshal(crit), false), "unsupported",
       "crit field x-future"},
  };
  for (const Case& tc : cases) {
    net::Response w = Post("/v1/checkin", tc.body);
    ASSERT_EQ(w.status, 200) << tc.name << ": " << w.body;
    protocol::Resp r = Opened(w);
    EXPECT_EQ(r.error, tc.code) << tc.name;
    EXPECT_EQ(r.reason, tc.reason) << tc.name;
    EXPECT_EQ(r.pv, 1) << tc.name;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(FrameTest, HandlerAnswersAndErrors) {
  Machine m = Known();
  protocol::ProtoError own{{"not_found", "unknown device"}, {}};
  // Differs from the 10 s that the frame gives for a busy org or an outage, so the table can tell
  // the handler's own value from the frame's.
  own.Resp.retry_after_s = 7;
  // An issue the signer didn't answer, as the signer client fails it: here
  // nothing listens on its socket.
  const std::string none = (std::filesystem::temp_directory_path() /
                            ("korvel-none-" + std::to_string(::getpid()) + ".sock"))
                               .string();
  // A real call on a socket path nobody listens on, so the table uses the very error the client
  // produces and not an imitation of it.
  Status unanswered = signer::UnixClient(none).Call(ctx, "IssueCert", signer::IssueCertReq{});
  ASSERT_FALSE(unanswered);
  const std::string refused =
      "signer IssueCert: issuance refused: not_approved: no approval for this device";
  // What the handler returns, the sealed answer expected for it, and the text expected in the log;
  // a null logged means that no line may be written.
  struct Case {
    const char* name;
    OpAnswer got;
    std::string code, reason, status;
    int64_t retry_after_s;
    const char* logged;  // part of a "deviceapi: checkin: " line, or null
  };
  // Outages and unknown errors are logged in full while the device gets a short reason: "boom"
  // goes to the log and the answer says "internal". Refusals, a missing org and a busy org are
  // ordinary outcomes and log nothing. Busy and unavailable become rate_limited with a retry after
  // 10 s.
  std::vector<Case> cases = {
      {"a protocol error is answered as it is",
       {{}, Fail(own.AsError())},
       "not_found",
       "unknown device",
       "",
       7,
       nullptr},
      {"a policy refusal gives its whole text",
       {{}, Fail(core::Refusef("the device is {}", "parked"))},
       "policy_denied",
       "refused by policy: the device is parked",
       "",
       0,
       nullptr},
      {"no such org",
       {{}, Fail(Error::Prefix("reading", store::kErrNoSuchOrg))},
       "not_found",
       "unknown device",
       "",
       0,
       nullptr},
      {"the org is busy",
       {{}, Fail(Error::Prefix("audit", core::kErrBusy))},
       "rate_limited",
       core::kErrBusy.text(),
       "",
       10,
       nullptr},
      {"the database is unavailable",
       {{}, Fail(Error::Wrap(store::kErrDBTimeout, "gone"))},
       "rate_limited",
       "database unavailable",
       "",
       10,
       "store: the database did not answer"},
      {"anything else", {{}, Fail("boom")}, "policy_denied", "internal", "", 0, "boom"},
      // An issue's failure at a check-in, as the delivery answers it: the
      // device's status beside IssueFailure's error.
      {"the signer didn't answer the issue",
       {{.status = "active"}, Fail(core::IssueFailure(unanswered.error()))},
       "rate_limited",
       "signer unavailable",
       "active",
       10,
       "signer IssueCert: Post \"http://signer/v1/signer/IssueCert\": "},
      {"the signer's database went during the issue",
       {{.status = "active"},
        Fail(core::IssueFailure(
            signer::remoteError("signer IssueCert: store: the database did not answer in time",
                                store::kErrDBUnavailable)))},
       "rate_limited",
       "database unavailable",
       "active",
       10,
       "signer IssueCert: store: the database did not answer in time"},
      {"the signer refused the issue",
       {{.status = "active"}, Fail(core::IssueFailure(Error::New(refused)))},
       "policy_denied",
       "issue: " + refused,
       "active",
       0,
       nullptr},
      {"the signer's answer didn't decode",
       {{.status = "active"}, Fail(core::IssueFailure(Error::New("unexpected end of JSON input")))},
       "policy_denied",
       "issue: unexpected end of JSON input",
       "active",
       0,
       nullptr},
      {"a status set with an error stays",
       {{.status = "revoked"}, Fail(core::Refusef("no"))},
       "policy_denied",
       "refused by policy: no",
       "revoked",
       0,
       nullptr},
  };
  for (const Case& tc : cases) {
    OnCheckin([&](Server&, const Context&, const protocol::Verified&, const net::Request&) {
      return OpAnswer{.answer = tc.got.answer, .err = tc.got.err};
    });
    // A new capture for each row, so the count below sees the lines of this request alone.
    LogCapture logs;
    protocol::client::ClientOutcome out = m.Do(ctx, "checkin", m.Common("checkin"));
    ASSERT_TRUE(out.result) << tc.name << ": " << Err(out.status);
    EXPECT_EQ(out.result->error, tc.code) << tc.name;
    EXPECT_EQ(out.result->reason, tc.reason) << tc.name;
    EXPECT_EQ(out.result->status, tc.status) << tc.name;
    EXPECT_EQ(out.result->retry_after_s, tc.retry_after_s) << tc.name;
    // A failed check-in carries no trust document, unlike a failed enrolment.
    EXPECT_TRUE(out.result->docs.empty()) << tc.name;
    std::vector<std::string> lines = logs.With("deviceapi: checkin: ");
    if (tc.logged) {
      ASSERT_EQ(lines.size(), 1u) << tc.name;
      EXPECT_NE(lines[0].find(tc.logged), std::string::npos) << tc.name << ": " << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << tc.name;
    }
  }

  // Success: the handler's members with pv, req and ts of the frame.
  OnCheckin([](Server&, const Context& c, const protocol::Verified& v, const net::Request&) {
    return OpAnswer{.answer = {.status = "active", .dev = v.Env.kid, .gen = 4}, .err = Ok()};
  });
  protocol::client::ClientOutcome out = m.Do(ctx, "checkin", m.Common("checkin"));
  ASSERT_TRUE(out.result) << Err(out.status);
  EXPECT_TRUE(out.status) << Err(out.status);
  // The handler above set just status, dev and gen, so pv, req and ts can only have come from the
  // frame.
  EXPECT_EQ(out.result->pv, 1);
  EXPECT_FALSE(out.result->req.empty());
  // ts is in milliseconds since the epoch; a minute either way allows for a slow run.
  EXPECT_NEAR(double(out.result->ts),
              double(std::chrono::duration_cast<milliseconds>(Clock().time_since_epoch()).count()),
              60'000.0);
  EXPECT_EQ(out.result->status, "active");
  EXPECT_EQ(out.result->dev, m.Kid());
  EXPECT_EQ(out.result->gen, 4);
}

TEST_F(FrameTest, HandlersGetTheDeviceProof) {
  Machine m = Known();
  std::string seen;
  OnCheckin([&](Server&, const Context& c, const protocol::Verified&, const net::Request& r) {
    // The handler sees the request body as it was received, the sealed envelope byte for byte and
    // not the opened record inside it, so it can keep or pass on what the device signed.
    seen = r.body;
    return OpAnswer{.answer = {}, .err = Ok()};
  });
  std::string body = Sealed(m, CheckinBody(m), false);
  EXPECT_EQ(Post("/v1/checkin", body).status, 200);
  EXPECT_EQ(seen, body);
}

TEST_F(FrameTest, FailedEnrolmentCarriesTheTrustDocument) {
  OrgID bare = SeedOrg();  // an org row without a trust document
  Serve([](ServerDeps& d) {
    // Refuses every enrolment, so the two rows differ only in whether the org has a trust document
    // to add.
    d.Ops["enroll"] = {
        .run = [](Server&, const Context&, const protocol::Verified&, const net::Request&) {
          return OpAnswer{.answer = {}, .err = Fail(core::Refusef("no"))};
        }};
  });
  struct Case {
    const char* name;
    std::string org;
    bool docs;
  };
  for (const Case& tc : std::vector<Case>{{"an org with a trust document", org, true},
                                          {"an org without one", bare.Text(), false}}) {
    Machine m = NewMachine();
    protocol::EnrollReq req;
    static_cast<protocol::ReqCommon&>(req) = m.Common("enroll");
    req.org = tc.org;
    // Sealed with pub, since this machine's key is registered nowhere and enroll takes it from the
    // envelope.
    net::Response w = Post("/v1/enroll", Sealed(m, json::Marshal(req), true));
    ASSERT_EQ(w.status, 200) << tc.name << ": " << w.body;
    protocol::Resp r = Opened(w);
    EXPECT_EQ(r.error, "policy_denied") << tc.name;
    if (tc.docs) {
      ASSERT_EQ(r.docs.size(), 1u) << tc.name;
      // The document must be the stored envelope's exact text: re-encoding it could change the
      // bytes its signature covers.
      EXPECT_EQ(r.docs[0].text, AsText(TrustEnvelope(org))) << tc.name;
    } else {
      // Without a document the refusal still goes out sealed and unchanged, with docs empty.
      EXPECT_TRUE(r.docs.empty()) << tc.name;
    }
  }
}

TEST_F(FrameTest, FailedRedemptionsBlockTheAddress) {
  int enrols = 0;
  Serve([&](ServerDeps& d) {
    d.Ops["enroll"] = {
        .run = [&](Server&, const Context&, const protocol::Verified&, const net::Request&) {
          ++enrols;
          // This error code is the one that counts as a failed redemption; the second handler
          // below shows that a policy refusal doesn't.
          return OpAnswer{.answer = {}, .err = Fail(protocol::Errf("code_invalid", ""))};
        }};
  });
  Machine m = NewMachine();
  auto enrol = [&] {
    protocol::EnrollReq req;
    static_cast<protocol::ReqCommon&>(req) = m.Common("enroll");
    return Opened(Post("/v1/enroll", Sealed(m, json::Marshal(req), true)));
  };
  // Ten failures fill the limit. The tenth is still answered by the handler; the block starts with
  // the request after it.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(enrol().error, "code_invalid") << i;
  protocol::Resp blocked = enrol();
  EXPECT_EQ(blocked.error, "rate_limited");
  EXPECT_EQ(blocked.reason, "failed redemptions from this address");
  // The whole ten-minute window, in seconds.
  EXPECT_EQ(blocked.retry_after_s, 600);
  // The blocked request was refused ahead of the handler.
  EXPECT_EQ(enrols, 10);
  {
    limiter& fails = server().redemptions();
    // Held for this block only: the enrolment further down goes through the same table and would
    // otherwise wait for this lock for ever.
    MutexLock lock(fails.mu);
    EXPECT_EQ(fails.fails["127.0.0.1"].size(), 10u) << "the refusal isn't counted";
    // Another kind of refusal is no failed redemption.
    fails.fails.clear();
  }
  Serve([](ServerDeps& d) {
    d.Ops["enroll"].run = [](Server&, const Context&, const protocol::Verified&,
                             const net::Request&) {
      return OpAnswer{.answer = {}, .err = Fail(core::Refusef("no"))};
    };
  });
  EXPECT_EQ(enrol().error, "policy_denied");
  limiter& fails = server().redemptions();
  MutexLock lock(fails.mu);
  // contains rather than operator[], which would create the entry it is asked about.
  EXPECT_FALSE(fails.fails.contains("127.0.0.1"));
}

TEST_F(FrameTest, CounterReplaysAreCountedRepeatedNoncesAreNot) {
  Machine m = NewMachine();
  std::string dev = SeedDevice(m);
  OnCheckin([](Server& s, const Context& c, const protocol::Verified& v, const net::Request&) {
    // The counter is accepted inside an org transaction, as a core operation does it, and a
    // refusal comes out as the transaction's status for the frame to map.
    Status st = s.core().DB->InOrg(c, v.Common.org, [&](store::Tx& tx) {
      return acceptCounter(s, c, tx, ParsedKey(v.Env.kid), v.Common.ctr, v.Common.nonce);
    });
    return OpAnswer{.answer = {}, .err = st};
  });
  auto replays = [&] {
    // coalesce turns the sum over no rows, which is NULL, into 0.
    return std::stoll(Value(fmt::format(
        "SELECT coalesce(sum(replays), 0) FROM identity_activity WHERE device_id = '{}'", dev)));
  };
  // Counter 5, then 5 again under a fresh nonce: a counter replay.
  auto at = [&](uint64_t ctr) {
    protocol::CheckinReq req;
    static_cast<protocol::ReqCommon&>(req) = m.Common("checkin");
    // Overrides the counter after Common has filled in the rest, so two calls with the same number
    // still differ in their nonce.
    req.ctr = ctr;
    return Sealed(m, json::Marshal(req), false);
  };
  // Kept so that the identical bytes can be sent again at the end.
  std::string first = at(5);
  EXPECT_EQ(Opened(Post("/v1/checkin", first)).error, "");
  EXPECT_EQ(Hwm(m), 5);
  protocol::Resp again = Opened(Post("/v1/checkin", at(5)));
  EXPECT_EQ(again.error, "replay");
  ASSERT_TRUE(again.hwm);
  // The high-water mark goes back with the refusal, which tells the device the number its next
  // counter has to pass.
  EXPECT_EQ(*again.hwm, 5u);
  EXPECT_EQ(replays(), 1);
  // The very same request again: a repeated nonce, refused before the handler.
  protocol::Resp repeated = Opened(Post("/v1/checkin", first));
  EXPECT_EQ(repeated.error, "replay");
  // Without hwm, because this refusal comes before the counter's row is looked at; for the same
  // reason the replay count stays at 1.
  EXPECT_FALSE(repeated.hwm);
  EXPECT_EQ(replays(), 1);
}

TEST_F(FrameTest, SignerStoppedIsUnavailable) {
  Machine m = Known();
  OnCheckin([](Server&, const Context&, const protocol::Verified&, const net::Request&) {
    return OpAnswer{.answer = {}, .err = Ok()};
  });
  // Stopped after the handler is in place, so the request is verified and handled and fails only
  // when its answer is to be sealed. That is why the 503 below is plain JSON and calls is still 1.
  live_signer.h->Stop();
  net::Response w = Post("/v1/checkin", Sealed(m, CheckinBody(m), false));
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "{\"error\":\"signer unavailable\"}");
  EXPECT_EQ(w.headers.Get("Retry-After"), "10");
  EXPECT_EQ(calls.load(), 1);
}

// Every worker is held by an operation that waits for the test, and more
// requests queue behind them until the read budget has run out for each:
// once the workers free, the queued requests still get their key read and
// the real operation's answer. The database is up throughout, so none of
// them may hear of an outage.
TEST_F(FrameTest, RequestsQueuedPastTheReadBudgetAreStillAnswered) {
  constexpr Duration kBudget = milliseconds(200);
  const int workers = DeviceServerOptions().worker_threads;
  // Holds the workers. entered counts the handlers that have arrived, open lets them go, and both
  // change only under mu, with a notify after each change.
  struct Gate {
    Mutex mu;
    CondVar cv;
    int entered GUARDED_BY(mu) = 0;
    bool open GUARDED_BY(mu) = false;
  } gate;
  Serve([&gate, kBudget](ServerDeps& d) {
    d.DBRetry = kBudget;
    d.WatchHold = milliseconds(100);
    // The holders' operation keeps its worker until the gate opens.
    d.Ops["leave"] = {
        .run = [&gate](Server&, const Context&, const protocol::Verified&, const net::Request&) {
          // Wait gives up mu while it sleeps, so the other workers can get in and be counted. The
          // loop is needed because each arrival also wakes the handlers already waiting.
          MutexLock lock(gate.mu);
          ++gate.entered;
          gate.cv.NotifyAll();
          while (!gate.open) gate.cv.Wait(gate.mu);
          return OpAnswer{.answer = {}, .err = Ok()};
        }};
  });
  auto openGate = [&gate] {
    MutexLock lock(gate.mu);
    gate.open = true;
    gate.cv.NotifyAll();
  };
  LogCapture logs;

  std::vector<Machine> holders;
  // The vector is filled before any request starts, since the tasks below keep references to its
  // elements and a later push_back could move them.
  for (int i = 0; i < workers; ++i) holders.push_back(Known());
  // A future from std::async waits for its task when destroyed. A fatal failure while the gate is
  // shut would therefore hang the test, which is why the gate is opened before each ASSERT that
  // can fail from here on.
  std::vector<std::future<protocol::client::ClientOutcome>> held;
  for (Machine& m : holders)
    held.push_back(std::async(std::launch::async, [this, &m] {
      protocol::LeaveReq req;
      static_cast<protocol::ReqCommon&>(req) = m.Common("leave");
      return m.Do(ctx, "leave", req);
    }));
  {
    MutexLock lock(gate.mu);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (gate.entered < workers && gate.cv.WaitUntil(gate.mu, until)) {
    }
    if (gate.entered < workers) {
      // Done by hand and not through openGate, which would lock mu a second time while it is held
      // here.
      gate.open = true;
      gate.cv.NotifyAll();
    }
    ASSERT_EQ(gate.entered, workers) << "the holders never took every worker";
  }

  // Queued behind them: real check-ins and real watches of enrolled devices.
  struct Queued {
    const char* op;
    int count;
  } const rows[] = {{"checkin", 4}, {"watch", 4}};
  struct Sent {
    const char* op;
    std::future<protocol::client::ClientOutcome> out;
  };
  std::vector<Machine> queued;
  std::vector<std::string> devs;
  for (const Queued& row : rows)
    for (int i = 0; i < row.count; ++i) {
      // All machines and devices are made before the first request goes out, again so that
      // references stay valid. Every worker is held at this point, so this setup can't go through
      // the server.
      queued.push_back(NewMachine());
      devs.push_back(ActiveDevice(queued.back()));
    }
  std::vector<Sent> sent;
  size_t at = 0;
  for (const Queued& row : rows)
    for (int i = 0; i < row.count; ++i, ++at) {
      Machine& m = queued[at];
      const std::string dev = devs[at];
      if (std::string_view(row.op) == "checkin") {
        sent.push_back({row.op, std::async(std::launch::async, [this, &m] {
                          protocol::CheckinReq req;
                          static_cast<protocol::ReqCommon&>(req) = m.Common("checkin");
                          return m.Do(ctx, "checkin", req);
                        })});
      } else {
        sent.push_back({row.op, std::async(std::launch::async, [this, &m, dev] {
                          protocol::WatchReq req;
                          static_cast<protocol::ReqCommon&>(req) = m.Common("watch");
                          req.dev = dev;
                          return m.Do(ctx, "watch", req);
                        })});
      }
    }
  // Every request has been read by the server (held or queued)...
  const int total = workers + static_cast<int>(sent.size());
  // Waits at most 6000 times 10 ms, a minute, for the server to have taken in each request.
  for (int i = 0; i < 6000 && http->Active() < total; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  if (http->Active() < total) openGate();
  ASSERT_EQ(http->Active(), total) << "the queued requests never reached the server";
  // ... so once the budget has passed from here, it has passed from the
  // arrival of each of them while they wait for a worker.
  std::this_thread::sleep_for(kBudget);
  // From here the workers take up requests whose deadline has passed. Their key read succeeds
  // because retryRead gives the first try kFirstReadTime, 2 s, whatever the arrival.
  openGate();

  for (auto& f : held) {
    protocol::client::ClientOutcome out = f.get();
    ASSERT_TRUE(out.result) << Err(out.status);
    EXPECT_EQ(out.result->error, "") << out.result->reason;
  }
  for (Sent& s : sent) {
    protocol::client::ClientOutcome out = s.out.get();
    // Recorded without ending the test, so the remaining requests are still collected and
    // reported.
    if (!out.result) {
      ADD_FAILURE() << s.op << ": " << Err(out.status);
      continue;
    }
    EXPECT_EQ(out.result->error, "") << s.op << ": " << out.result->reason;
    if (std::string_view(s.op) == "checkin") {
      EXPECT_EQ(out.result->status, "active") << s.op;
    } else {
      // Just the presence of changed is checked, true or false: it shows that the real watch
      // operation answered.
      EXPECT_TRUE(out.result->changed.has_value()) << s.op;
    }
  }
  // A key read that had timed out would have left a line here even if the request was answered in
  // the end.
  EXPECT_EQ(logs.With("deviceapi: key read: "), std::vector<std::string>{});
}

// The frame fixture with the second cluster.
using FrameOutageTest = FrameFixture<true>;

TEST_F(FrameOutageTest, KeyReadFailures) {
  Machine m = Known();
  // Kept to be put back after the last post. The machine's key was seeded in this store, before
  // the swap.
  std::shared_ptr<store::Store> kept = core.DB;
  core.DB = outage.db;
  {
    // A read that fails for another reason (the second cluster has no
    // schema): logged, and unauthenticated at once.
    LogCapture logs;
    net::Response w = Post("/v1/checkin", Sealed(m, CheckinBody(m), false));
    // The database answers here, so there is no outage to retry: the failed read is a 401 and not
    // a 503.
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(logs.With("deviceapi: key read: ").size(), 1u);
  }
  outage.Stop();
  // Shortens the budget to 1 s: after the try at 0.75 s the next wait would end at 1.75 s, so the
  // third try is the last.
  Serve([](ServerDeps& d) { d.DBRetry = std::chrono::seconds(1); });
  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  net::Response w = Post("/v1/checkin", Sealed(m, CheckinBody(m), false));
  auto took = std::chrono::steady_clock::now() - start;
  // Restored before the checks, so the rest of the test and the teardown work on the fixture's own
  // database.
  core.DB = kept;
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "{\"error\":\"database unavailable\"}");
  EXPECT_EQ(w.headers.Get("Retry-After"), "10");
  // Tries at 0, 0.25 and 0.75 s within the 1 s budget.
  EXPECT_GE(took, milliseconds(700));
  EXPECT_LT(took, milliseconds(3000));
  // One key lookup, its retries inside it: a failed lookup logs once.
  EXPECT_EQ(logs.With("deviceapi: key read: ").size(), 1u);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace korvel::deviceapi
