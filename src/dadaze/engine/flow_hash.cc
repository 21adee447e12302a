#include "dadaze/engine/flow_hash.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvel::dadaze::engine {
namespace {

// A finaliser that lets each input bit change about half the output's.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

template <size_t N>
uint64_t Load(const uint8_t* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, N);
  return w;
}

}  // namespace

uint32_t FlowHash(std::span<const uint8_t> p) {
  if (p.size() < 20) return 0;
  uint64_t h = 0;
  size_t l4 = 0;
  uint8_t proto = 0;
  if (p[0] >> 4 == 4) {
    uint64_t a = Load<4>(p.data() + 12), b = Load<4>(p.data() + 16);
    if (a > b) std::swap(a, b);
    h = Mix(a << 32 | b);
    l4 = static_cast<size_t>(p[0] & 0x0f) * 4;
    proto = p[9];
  } else if (p[0] >> 4 == 6 && p.size() >= 40) {
    const uint8_t *a = p.data() + 8, *b = p.data() + 24;
    if (std::memcmp(a, b, 16) > 0) std::swap(a, b);
    for (const uint8_t* half : {a, a + 8, b, b + 8}) h = Mix(h ^ Load<8>(half));
    l4 = 40;
    proto = p[6];
  } else {
    return 0;
  }
  uint64_t last = uint64_t{proto} << 32;
  if ((proto == 6 || proto == 17) && p.size() >= l4 + 4) {
    const uint32_t a = uint32_t{p[l4]} << 8 | p[l4 + 1], b = uint32_t{p[l4 + 2]} << 8 | p[l4 + 3];
    last |= std::min(a, b) << 16 | std::max(a, b);
  }
  return static_cast<uint32_t>(Mix(h ^ last) >> 32);
}

void FlowQueues::Reset(size_t n) {
  n_ = std::clamp<size_t>(n, 1, 255);
  next_ = 0;
  slots_ = std::make_unique<std::atomic<uint64_t>[]>(kSlots);
  for (size_t i = 0; i < kSlots; ++i) slots_[i].store(0, std::memory_order_relaxed);
}

size_t FlowQueues::For(uint32_t h) {
  if (n_ == 1 || !slots_) return 0;
  std::atomic<uint64_t>& slot = slots_[h % kSlots];
  const uint32_t now = age_.load(std::memory_order_relaxed) & kAgeMask;
  uint64_t was = slot.load(std::memory_order_relaxed);
  for (;;) {
    const size_t q = (was >> 24) & 0xff;
    const uint32_t since = (now - static_cast<uint32_t>(was)) & kAgeMask;
    if (was != 0 && static_cast<uint32_t>(was >> 32) == h) {
      // Its own: noted as seen in this age, once an age.
      if (since != 0)
        slot.compare_exchange_strong(was, Slot(h, q, now) | (was & kShared),
                                     std::memory_order_relaxed);
      return q;
    }
    if (was != 0 && since < 2) {
      // Held by a flow seen in this age or the one before: this one goes by
      // its hash, and the slot says so to whichever flow takes it next.
      if ((was & kShared) != 0 ||
          slot.compare_exchange_weak(was, was | kShared, std::memory_order_relaxed))
        return FlowQueue(h, n_);
      continue;
    }
    // Free, or given up: a slot another flow shared goes by the hash, so
    // that the flow that shared it, if it is this one, stays where it was.
    const size_t next = (was & kShared) != 0 ? FlowQueue(h, n_)
                                             : next_.fetch_add(1, std::memory_order_relaxed) % n_;
    if (slot.compare_exchange_weak(was, Slot(h, next, now), std::memory_order_relaxed)) return next;
  }
}

}  // namespace korvel::dadaze::engine
