// Time stamps of the packet path's stages, for finding where a lone
// packet's round trip goes: each thread keeps its last 16,384 stamps
// (CLOCK_MONOTONIC, which every process on the host shares, so two nodes'
// stamps line up) in a ring of its own, and Dump writes every thread's.
// Built only with KORVEL_ENGINE_TRACE (a build option, off by default):
// without it Mark is empty and the packet path pays nothing. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::dadaze::engine::trace {

enum class Stage : uint8_t {
  kDeviceWoke,     // a device reader's wait for the device returned
  kDeviceRead,     // a device read returned a packet or segment
  kDeviceEmpty,    // a device read found nothing
  kTurnWaited,     // a send waited for its tunnel's or its queue's turn
  kSealed,         // a datagram or run was sealed
  kSent,           // the UDP send returned
  kUdpRecv,        // a UDP read returned datagrams
  kOpened,         // a datagram was opened and passed the replay window
  kDeviceWritten,  // a packet was written to the device
  kHandedOver,     // packets were handed to a device writer thread
  kWriterWoke,     // a device writer thread took packets
  kEchoSent,       // the node's echo request left (the node's own stamps)
  kEchoGot,        // the node's echo reply came
};

#ifdef KORVEL_ENGINE_TRACE
inline constexpr bool kOn = true;
void Mark(Stage s);
// Names the calling thread's ring ("udp0", "dev1"...).
void Name(const std::string& role);
// Every ring, a line a stamp: "THREAD ROLE STAGE NANOSECONDS", oldest
// first per thread; the rings are emptied.
std::string Dump();
#else
inline constexpr bool kOn = false;
inline void Mark(Stage) {}
inline void Name(const std::string&) {}
inline std::string Dump() { return {}; }
#endif

}  // namespace korvel::dadaze::engine::trace
