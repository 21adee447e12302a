/*
 * Exercises Context and SleepFor through their public calls: deadlines only tighten, a cancel
 * travels down to derived contexts and not up, and values are found by type. A Status that has a
 * value means the context is still live, so error() is read only once the context is done. Tests
 * that depend on time really sleep for some milliseconds, with upper bounds as wide as 10min so
 * that a slow machine doesn't fail them.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Value<T>() looks up by type, so each kind of value needs a struct of its own; two bare bools
// would shadow each other.
struct DryRun {
  bool on;
};
struct Scope {
  std::string org;
};

TEST(ContextTest, BackgroundIsNeverDone) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  bool ran = false;
  // The root has no cancel state, so the callback is dropped and the id is 0. Real ids start at 1,
  // and Unsubscribe ignores 0.
  EXPECT_EQ(ctx.OnCancel([&] { ran = true; }), 0u);
  EXPECT_FALSE(ran);
}

TEST(ContextTest, DeadlinesTakeTheEarlier) {
  Context root = Context::Background();
  auto soon = Context::Clock::now() + 1h;
  Context a = root.WithDeadline(soon);
  EXPECT_EQ(a.Deadline(), soon);
  EXPECT_EQ(a.WithDeadline(soon + 1h).Deadline(), soon);  // a child never extends
  EXPECT_EQ(a.WithDeadline(soon - 1min).Deadline(), soon - 1min);
  EXPECT_FALSE(a.Done());

  // Adding the largest time-out to the current time would overflow, so WithTimeout settles on
  // TimePoint::max(). The smallest just lands far in the past.
  EXPECT_FALSE(root.WithTimeout(std::chrono::nanoseconds::max()).Done());
  EXPECT_TRUE(root.WithTimeout(std::chrono::nanoseconds::min()).Done());

  Context past = root.WithTimeout(-1ms);
  EXPECT_TRUE(past.Done());
  ASSERT_FALSE(past.Err().has_value());
  EXPECT_TRUE(Is(past.Err().error(), kErrDeadlineExceeded));
  EXPECT_EQ(past.Err().error().text(), "context deadline exceeded");
}

TEST(ContextTest, CancelReachesDescendantsNotParents) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  // WithValue copies the pointer to the child's cancel state, so the grandchild shares that state
  // instead of subscribing one of its own.
  Context grandchild = child.WithValue(DryRun{true});
  auto [sibling, cancel_sibling] = parent.WithCancel();

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_EQ(grandchild.Err().error().text(), "context canceled");
  EXPECT_TRUE(Is(grandchild.Err().error(), kErrCanceled));

  bool sibling_told = false;
  sibling.OnCancel([&] { sibling_told = true; });
  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(sibling_told);
  // The state is already marked cancelled and its callbacks were swapped out, so Cancel returns at
  // once. The sibling's cancel below also finds its subscription gone from the parent, and erasing
  // a missing id does nothing.
  cancel_parent();  // a second call is harmless
  cancel_sibling();

  // A child of a cancelled context starts cancelled.
  auto [late, cancel_late] = parent.WithCancel();
  // The cancelled parent refuses the subscription, so WithCancel cancels the new state itself.
  EXPECT_TRUE(late.Done());
  cancel_late();
}

TEST(ContextTest, CancelBeforeDeadlineStaysCanceled) {
  auto [ctx, cancel] = Context::Background().WithTimeout(20ms).WithCancel();
  cancel();
  std::this_thread::sleep_for(30ms);
  // Now is past the deadline, but Err compares the recorded time of the cancel with it, so the
  // first cause stands.
  EXPECT_TRUE(Is(ctx.Err().error(), kErrCanceled));
}

TEST(ContextTest, OnCancelRunsOnceOutsideTheLock) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int runs = 0, dropped = 0;
  // The callback reads the context again, which would deadlock under a lock.
  ctx.OnCancel([&, c = ctx] {
    ++runs;
    EXPECT_TRUE(c.Done());
    c.OnCancel([&] { ++runs; });  // already cancelled: runs at once
  });
  uint64_t id = ctx.OnCancel([&] { ++dropped; });
  ctx.Unsubscribe(id);
  // This also breaks a reference cycle: the stored callback holds a copy of ctx, which holds the
  // state that stores the callback.
  cancel();
  cancel();
  // One run is the outer callback, the other the nested one it registered; the second cancel adds
  // none.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  EXPECT_EQ(ctx.OnCancel([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, OnCancelDoesNotFireOnDeadline) {
  auto [ctx, cancel] = Context::Background().WithTimeout(1ms).WithCancel();
  bool ran = false;
  ctx.OnCancel([&] { ran = true; });
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(ran);
  // Cancel looks only at its own flag, so a context already past its deadline still runs its
  // callbacks when cancelled.
  cancel();
  EXPECT_TRUE(ran);
}

// Each registration either gets into the map before the cancel empties it, or is refused and run
// at once by the registering thread. None is lost or run twice, hence 4 threads x 50 = 200 in
// every round.
TEST(ContextTest, ConcurrentCancelRunsCallbacksOnce) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::atomic<int> runs = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, c = ctx] {
        for (int j = 0; j < 50; ++j) c.OnCancel([&] { runs++; });
      });
    threads.emplace_back([cancel] { cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 200);
  }
}

// A sleep runs whole, or ends early with the reason: a cancel from another
// thread or the deadline, which counts even when the clocks disagree by a
// hair; a context already done doesn't wait at all.
TEST(ContextTest, SleepForEndsWithTheContext) {
  using steady = std::chrono::steady_clock;
  auto start = steady::now();
  EXPECT_TRUE(SleepFor(Context::Background(), 20ms));
  EXPECT_GE(steady::now() - start, 20ms);

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  start = steady::now();
  Status cut = SleepFor(ctx, 1h);
  // Join before the ASSERT: a failed ASSERT returns from the test, and destroying a joinable
  // std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), kErrCanceled));
  EXPECT_LT(steady::now() - start, 10min);

  start = steady::now();
  Status late = SleepFor(Context::Background().WithTimeout(15ms), 1h);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrDeadlineExceeded));
  EXPECT_GE(steady::now() - start, 10ms);
  EXPECT_LT(steady::now() - start, 10min);

  // OnCancel runs the callback before the wait begins, so the flag is already set and the loop
  // never blocks.
  Status done = SleepFor(ctx, 1h);
  ASSERT_FALSE(done);
  EXPECT_TRUE(Is(done.error(), kErrCanceled));
  // A deadline later than the sleep leaves it whole.
  EXPECT_TRUE(SleepFor(Context::Background().WithTimeout(1h), 1ms));
}

TEST(ContextTest, ValuesAndDetached) {
  auto [base, cancel] = Context::Background().WithTimeout(1h).WithCancel();
  Context ctx = base.WithValue(Scope{"org_a"}).WithValue(DryRun{true});
  ASSERT_NE(ctx.Value<Scope>(), nullptr);
  EXPECT_EQ(ctx.Value<Scope>()->org, "org_a");
  EXPECT_TRUE(ctx.Value<DryRun>()->on);
  // Each WithValue puts a new node in front of the shared list, so contexts above it keep their
  // own head and don't see the addition.
  EXPECT_EQ(base.Value<Scope>(), nullptr);
  EXPECT_EQ(ctx.WithValue(Scope{"org_b"}).Value<Scope>()->org, "org_b");
  EXPECT_EQ(ctx.Value<Scope>()->org, "org_a");  // the parent is unchanged

  // Only the value list is copied, so neither the 1h deadline nor the cancel below reaches it.
  Context detached = ctx.Detached();
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(detached.Value<Scope>()->org, "org_a");
}

}  // namespace
}  // namespace korvel
