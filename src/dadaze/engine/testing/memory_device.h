// A device in memory for engine tests: what a test injects, the engine
// reads as outbound packets; what the engine writes (inbound packets), the
// test takes. The test keeps the pipe; the engine owns the device made
// over it, so the pipe outlives the engine. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "dadaze/engine/device.h"

namespace korvel::dadaze::engine::testing {

class MemoryPipe {
 public:
  // An outbound packet for the engine to read.
  void Inject(Bytes pkt);
  // A large segment for the engine to read and cut, as a tun with offloads
  // hands it up.
  void InjectSegment(const VnetHdr& hdr, Bytes seg);
  // Makes the device take joined segments (a tun with offloads); Take then
  // hands each write's header too.
  void TakeSegments(bool on);
  // Makes the device read as a tun does: without waiting, and waited on
  // apart (so that the engine reads it in turns). Before the engine starts.
  void Poll(bool on);
  // With Poll: a read also waits for its packet, as a tun's does where the
  // kernel reads without waiting on demand. Before the engine starts.
  void BlockInRead(bool on);
  // With Poll and TakeSegments: n threads read the device in turns, however
  // many cores the host has (0: as many as the engine picks). Before the
  // engine starts.
  void ReadersPerQueue(size_t n);
  // Gives the device as many queues as the engine asks for, each reading
  // and writing this one pipe, as a tun's queues are; each can be nudged
  // apart, and a queue waiting for a nudge or a packet waits for nothing
  // else (not the clock). Before the engine starts.
  void Queues(bool on);
  // Answers each packet the engine writes as the kernel answers an echo or
  // a flow's data: answer's packet (none: no answer) is there at once for a
  // read that doesn't wait, while a reader that waits isn't woken by it (as
  // the kernel's wake-up comes late). Any time.
  void AnswerWrites(std::function<std::optional<Bytes>(const Bytes&)> answer);
  // The next write with its header; queue, where given, is set to the
  // queue it was written through (the device's own is 0).
  std::optional<Bytes> TakeVnet(VnetHdr* hdr,
                                std::chrono::milliseconds wait = std::chrono::milliseconds(2000),
                                size_t* queue = nullptr);
  // The next packet the engine wrote, waiting up to wait.
  std::optional<Bytes> Take(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  size_t Written() const;
  // The writes through each queue (the device's own first), as many as
  // the last queue written.
  std::vector<size_t> WrittenPerQueue() const;
  bool Activated() const;
  bool Closed() const;
  // What the factory was handed.
  DeviceSpec Spec() const;

 private:
  friend class MemoryDevice;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<VnetHdr, Bytes>> in_;
  std::deque<std::pair<VnetHdr, Bytes>> out_;
  std::deque<size_t> out_queues_;  // the queue of each of out_
  std::function<std::optional<Bytes>(const Bytes&)> answer_;
  std::deque<Bytes> answers_;  // read before in_ by a read that doesn't wait
  bool segments_ = false;
  bool polls_ = false;
  bool blocks_ = false;
  size_t readers_ = 0;
  bool queues_ = false;
  size_t written_ = 0;
  std::vector<size_t> per_queue_;
  size_t queues_made_ = 0;
  bool activated_ = false, closed_ = false;
  DeviceSpec spec_;
};

// A factory that makes a memory device over pipe each time it is called.
DeviceFactory MemoryFactory(std::shared_ptr<MemoryPipe> pipe);

}  // namespace korvel::dadaze::engine::testing
