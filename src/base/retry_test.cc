#include "base/retry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Backoff, Waits) {
  struct Case {
    Backoff b;
    std::vector<nanoseconds> waits;  // before retries 1, 2, ...
  } cases[] = {
      {{.first = 50ms}, {50ms, 100ms, 200ms, 400ms}},
      {{.first = 1s, .factor = 4}, {1s, 4s, 16s}},
      {{.first = 250ms, .max = 1s}, {250ms, 500ms, 1s, 1s}},
      {{.first = 2s, .factor = 1}, {2s, 2s, 2s}},
      {{.first = 5s, .max = 1s}, {1s, 1s}},
  };
  for (const Case& c : cases)
    for (size_t i = 0; i < c.waits.size(); ++i)
      EXPECT_EQ(c.b.Wait(static_cast<int>(i + 1)), c.waits[i]) << "retry " << i + 1;
  // Far along a schedule without a cap the wait saturates rather than wraps.
  EXPECT_EQ(Backoff{.first = 1h}.Wait(200), nanoseconds::max());
  EXPECT_EQ(Backoff({.first = 1h, .max = 24h}).Wait(200), 24h);
}

TEST(Retry, WaitsTheScheduleUntilTheAttemptsAreSpent) {
  std::vector<nanoseconds> slept;
  Retry r(Context::Background(), {.first = 100ms}, 3, [&](const Context&, nanoseconds d) {
    slept.push_back(d);
    return Ok();
  });
  EXPECT_EQ(r.Attempt(), 1);
  EXPECT_EQ(r.Next(), true);
  EXPECT_EQ(r.Next(), true);
  EXPECT_EQ(r.Attempt(), 3);
  EXPECT_EQ(r.Next(), false);
  EXPECT_EQ(slept, (std::vector<nanoseconds>{100ms, 200ms}));
}

// A wait of an hour on the context's own sleep: the cancel, from another
// thread before or during it, ends it, and Next answers the context's error.
TEST(Retry, ACancelEndsTheWait) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Retry r(ctx, {.first = 1h}, 0);
  std::thread canceller(cancel);
  Result<bool> next = r.Next();
  canceller.join();
  ASSERT_FALSE(next);
  EXPECT_TRUE(Is(next.error(), kErrCanceled)) << next.error().text();
  EXPECT_EQ(r.Attempt(), 1);
  // Done before the wait: no wait at all, the same error.
  EXPECT_TRUE(Is(r.Next().error(), kErrCanceled));
}

TEST(Retry, ADeadlineEndsTheWait) {
  Retry r(Context::Background().WithTimeout(1ms), {.first = 1h}, 0);
  Result<bool> next = r.Next();
  ASSERT_FALSE(next);
  EXPECT_TRUE(Is(next.error(), kErrDeadlineExceeded)) << next.error().text();
}

}  // namespace
}  // namespace korvel
