// The audit lock (bounded wait, org-busy refusal, restored lock wait), the
// idle limit, idle kills counted by the runners, and the lock watch's
// bounded list of recent timeouts.

#include "store/locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/json.h"
#include "store/record.h"
#include "store/store.h"
#include "store/testing/mini_schema.h"

namespace korvel::store {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::MiniStoreTest;

// The clock is the test's own variable, captured by reference, so moving `now` ages the recorded
// timeouts without sleeping. The first watch checks the cap on the count, the second the cap on
// age.
TEST(LockWatch, RecentTimeoutsAreBoundedByAgeAndCount) {
  Time now = Time(std::chrono::seconds(1'700'000'000));
  LockWatch w;
  w.Now = [&] { return now; };
  // All 1001 timeouts fall within about a second, so age removes none of them. Only the cap of
  // 1000 applies, and it trims the recent list while the total keeps the full 1001.
  for (int i = 0; i < 1001; ++i) {
    w.timedOut("org_a");
    now += milliseconds(1);
  }
  auto [orgs, others] = w.Snapshot(kZeroTime);
  EXPECT_EQ(orgs["org_a"].timeouts, 1001);
  EXPECT_EQ(orgs["org_a"].timeouts_recent, 1000);
  EXPECT_EQ(others, 0);

  LockWatch h;
  Time t0 = Time(std::chrono::seconds(1'700'000'000));
  now = t0;
  h.Now = [&] { return now; };
  h.timedOut("org_b");
  now = t0 + hours(1);
  h.timedOut("org_b");  // exactly one hour after the first: it stays
  EXPECT_EQ(h.Snapshot(kZeroTime).first["org_b"].timeouts_recent, 2);
  now = t0 + hours(1) + microseconds(1);
  h.timedOut("org_b");  // now the first is more than an hour old
  // The third timeout at 1 h + 1 µs pushes out the one at t0, leaving two recent ones, while the
  // total still counts three.
  auto snap = h.Snapshot(kZeroTime).first["org_b"];
  EXPECT_EQ(snap.timeouts_recent, 2);
  EXPECT_EQ(snap.timeouts, 3);
  EXPECT_EQ(snap.last_timeout, now);
  // The argument is an inclusive lower bound: the timeouts at t0 + 1 h and 1 µs later both count.
  // A bound just past the last one leaves none.
  EXPECT_EQ(h.Snapshot(t0 + hours(1)).first["org_b"].timeouts_recent, 2);
  EXPECT_EQ(h.Snapshot(now + microseconds(1)).first["org_b"].timeouts_recent, 0);

  h.idleKilled("org_c");
  h.otherKilled();
  h.otherKilled();
  auto [orgs2, others2] = h.Snapshot(kZeroTime);
  EXPECT_EQ(orgs2["org_c"].idle_kills, 1);
  EXPECT_EQ(orgs2["org_c"].last_idle_kill, now);
  EXPECT_EQ(orgs2["org_c"].timeouts, 0);
  EXPECT_EQ(others2, 2);
  // The start value is 22:13:20 UTC, so one hour and one microsecond later prints as
  // 23:13:20.000001. A time that was never set prints as year 1 rather than being left out.
  EXPECT_EQ(json::Marshal(orgs2["org_c"]),
            R"({"timeouts":0,"idle_kills":1,"last_timeout":"0001-01-01T00:00:00Z",)"
            R"("last_idle_kill":"2023-11-14T23:13:20.000001Z","timeouts_recent":0})");
}

class LocksTest : public MiniStoreTest {
 protected:
  void SetUp() override {
    MiniStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the orgs are created.
    if (IsSkipped() || HasFatalFailure()) return;
    EnsureOrgs({"org_la", "org_lb"});
  }

  // Holds org's audit lock in a transaction of its own until released.
  struct Holder {
    std::promise<void> locked, release;
    std::thread t;
    Status result;
    // Call it once per holder, since a second set_value on the promise would throw. `result` may
    // be read only after this, because the thread writes it last.
    void Join() {
      release.set_value();
      t.join();
    }
  };
  // Returns only when the lock is really held, so the caller's next attempt is certain to meet it.
  // The org is copied into the thread, but `h` is captured by reference and must outlive it.
  void Hold(Holder& h, std::string org) {
    h.t = std::thread([this, &h, org] {
      h.result = store->InOrg(ctx, org, [&](Tx& tx) -> Status {
        KORVEL_TRY(tx.LockAudit(ctx));
        h.locked.set_value();
        // Waiting inside the transaction body is what keeps the lock; returning from it would end
        // the transaction.
        h.release.get_future().wait();
        return Ok();
      });
    });
    h.locked.get_future().wait();
  }

  std::string Setting(Tx& tx, std::string_view name) {
    // Reads the value in force inside this transaction, so a SET LOCAL made earlier in it is
    // visible.
    std::string v;
    EXPECT_TRUE(tx.QueryRow(ctx, "SELECT current_setting($1)", Args(name)).Scan(&v));
    return v;
  }
};

TEST_F(LocksTest, AuditLockIsBoundedPerOrg) {
  OpenStore({.audit_lock_wait = milliseconds(300)});
  Holder h;
  Hold(h, "org_la");
  auto start = std::chrono::steady_clock::now();
  // Runs in a second transaction while the holder's is still open, so it must wait out the 300 ms
  // and then fail.
  Status busy = store->InOrg(ctx, "org_la", [&](Tx& tx) { return tx.LockAudit(ctx); });
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(),
            "org busy: another change in this org is still finishing; retry in a few seconds");
  EXPECT_TRUE(Is(busy.error(), kErrOrgBusy));
  // The bound lies a little below the configured 300 ms to allow for timer differences.
  EXPECT_GE(waited, milliseconds(250));
  EXPECT_EQ(store->locks().Snapshot(kZeroTime).first["org_la"].timeouts, 1);

  // Another org at the same moment is not held up, and the lock wait it had
  // before is back after the lock.
  ASSERT_TRUE(store->InOrg(ctx, "org_lb", [&](Tx& tx) -> Status {
    KORVEL_TRY(tx.Exec(ctx, "SET LOCAL lock_timeout = '7s'"));
    auto t = std::chrono::steady_clock::now();
    KORVEL_TRY(tx.LockAudit(ctx));
    // org_la is still locked at this point, so a quick answer shows that the lock is separate for
    // each org.
    EXPECT_LT(std::chrono::steady_clock::now() - t, milliseconds(200));
    EXPECT_TRUE(tx.auditLocked());
    EXPECT_EQ(Setting(tx, "lock_timeout"), "7s");
    KORVEL_TRY(tx.LockAudit(ctx));  // again in the same transaction: at once
    return Ok();
  }));
  h.Join();
  ASSERT_TRUE(h.result);
  // An org without timeouts or kills has no entry at all, rather than one with zeros.
  EXPECT_EQ(store->locks().Snapshot(kZeroTime).first.count("org_lb"), 0u);

  // Once the holder committed, the lock is free.
  ASSERT_TRUE(store->InOrg(ctx, "org_la", [&](Tx& tx) { return tx.LockAudit(ctx); }));
}

TEST_F(LocksTest, DefaultAuditLockWaitIsTenSeconds) {
  // Zero selects the default wait instead of no wait, so this test really takes about ten seconds.
  OpenStore({.audit_lock_wait = Duration::zero()});
  Holder h;
  Hold(h, "org_lb");
  auto start = std::chrono::steady_clock::now();
  Status busy = store->InOrg(ctx, "org_lb", [&](Tx& tx) { return tx.LockAudit(ctx); });
  auto waited = std::chrono::steady_clock::now() - start;
  h.Join();
  EXPECT_TRUE(Is(busy.error(), kErrOrgBusy));
  EXPECT_GE(waited, milliseconds(9900));
  EXPECT_LT(waited, milliseconds(12000));
}

TEST_F(LocksTest, AllowIdleOnlyRaisesANonZeroLimit) {
  // This store's sessions start with an idle limit of one minute, which the 30 s request below
  // leaves in place.
  Result<Store> control = Store::Open(ctx, db().control_url, {.session_params = ControlSession()});
  ASSERT_TRUE(control);
  std::vector<std::string> seen;
  auto run = [&](Store& s, Duration d) {
    ASSERT_TRUE(s.InOrg(ctx, "org_la", [&](Tx& tx) -> Status {
      KORVEL_TRY(tx.AllowIdle(ctx, d));
      seen.push_back(Setting(tx, "idle_in_transaction_session_timeout"));
      return Ok();
    }));
  };
  run(*control, std::chrono::seconds(90));
  run(*control, std::chrono::seconds(30));
  // In PostgreSQL a timeout of 0 means disabled, so setting 90 s here would tighten the session
  // instead of relaxing it.
  run(*store, std::chrono::seconds(90));  // a session without a limit keeps none
  EXPECT_EQ(seen, (std::vector<std::string>{"90s", "1min", "0"}));
  control->Close();
}

TEST_F(LocksTest, IdleKillsAreCounted) {
  // PostgreSQL reads a bare number for this setting as milliseconds, so the 600 ms sleep below is
  // well past the limit.
  Result<Store> s = Store::Open(
      ctx, db().control_url, {.session_params = {{"idle_in_transaction_session_timeout", "200"}}});
  ASSERT_TRUE(s);
  auto idle = [&](bool audit) {
    return s->InOrg(ctx, "org_la", [&](Tx& tx) -> Status {
      // Holding the audit lock decides where the kill is counted: with it under the org, without
      // it among the others.
      if (audit) KORVEL_TRY(tx.LockAudit(ctx));
      std::this_thread::sleep_for(milliseconds(600));
      // The server ends the session during the sleep, but the client learns of it only when it
      // sends this statement.
      return ExecOnly(ctx, tx, "SELECT 1");
    });
  };
  Status killed = idle(true);
  ASSERT_FALSE(killed);
  const PgError* pe = As<PgError>(killed.error());
  ASSERT_NE(pe, nullptr) << killed.error().text();
  // 25P03 is PostgreSQL's code for the idle-in-transaction timeout. The next check keeps such a
  // kill from being taken for an unavailable database.
  EXPECT_EQ(pe->sqlstate, "25P03");
  EXPECT_TRUE(Unavailable(killed.error()) == false);
  EXPECT_FALSE(idle(false));
  auto [orgs, others] = s->locks().Snapshot(kZeroTime);
  EXPECT_EQ(orgs["org_la"].idle_kills, 1);
  EXPECT_EQ(others, 1);
  // The pool replaced the killed sessions.
  ASSERT_TRUE(s->InOrg(ctx, "org_la", [&](Tx& tx) { return ExecOnly(ctx, tx, "SELECT 1"); }));
  s->Close();
}

}  // namespace
}  // namespace korvel::store
