// When a device queue's second reader runs. A busy queue's one reader
// seals each of its flow's reads alone; a second reader reads the next
// while the first seals, and one flow then moves on two cores. But with a
// queue per core or two, a second reader for every busy queue outnumbers the
// cores and only hands turns to and fro (four streams on four cores then
// carried about four fifths as much, for almost twice the sender's CPU per
// byte). So a second reader joins its queue while the queue is busy and
// the busy queues are few enough that each has a core for its program, one
// for its reader and one for the second reader: one busy queue on four
// cores, two on eight.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "dadaze/engine/standby.h"

namespace korvel::dadaze::engine {

class SpareReaders {
 public:
  // Cores a busy queue needs for its second reader to run (see above).
  static constexpr size_t kCoresPerBusyQueue = 3;
  // A queue is busy from a read that brings a segment until it is noted
  // calm, or until no read brought one for this long: a flow that ended
  // leaves its reader waiting in a read that no further read follows.
  static constexpr int64_t kStaleNs = 10'000'000;

  // n queues, all calm, on a host of cores cores; cores 0: each busy
  // queue's second reader runs whatever the others do (a device that asks
  // for its readers). While no reader waits at a gate.
  void Reset(size_t n, size_t cores);
  // A read of queue q brought a segment at now (SteadyNow's, whose coarse
  // clock ticks every few milliseconds); any thread. The gates are set
  // again when the clock moved since q's last one.
  void Saw(size_t q, int64_t now);
  // Queue q's reads bring no segments now; any thread.
  void Calm(size_t q, int64_t now);
  // Where queue q's second reader stands by while it isn't wanted.
  StandBy& Gate(size_t q) { return queues_[q]->gate; }
  // Lets every reader standing by go, for good (a stop).
  void End();

 private:
  // Sets every queue's gate as the busy queues at now allow.
  void Refresh(int64_t now);

  struct Queue {
    std::atomic<int64_t> last{0};  // its last segment's time; 0: calm
    StandBy gate;
  };
  Mutex mu_;  // one Refresh at a time
  size_t cores_ = 0;
  std::vector<std::unique_ptr<Queue>> queues_;  // fixed between Resets
};

}  // namespace korvel::dadaze::engine
