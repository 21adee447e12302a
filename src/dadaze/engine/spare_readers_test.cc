#include "dadaze/engine/spare_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace korvel::dadaze::engine {
namespace {

// The gates as a string, a queue a letter: 'o' open (its second reader
// runs), '.' standing by.
std::string Gates(SpareReaders& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s.Gate(i).Busy() ? 'o' : '.';
  return out;
}

constexpr int64_t kMs = 1'000'000;

TEST(SpareReadersTest, ASecondReaderRunsOnlyWhileItsBusyQueueHasCoresToSpare) {
  // A step: queue q read a segment (saw) or was noted calm, at ms.
  struct Step {
    size_t q;
    bool saw;
    int64_t ms;
    const char* want;
  };
  struct Case {
    const char* name;
    size_t queues, cores;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"four cores: one busy queue only",
       4,
       4,
       {{0, true, 1, "o..."},
        {2, true, 2, "...."},  // a second busy queue closes the first's gate
        {1, true, 3, "...."},
        {2, false, 4, "...."},
        {1, false, 5, "o..."},  // alone again: it opens once more
        {0, false, 6, "...."},
        {3, true, 7, "...o"}}},
      {"eight cores: two busy queues",
       8,
       8,
       {{5, true, 1, ".....o.."},
        {1, true, 2, ".o...o.."},
        {7, true, 3, "........"},
        {5, false, 4, ".o.....o"}}},
      {"a device that asks for its readers: every busy queue",
       4,
       0,
       {{0, true, 1, "o..."}, {1, true, 2, "oo.."}, {2, true, 3, "ooo."}, {0, false, 4, ".oo."}}},
      // A flow that ended leaves its queue's reader in a read no other
      // follows: the queue is never noted calm, but stops counting.
      {"a queue whose segments stopped counts busy no longer",
       4,
       4,
       {{0, true, 1, "o..."},
        {1, true, 5, "...."},
        {1, true, 10, "...."},  // 0's last segment is 9 ms old
        {1, true, 12, ".o.."},  // 11 ms
        {0, true, 13, "...."}}},
      {"a calm queue noted calm changes nothing", 2, 4, {{1, false, 1, ".."}, {0, true, 2, "o."}}},
  };
  for (const Case& c : cases) {
    SpareReaders s;
    s.Reset(c.queues, c.cores);
    EXPECT_EQ(Gates(s, c.queues), std::string(c.queues, '.')) << c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      // Times well past zero, as the steady clock's are.
      const int64_t now = (1000 + st.ms) * kMs;
      if (st.saw) {
        s.Saw(st.q, now);
      } else {
        s.Calm(st.q, now);
      }
      EXPECT_EQ(Gates(s, c.queues), st.want) << c.name << ", step " << i;
    }
  }
}

TEST(SpareReadersTest, AReaderStandingByGoesWhenItsGateOpensOrAtTheEnd) {
  SpareReaders s;
  s.Reset(2, 4);
  bool opened = false, ended = true;
  std::thread waiter([&] { opened = s.Gate(0).Await(); });
  s.Saw(0, 1000 * kMs);
  waiter.join();
  EXPECT_TRUE(opened);
  std::thread stopper([&] { ended = s.Gate(1).Await(); });
  s.End();
  stopper.join();
  EXPECT_FALSE(ended);
  // A reset starts again calm and not ended.
  s.Reset(2, 4);
  EXPECT_EQ(Gates(s, 2), "..");
}

}  // namespace
}  // namespace korvel::dadaze::engine
