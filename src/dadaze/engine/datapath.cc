// The packet path's shared parts: each thread's frame, the clock, the
// firewall, the sockets and the stop.
#include "dadaze/engine/datapath.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace korvel::dadaze::engine {

namespace {
thread_local Frame* tl_frame = nullptr;  // a FrameScope's
}  // namespace

Frame& ThreadFrame() {
  if (tl_frame != nullptr) return *tl_frame;
  thread_local std::unique_ptr<Frame> own = std::make_unique<Frame>();
  return *own;
}

FrameScope::FrameScope(Frame& f) : was_(tl_frame) { tl_frame = &f; }
FrameScope::~FrameScope() { tl_frame = was_; }

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t DeviceQueues(size_t cores) {
  if (cores <= 4) return std::max<size_t>(cores, 1);
  return std::clamp<size_t>(cores / 2, 4, 8);
}

int64_t SteadyNow() {
  // The coarse clock: a few milliseconds of resolution serve every timer
  // here, and it costs the packet path a fraction of the precise one.
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void DataPath::SetFirewall(std::unique_ptr<Firewall> f) {
  MutexLock l(fw_mu_);
  fw_.store(f.get(), std::memory_order_release);
  firewalls_.push_back(std::move(f));
}

void DataPath::SetSocket(std::unique_ptr<UDPConn> c) { sockets_.Set(std::move(c)); }

UDPConn* DataPath::Socket() { return sockets_.Listener(); }

void DataPath::ShutdownSocket() { sockets_.Shutdown(); }

void DataPath::ResetSocket() { sockets_.Reset(); }

uint16_t DataPath::ListenPort() const { return sockets_.Port(); }

void DataPath::Stop() {
  {
    MutexLock l(wait_mu_);
    stopping_ = true;
  }
  wait_cv_.NotifyAll();
  ShutdownSocket();
}

void DataPath::BackOff() {
  MutexLock l(wait_mu_);
  if (!stopping_.load()) (void)wait_cv_.WaitFor(wait_mu_, std::chrono::milliseconds(100));
}

}  // namespace korvel::dadaze::engine
