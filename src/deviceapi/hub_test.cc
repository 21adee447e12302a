// The notification hub: channels hold one signal, publishing never runs a
// waiter's callback under the hub's lock, notifications on the real
// cluster wake only their org, the reconnect back-off, a failed start, and
// an outage of the hub's connection followed by a wake-up of every org.

#include "deviceapi/hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "deviceapi/test_fixture.h"
#include "store/conn.h"
#include "store/testing/fixture.h"

namespace korvel::deviceapi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// True once the channel holds a signal (taking it), false after `wait`.
bool woken(WakeChan& ch, milliseconds wait = milliseconds(3000)) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (ch.Take()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return ch.Take();
}

TEST(HubChannel, HoldsOneSignalAndRunsAnArmedCallbackOnce) {
  WakeChan ch;
  EXPECT_FALSE(ch.Take());
  EXPECT_FALSE(ch.Offer());  // nothing armed
  EXPECT_FALSE(ch.Offer());  // a second signal is folded into the first
  EXPECT_TRUE(ch.Take());
  EXPECT_FALSE(ch.Take());

  int runs = 0;
  ch.Arm([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  std::function<void()> fn = ch.Offer();
  ASSERT_TRUE(fn);
  fn();
  EXPECT_FALSE(ch.Offer());  // disarmed by the first
  EXPECT_EQ(runs, 1);
  // Armed while a signal is pending: runs at once, the signal still there.
  ch.Arm([&] { ++runs; });
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(ch.Take());
}

TEST(HubChannel, PublishWakesItsOrgAndRunsCallbacksOutsideTheLock) {
  Hub h;
  auto [a1, cancelA1] = h.Subscribe("org_a");
  auto [a2, cancelA2] = h.Subscribe("org_a");
  auto [b, cancelB] = h.Subscribe("org_b");

  h.publish("org_a");
  h.publish("org_none");  // no entry: nothing happens, nothing is made
  EXPECT_TRUE(a1->Take());
  EXPECT_TRUE(a2->Take());
  EXPECT_FALSE(b->Take());
  {
    MutexLock lock(h.mu);
    EXPECT_EQ(h.subs.count("org_none"), 0u);
  }

  // A callback that subscribes and publishes would deadlock under the lock.
  std::shared_ptr<WakeChan> inner;
  a1->Arm([&, &hub = h] {
    inner = hub.Subscribe("org_c").first;
    hub.publish("org_c");
  });
  h.publish("org_a");
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->Take());

  // A removed channel hears nothing; the org's entry stays.
  cancelA2();
  a2->Take();
  h.publish("org_a");
  EXPECT_FALSE(a2->Take());
  {
    MutexLock lock(h.mu);
    EXPECT_EQ(h.subs.count("org_a"), 1u);
  }

  // publishAll reaches every org with an entry, emptied ones included.
  cancelB();
  auto [b2, cancelB2] = h.Subscribe("org_b");
  a1->Take();
  h.publishAll();
  EXPECT_TRUE(a1->Take());
  EXPECT_TRUE(b2->Take());
}

TEST(HubChannel, BackoffDoublesFromAQuarterSecondToFifteen) {
  struct Case {
    int retry;  // 1: the wait before the first reconnect try
    Duration wait;
  };
  const Case cases[] = {
      {1, milliseconds(250)}, {2, milliseconds(500)}, {3, seconds(1)},  {4, seconds(2)},
      {6, seconds(8)},        {7, seconds(15)},       {8, seconds(15)}, {40, seconds(15)},
  };
  for (const Case& c : cases) EXPECT_EQ(kHubBackoff.Wait(c.retry), c.wait) << c.retry;
}

// The first captured line holding `part`, from `part` on, waiting for it
// up to `wait`; empty when none came.
std::string awaitLine(testing::LogCapture& log, std::string_view part, milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  do {
    std::vector<std::string> got = log.With(part);
    if (!got.empty()) return got.front().substr(got.front().find(part));
    std::this_thread::sleep_for(milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return "";
}

class HubTest : public store::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto c = store::Conn::Connect(ctx, db().admin_url);
    ASSERT_TRUE(c) << c.error().text();
    admin = std::move(*c);
  }
  void Notify(std::string_view org) {
    ASSERT_TRUE(admin->Exec(ctx, "SELECT pg_notify('korvel_gen', $1)", store::Args(org)));
  }
  // The backend of the hub's listening connection.
  int32_t HubBackend() {
    int32_t pid = 0;
    for (int i = 0; i < 100 && pid == 0; ++i) {
      auto rows =
          admin->Query(ctx,
                       "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                       "AND query LIKE 'LISTEN %' AND pid <> pg_backend_pid()");
      if (rows && rows->Next()) {
        EXPECT_TRUE(rows->Scan(&pid));
      }
      if (pid == 0) std::this_thread::sleep_for(milliseconds(20));
    }
    return pid;
  }
  void ConnectionLimit(int n) {
    ASSERT_TRUE(admin->ExecSimple(
        ctx, fmt::format("ALTER DATABASE \"{}\" CONNECTION LIMIT {}", db().name, n)));
  }

  Context ctx = Context::Background();
  std::unique_ptr<store::Conn> admin;
};

TEST_F(HubTest, NotificationsWakeOnlyTheirOrg) {
  auto [hctx, stop] = ctx.WithCancel();
  auto h = StartHub(hctx, db().control_url);
  ASSERT_TRUE(h) << h.error().text();
  auto [a, ca] = (*h)->Subscribe("org_a");
  auto [b, cb] = (*h)->Subscribe("org_b");

  Notify("org_a");
  EXPECT_TRUE(woken(*a));
  EXPECT_FALSE(woken(*b, milliseconds(200)));
  // Signals coalesce: a burst that arrives before the waiter looks costs
  // one wake-up. The last one is the marker that all have arrived.
  Notify("org_b");
  Notify("org_b");
  Notify("org_b");
  auto [marker, cm] = (*h)->Subscribe("org_m");
  Notify("org_m");
  ASSERT_TRUE(woken(*marker));
  EXPECT_TRUE(b->Take());
  EXPECT_FALSE(b->Take());

  // The process context ending stops the loop; the hub then goes quietly.
  stop();
  h->reset();
}

TEST_F(HubTest, FailedStartIsTheError) {
  auto h = StartHub(ctx, "postgresql://korvel_control@/korvel?host=/nonexistent&port=1");
  ASSERT_FALSE(h);
  EXPECT_NE(As<store::DriverError>(h.error()), nullptr) << h.error().text();
}

TEST_F(HubTest, ReconnectsWithBackoffAndWakesEveryOrg) {
  testing::LogCapture log;
  auto h = StartHub(ctx, db().control_url);
  ASSERT_TRUE(h) << h.error().text();
  auto [a, ca] = (*h)->Subscribe("org_a");
  auto [b, cb] = (*h)->Subscribe("org_b");

  // The hub's role may not connect for a while: the first tries fail.
  ConnectionLimit(0);
  int32_t pid = HubBackend();
  ASSERT_NE(pid, 0);
  bool ended = false;
  ASSERT_TRUE(
      admin->QueryRow(ctx, "SELECT pg_terminate_backend($1)", store::Args(pid)).Scan(&ended));
  ASSERT_TRUE(ended);
  std::string down = awaitLine(log, "deviceapi: watch hub: ", milliseconds(3000));
  EXPECT_TRUE(down.ends_with("; reconnecting")) << down;
  std::this_thread::sleep_for(milliseconds(1200));  // tries at 0.25 s and 0.75 s fail
  EXPECT_EQ(awaitLine(log, "deviceapi: watch hub back", milliseconds(0)), "");
  EXPECT_FALSE(a->Take());

  ConnectionLimit(-1);
  // The next try (1.75 s after the failure) succeeds.
  std::string back = awaitLine(log, "deviceapi: watch hub back after ", milliseconds(5000));
  EXPECT_EQ(back, "deviceapi: watch hub back after 2s");
  // Every org is woken, and notifications flow on the new connection.
  EXPECT_TRUE(woken(*a));
  EXPECT_TRUE(woken(*b));
  Notify("org_b");
  EXPECT_TRUE(woken(*b));
  EXPECT_FALSE(a->Take());
  h->reset();  // joins the loop
}

}  // namespace
}  // namespace korvel::deviceapi
