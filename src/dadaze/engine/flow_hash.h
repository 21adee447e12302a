// Which of a device's queues a packet's flow goes through. The kernel reads
// a flow's packets out of the queue its packets were last written to, so a
// flow written through one queue stays on that queue's reader both ways:
// the hash is the same for both directions of a flow. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvel::dadaze::engine {

// A hash of a packet's flow: its addresses and, for TCP and UDP, its
// ports, each pair taken lower first (so both directions agree), every
// part mixed in whole. Connections of one program differ only in a source
// port a step or two apart: each of them lands on a queue of its own
// rather than the same one.
uint32_t FlowHash(std::span<const uint8_t> pkt);

// The queue of n (at least one) that hash h picks, from h's high bits.
inline size_t FlowQueue(uint32_t h, size_t n) {
  return static_cast<size_t>((uint64_t{h} * n) >> 32);
}

}  // namespace korvel::dadaze::engine
