// Which of a device's queues a packet's flow goes through. The kernel reads
// a flow's packets out of the queue its packets were last written to, so a
// flow written through one queue stays on that queue's reader both ways:
// the hash is the same for both directions of a flow. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace korvel::dadaze::engine {

// A hash of a packet's flow: its addresses and, for TCP and UDP, its
// ports, each pair taken lower first (so both directions agree), every
// part mixed in whole. Connections of one program differ only in a source
// port a step or two apart: they spread over the queues as any others.
uint32_t FlowHash(std::span<const uint8_t> pkt);

// The queue of n (at least one) that hash h picks, from h's high bits.
inline size_t FlowQueue(uint32_t h, size_t n) {
  return static_cast<size_t>((uint64_t{h} * n) >> 32);
}

// The queue each flow goes through, of n: a flow first seen takes the next
// queue in turn, so that the few flows a gateway carries at once land on as
// many queues as there are (by the hash alone, two of four flows share a
// queue more often than not, and that queue's reader then carries twice
// its share); a flow keeps its queue while it is seen, for a flow whose
// packets went through two queues may leave the device out of its order.
// Flows are told apart by their FlowHash, in a table of slots: a flow not
// seen for two ages (Age, about once a second) gives its slot up to the
// next flow that needs it; a flow that finds its slot held by another that
// is still seen takes the queue its hash picks (FlowQueue), and the slot
// is marked shared: whichever flow takes it next takes its hash's queue
// too, so a flow that went by its hash keeps that queue once the slot
// frees. For and Age from any thread, without a lock; Reset while no
// thread asks.
class FlowQueues {
 public:
  static constexpr size_t kSlots = 4096;

  void Reset(size_t n);
  // The queue of the flow whose FlowHash is h.
  size_t For(uint32_t h);
  // Time passes: flows not seen since the age before last are gone.
  void Age() { age_.fetch_add(1, std::memory_order_relaxed); }

 private:
  // A slot: the flow's hash (32 bits), its queue (8), whether another
  // flow was seen wanting it (1) and the age it was last seen in (23); 0
  // when empty.
  static constexpr uint32_t kAgeMask = (uint32_t{1} << 23) - 1;
  static constexpr uint64_t kShared = uint64_t{1} << 23;
  static uint64_t Slot(uint32_t h, size_t q, uint32_t age) {
    return uint64_t{h} << 32 | uint64_t{q} << 24 | (age & kAgeMask);
  }
  size_t n_ = 1;
  std::atomic<uint32_t> age_{1};
  std::atomic<uint32_t> next_{0};
  std::unique_ptr<std::atomic<uint64_t>[]> slots_;
};

}  // namespace korvel::dadaze::engine
