// The calm path: while the socket and every device queue are calm, the
// first UDP reader waits on all of them in one call and serves each
// itself, so that a lone packet, either way, wakes one thread; the first
// sign of more than it keeps up with hands the work back to the readers
// of receive.cc and device_io.cc. Every read goes through the same turns
// as theirs, so counters, flows and the replay window see the same order.
#include <algorithm>
#include <atomic>

#include "dadaze/engine/datapath.h"
#include "dadaze/engine/running_engine.h"

namespace korvel::dadaze::engine {
namespace {
// The socket's tag in the calm Poller; a device queue's is its index.
constexpr uint64_t kSocketTag = ~uint64_t{0};
}  // namespace

void DataPath::PrepareCalm(UDPConn* conn) {
  calm_poller_.reset();
  const std::vector<Device*> readers = Readers();
  if (readers.empty() || readers.size() != turns_.size()) return;
  for (const Device* d : readers)
    if (!d->Polls() || d->WaitFd() < 0) return;
  Result<std::unique_ptr<Poller>> p = Poller::New();
  if (!p) {
    e_.log.Fault(Level::kDebug, "The calm path is off", p.error());
    return;
  }
  Status ok = (*p)->Add(conn->WaitFd(), kSocketTag);
  for (size_t q = 0; ok && q < readers.size(); ++q) ok = (*p)->Add(readers[q]->WaitFd(), q);
  if (!ok) {
    e_.log.Fault(Level::kDebug, "The calm path is off", ok.error());
    return;
  }
  calm_poller_ = std::move(*p);
}

bool DataPath::CanBeCalm() {
  if (!calm_poller_ || stopping_.load(std::memory_order_relaxed)) return false;
  bool quiet = true;
  for (const auto& t : turns_) {
    const uint64_t p = t->packets.load(std::memory_order_relaxed);
    t->idle = p == t->packets_noted ? t->idle + 1 : 0;
    t->packets_noted = p;
    if (!t->quiet_seen.load(std::memory_order_acquire) && t->idle < kQuiet) quiet = false;
  }
  if (!quiet) return false;
  // No further UDP reader may be awake: it could be waiting in the socket's
  // read, holding the reads' lock, while this one waits for the queues.
  MutexLock l(busy_mu_);
  return !busy_ && awake_ == 0;
}

void DataPath::NoteCalm() {
  if (Calm()) {
    if (busy_seen_.load(std::memory_order_relaxed)) EndCalm();
    return;
  }
  if (!CanBeCalm()) return;
  for (const auto& t : turns_) t->calm_run = 0;
  MutexLock l(calm_mu_);
  calm_ = true;
  calm_seen_.store(true, std::memory_order_release);
}

void DataPath::EndCalm() {
  if (!Calm()) return;
  {
    MutexLock l(calm_mu_);
    calm_ = false;
    calm_seen_.store(false, std::memory_order_release);
  }
  calm_cv_.NotifyAll();
}

void DataPath::StandByWhileCalm() {
  MutexLock l(calm_mu_);
  while (calm_ && !stopping_.load()) calm_cv_.Wait(calm_mu_);
}

bool DataPath::ServeQueue(size_t q, bool failed, CutSpace& cs) {
  // One read a wait: the next wait returns at once while more is there. A
  // queue that still had packets kCalmDrain waits in a row is busy; a
  // failing one is left to its reader, which backs off and reports.
  Turns& t = *turns_[q];
  Result<bool> r = ReadQueue(q, ThreadFrame(), cs, QueueWait::kTurn);
  if (!r) failed = true;
  t.calm_run = r && *r ? t.calm_run + 1 : 0;
  if (failed || t.calm_run >= kCalmDrain) EndCalm();
  return r && *r;
}

Result<size_t> DataPath::CalmRead(UDPConn* conn, UdpBatch& b, uint64_t& ticket, CutSpace& cs) {
  Poller::Ready ready[8];
  // Waits in a row that found nothing to read: a descriptor that stays
  // ready with nothing there would have this thread spin.
  size_t idle = 0;
  while (Calm()) {
    if (idle >= kCalmDrain) {
      EndCalm();
      break;
    }
    ++idle;
    const size_t n = KORVEL_TRY(calm_poller_->Wait(ready));
    bool socket = false;
    for (size_t q = 0; q < turns_.size(); ++q) {
      const auto at =
          std::find_if(ready, ready + n, [q](const Poller::Ready& r) { return r.tag == q; });
      if (at == ready + n) {
        turns_[q]->calm_run = 0;
      } else if (Calm() && ServeQueue(q, at->failed, cs)) {
        idle = 0;
      }
    }
    for (size_t i = 0; i < n; ++i) socket = socket || ready[i].tag == kSocketTag;
    if (!socket) continue;
    const size_t got = KORVEL_TRY(ReadBatch(conn, b, ticket, false));
    if (got > 0) return got;
    if (conn->IsDown()) return Fail("listener shut down");
  }
  return size_t{0};
}

}  // namespace korvel::dadaze::engine
