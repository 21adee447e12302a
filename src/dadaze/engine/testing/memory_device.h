// A device in memory for engine tests: what a test injects, the engine
// reads as outbound packets; what the engine writes (inbound packets), the
// test takes. The test keeps the pipe; the engine owns the device made
// over it, so the pipe outlives the engine. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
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
  // The next packet the engine wrote, waiting up to wait.
  std::optional<Bytes> Take(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  size_t Written() const;
  bool Activated() const;
  bool Closed() const;
  // What the factory was handed.
  DeviceSpec Spec() const;

 private:
  friend class MemoryDevice;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> in_, out_;
  size_t written_ = 0;
  bool activated_ = false, closed_ = false;
  DeviceSpec spec_;
};

// A factory that makes a memory device over pipe each time it is called.
DeviceFactory MemoryFactory(std::shared_ptr<MemoryPipe> pipe);

}  // namespace korvel::dadaze::engine::testing
