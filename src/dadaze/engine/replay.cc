#include "dadaze/engine/replay.h"

namespace korvel::dadaze::engine {

bool ReplayWindow::Check(uint64_t c) const {
  if (c == 0) return false;
  if (c > top_) return true;
  if (top_ - c >= kSize) return false;
  const uint64_t slot = c % kSize;
  return (bits_[slot / 64] >> (slot % 64) & 1) == 0;
}

bool ReplayWindow::Update(uint64_t c) {
  if (!Check(c)) return false;
  if (c > top_) {
    // Clear the slots the window moves over (all of them after a long jump).
    const uint64_t jump = c - top_;
    if (jump >= kSize) {
      bits_.fill(0);
    } else {
      // Counted by steps, not by the counter: the highest counter, 2^64 - 1,
      // has nothing above it to stop at.
      for (uint64_t step = 1; step <= jump; ++step) {
        const uint64_t s = (top_ + step) % kSize;
        bits_[s / 64] &= ~(uint64_t{1} << (s % 64));
      }
    }
    top_ = c;
  }
  const uint64_t slot = c % kSize;
  bits_[slot / 64] |= uint64_t{1} << (slot % 64);
  return true;
}

}  // namespace korvel::dadaze::engine
