// The replay rule of a tunnel's receiving direction: a counter is taken once
// and only while it is the highest seen or one of the 1,024 below it.
#pragma once

#include <array>
#include <cstdint>

namespace korvel::dadaze::engine {

// The anti-replay window of one receiving direction: the highest counter
// accepted and the 1,024 below it. Counter 0 is never valid.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 1024;
  // True iff c is new and not behind the window (checked before the tag).
  bool Check(uint64_t c) const;
  // Marks c seen (after the tag verified); false when it was not new.
  bool Update(uint64_t c);
  // The highest counter marked seen (0: none yet).
  uint64_t Top() const { return top_; }

 private:
  uint64_t top_ = 0;
  std::array<uint64_t, kSize / 64> bits_{};
};

}  // namespace korvel::dadaze::engine
