/*
 * Feeds one pin a sequence of heads and checks after each step both the outcome and the checkpoint
 * that the pin then holds.
 */
#include "registry/pin.h"

#include <gtest/gtest.h>

#include <string>

#include "base/mutex.h"
#include "registry/errors.h"

namespace korvel::registry {
namespace {

TEST(RegistryPin, MovesForwardAndRefusesForksAndCutBacks) {
  Pin pin;
  struct Step {
    int64_t gseq;
    std::string hash;
    std::string err;  // empty: accepted
    Checkpoint after;
  } steps[] = {
      {10, "h10", "", {10, "h10"}},
      {12, "h12", "", {12, "h12"}},
      {11,
       "h11",
       "registry: the chain's head is below the pinned checkpoint: head 11 < pinned 12",
       {12, "h12"}},
      {12,
       "other",
       "registry: FORK: a conflicting head for a gseq already pinned: gseq 12: pinned h12, seen "
       "other",
       {12, "h12"}},
      {12, "h12", "", {12, "h12"}},
  };
  // The steps share one pin, so their order matters: the refusals at 11 and 12 depend on the
  // earlier move to 12.
  for (const Step& s : steps) {
    Status st = pin.Observe(s.gseq, s.hash);
    if (s.err.empty()) {
      EXPECT_TRUE(st) << s.gseq << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << s.gseq;
      EXPECT_EQ(st.error().text(), s.err);
      EXPECT_TRUE(Is(st.error(), s.gseq == 12 ? kErrFork : kErrBelowPin));
    }
    // Taken only after Observe has returned, because Observe locks the same mutex.
    MutexLock lock(pin.mu);
    EXPECT_EQ(pin.cp, s.after) << s.gseq;
  }
}

}  // namespace
}  // namespace korvel::registry
