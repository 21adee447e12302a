// A tunnel's counters on their way out: runs leave in any order within the
// bound, a run that would leave too far ahead of one still out waits until
// that one closes, and whatever order the window lets them leave in, the
// peer's replay window takes every counter.
#include "dadaze/engine/counter_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "dadaze/engine/replay.h"

namespace korvel::dadaze::engine {
namespace {

struct Taken {
  uint64_t first, last, slot;
};

// Runs of the given sizes taken one after the other from counter 1.
std::vector<Taken> Take(CounterWindow& w, const std::vector<size_t>& sizes) {
  std::vector<Taken> out;
  uint64_t next = 1;
  for (size_t n : sizes) {
    out.push_back({next, next + n - 1, w.Open(next, n)});
    next += n;
  }
  return out;
}

TEST(CounterWindow, ARunWaitsOnlyForOnesBeyondTheBound) {
  // Runs 0..3 of 10 counters, 1-10, 11-20, 21-30, 31-40; bound 30.
  struct Case {
    const char* name;
    std::vector<size_t> closed;  // runs closed first, in this order
    size_t run;                  // the run asked about
    bool may_leave;
  } cases[] = {
      {"the oldest run", {}, 0, true},
      {"within the bound of the oldest", {}, 2, true},
      // 40 - 1 = 39 >= 30: counter 1 would trail by more than the bound.
      {"beyond the bound of the oldest", {}, 3, false},
      {"the oldest closed: in reach again", {0}, 3, true},
      // Run 1 closed first moves nothing: run 0 is still out.
      {"a later run closed: the oldest holds", {1}, 3, false},
      {"closed out of order, then the oldest", {1, 0}, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CounterWindow w(30);
    const std::vector<Taken> runs = Take(w, {10, 10, 10, 10});
    for (size_t i : c.closed) w.Close(runs[i].slot);
    EXPECT_EQ(w.MayLeave(runs[c.run].first, runs[c.run].last), c.may_leave);
  }
}

TEST(CounterWindow, TheOldestFollowsTheClosesAndTheGapsTheyLeave) {
  CounterWindow w(100);
  EXPECT_EQ(w.Oldest(), 1u);
  const std::vector<Taken> runs = Take(w, {5, 1, 7});  // 1-5, 6, 7-13
  struct Step {
    size_t close;
    uint64_t oldest;
  } steps[] = {{2, 1}, {0, 6}, {1, 14}};
  for (const Step& s : steps) {
    w.Close(runs[s.close].slot);
    EXPECT_EQ(w.Oldest(), s.oldest) << s.close;
  }
  // A run taken after the gap of counters given up starts the window again.
  const uint64_t slot = w.Open(20, 2);
  EXPECT_EQ(w.Oldest(), 20u);
  w.Close(slot);
  EXPECT_EQ(w.Oldest(), 22u);
}

TEST(CounterWindow, ManyRunsOutAtOnceOutgrowTheFirstRoom) {
  CounterWindow w(1'000'000);
  std::vector<size_t> sizes(300, 2);
  const std::vector<Taken> runs = Take(w, sizes);
  // Every run but the first closed, newest first; then the first.
  for (size_t i = runs.size() - 1; i >= 1; --i) w.Close(runs[i].slot);
  EXPECT_EQ(w.Oldest(), 1u);
  w.Close(runs[0].slot);
  EXPECT_EQ(w.Oldest(), 601u);
}

// The sender's side and the peer's at the replay window's edge: a run
// lagging behind runs of other lanes leaves last; the window holds the
// others back so that its counters still reach the peer's replay window,
// while the same order without the window loses them.
TEST(CounterWindow, ALaggingRunStillReachesThePeersReplayWindow) {
  constexpr uint64_t kBound = ReplayWindow::kSize / 2;
  static_assert(kBound < ReplayWindow::kSize);
  for (const bool windowed : {true, false}) {
    SCOPED_TRACE(windowed ? "windowed" : "in the order done, unwindowed");
    CounterWindow w(kBound);
    // Run 0 lags; 40 runs of 64 after it are done first.
    const std::vector<Taken> runs = Take(w, std::vector<size_t>(41, 64));
    ReplayWindow peer;
    size_t refused = 0;
    const auto leave = [&](const Taken& t) {
      for (uint64_t c = t.first; c <= t.last; ++c) refused += peer.Update(c) ? 0 : 1;
      w.Close(t.slot);
    };
    std::vector<size_t> held;  // runs that had to wait, in order
    for (size_t i = 1; i < runs.size(); ++i) {
      if (windowed && !w.MayLeave(runs[i].first, runs[i].last)) {
        held.push_back(i);
        continue;
      }
      leave(runs[i]);
    }
    leave(runs[0]);
    for (size_t i : held) {
      ASSERT_TRUE(w.MayLeave(runs[i].first, runs[i].last)) << i;
      leave(runs[i]);
    }
    if (windowed) {
      EXPECT_EQ(refused, 0u);
      // 64 counters of run 0 and at most kBound past its first go ahead.
      EXPECT_EQ(held.size(), runs.size() - 1 - (kBound / 64 - 1));
    } else {
      EXPECT_EQ(refused, 64u);
    }
    EXPECT_EQ(w.Oldest(), runs.back().last + 1);
  }
}

// A run that must wait is let go by the close of the run it waits for.
TEST(CounterWindow, AWaitEndsWithTheCloseOfTheOldest) {
  CounterWindow w(10);
  const std::vector<Taken> runs = Take(w, {5, 5, 5});  // 1-5, 6-10, 11-15
  ASSERT_FALSE(w.MayLeave(runs[2].first, runs[2].last));
  std::thread waiter([&] {
    w.Await(runs[2].first, runs[2].last);
    // It leaves only once counter 1's run is closed.
    EXPECT_GE(w.Oldest(), 6u);
    w.Close(runs[2].slot);
  });
  w.Close(runs[0].slot);
  waiter.join();
  w.Close(runs[1].slot);
  EXPECT_EQ(w.Oldest(), 16u);
}

}  // namespace
}  // namespace korvel::dadaze::engine
