/*
 * Stands in for a tun with queues in memory, shared between a test and an engine. Injected packets
 * wait in in_ until a device read pops them; device writes land in out_ until Take or TakeVnet
 * pops them. The pipe's one mutex guards all of its state, and its one condition variable wakes
 * readers and takers alike, so each waiter rechecks its own condition.
 */
#include "dadaze/engine/testing/memory_device.h"

#include <algorithm>
#include <cstring>

namespace korvel::dadaze::engine::testing {

// One queue's view of the pipe. It holds only its routes, its number and its nudge; the rest lives
// in the pipe, so all queues draw on the same packets and closing one closes them all.
class MemoryDevice : public Device {
 public:
  // The routes are copied before the body moves spec into the pipe. Clearing closed_ lets a later
  // device reopen a pipe that an earlier one closed; packets and counts already there stay.
  MemoryDevice(std::shared_ptr<MemoryPipe> p, DeviceSpec spec)
      : p_(std::move(p)), routes_(spec.routes) {
    std::lock_guard l(p_->mu_);
    p_->spec_ = std::move(spec);
    p_->closed_ = false;
    p_->activated_ = false;
  }
  // A further queue of the same pipe, the queue-th.
  MemoryDevice(std::shared_ptr<MemoryPipe> p, RouteTree routes, size_t queue)
      : p_(std::move(p)), routes_(std::move(routes)), queue_(queue) {}
  Status Activate() override {
    std::lock_guard l(p_->mu_);
    p_->activated_ = true;
    return Ok();
  }
  Status Close() override {
    std::lock_guard l(p_->mu_);
    p_->closed_ = true;
    p_->cv_.notify_all();
    return Ok();
  }
  std::string Name() const override { return "memory"; }
  std::vector<IPPrefix> Networks() const override {
    std::lock_guard l(p_->mu_);
    return p_->spec_.networks;
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    VnetHdr hdr;
    return ReadVnet(buf, hdr);
  }
  Result<size_t> ReadVnet(std::span<uint8_t> buf, VnetHdr& hdr) override {
    std::unique_lock l(p_->mu_);
    p_->cv_.wait(l, [&] { return p_->closed_ || !p_->in_.empty(); });
    // Closing wins over waiting packets: what is still in in_ isn't read after it.
    if (p_->closed_) return Fail(kErrDeviceClosed);
    return Pop(buf, hdr);
  }
  bool Polls() const override {
    std::lock_guard l(p_->mu_);
    return p_->polls_;
  }
  Result<size_t> TryReadVnet(std::span<uint8_t> buf, VnetHdr& hdr) override {
    std::lock_guard l(p_->mu_);
    if (p_->closed_) return Fail(kErrDeviceClosed);
    if (!p_->answers_.empty()) {
      const Bytes a = std::move(p_->answers_.front());
      p_->answers_.pop_front();
      // An answer goes up as a plain packet, with a default header.
      hdr = VnetHdr();
      const size_t n = std::min(a.size(), buf.size());
      std::memcpy(buf.data(), a.data(), n);
      return n;
    }
    // Size 0 means nothing to read now, not an error.
    if (p_->in_.empty()) return size_t{0};
    return Pop(buf, hdr);
  }
  bool BlocksInRead() const override {
    std::lock_guard l(p_->mu_);
    return p_->polls_ && p_->blocks_;
  }
  Status Wait() override {
    std::unique_lock l(p_->mu_);
    // Returns Ok after 500 ms even with nothing to read, so the caller finds out by trying a read.
    // Packets in answers_ don't end the wait early.
    p_->cv_.wait_for(l, std::chrono::milliseconds(500),
                     [&] { return p_->closed_ || !p_->in_.empty(); });
    if (p_->closed_) return Fail(kErrDeviceClosed);
    return Ok();
  }
  Result<size_t> Write(std::span<const uint8_t> packet) override {
    std::lock_guard l(p_->mu_);
    p_->out_.emplace_back(VnetHdr(), Bytes(packet.begin(), packet.end()));
    // Answer looks at the back of out_, so it follows the append, under the same lock.
    Answer();
    Count();
    p_->cv_.notify_all();
    return packet.size();
  }
  bool TakesSegments() const override {
    std::lock_guard l(p_->mu_);
    return p_->segments_;
  }
  size_t ReadersPerQueue() const override {
    std::lock_guard l(p_->mu_);
    return p_->readers_;
  }
  Result<size_t> WriteVnet(std::span<const Joiner::Part> parts) override {
    // The parts together are a header and then the packet. The header is split off for out_, but
    // the size returned includes it.
    const Bytes hdr_and_packet = Gather(parts);
    if (hdr_and_packet.size() < VnetHdr::kSize) return Fail("memory device: no header");
    std::lock_guard l(p_->mu_);
    p_->out_.emplace_back(VnetHdr::Read(hdr_and_packet.data()),
                          Bytes(hdr_and_packet.begin() + VnetHdr::kSize, hdr_and_packet.end()));
    Answer();
    Count();
    p_->cv_.notify_all();
    return hdr_and_packet.size();
  }
  // Needs no lock: routes_ is this device's own copy and isn't changed after construction.
  std::span<const Gateway> RoutesFor(IPAddr addr) const override { return routes_.For(addr); }
  bool SupportsMultiqueue() const override {
    std::lock_guard l(p_->mu_);
    return p_->queues_;
  }
  Result<std::unique_ptr<Device>> NewMultiQueueReader() override {
    // SupportsMultiqueue takes the pipe's lock itself, so it is called before the lock below;
    // std::mutex can't be taken twice by one thread.
    if (!SupportsMultiqueue()) return Fail("memory device: no multiqueue");
    size_t queue = 0;
    {
      std::lock_guard l(p_->mu_);
      // Counts up first: the first further queue is 1, as 0 is the device's own.
      queue = ++p_->queues_made_;
    }
    return std::unique_ptr<Device>(new MemoryDevice(p_, routes_, queue));
  }
  bool Nudges() const override { return SupportsMultiqueue(); }
  void Nudge() override {
    std::lock_guard l(p_->mu_);
    nudged_ = true;
    // Wakes every waiter on the pipe, but only this queue sees its nudged_ set; the others go back
    // to waiting.
    p_->cv_.notify_all();
  }
  Status WaitOrNudge() override {
    std::unique_lock l(p_->mu_);
    p_->cv_.wait(l, [&] { return p_->closed_ || !p_->in_.empty() || nudged_; });
    // A nudge that comes before the wait is kept until here, and several before one wake-up count
    // as one. A wake-up for a packet uses up a pending nudge too.
    nudged_ = false;
    if (p_->closed_) return Fail(kErrDeviceClosed);
    return Ok();
  }

 private:
  // A write counted, in all and for this queue; under the pipe's lock.
  void Count() {
    // One entry for each entry of out_, in the same order; TakeVnet pops the two together.
    p_->out_queues_.push_back(queue_);
    ++p_->written_;
    // Grows to the highest queue written so far: a first write through queue 2 makes three counts,
    // 0, 0 and 1.
    if (p_->per_queue_.size() <= queue_) p_->per_queue_.resize(queue_ + 1);
    ++p_->per_queue_[queue_];
  }
  // The answer to the packet just written, if the pipe makes one.
  void Answer() {
    if (!p_->answer_) return;
    // Runs with the pipe's lock held, so the function must not call back into the pipe.
    std::optional<Bytes> a = p_->answer_(p_->out_.back().second);
    if (a) p_->answers_.push_back(std::move(*a));
  }
  // The caller holds the lock and has seen that in_ isn't empty. A packet longer than buf is cut
  // to it and the rest dropped: 1500 bytes into 1000 gives 1000.
  size_t Pop(std::span<uint8_t> buf, VnetHdr& hdr) {
    auto [h, pkt] = std::move(p_->in_.front());
    p_->in_.pop_front();
    hdr = h;
    const size_t n = std::min(pkt.size(), buf.size());
    std::memcpy(buf.data(), pkt.data(), n);
    return n;
  }

  std::shared_ptr<MemoryPipe> p_;
  RouteTree routes_;
  const size_t queue_ = 0;  // the device's own is queue 0
  bool nudged_ = false;     // under p_->mu_
};

void MemoryPipe::Inject(Bytes pkt) { InjectSegment(VnetHdr(), std::move(pkt)); }

void MemoryPipe::InjectSegment(const VnetHdr& hdr, Bytes seg) {
  std::lock_guard l(mu_);
  in_.emplace_back(hdr, std::move(seg));
  cv_.notify_all();
}

void MemoryPipe::TakeSegments(bool on) {
  std::lock_guard l(mu_);
  segments_ = on;
}

void MemoryPipe::Poll(bool on) {
  std::lock_guard l(mu_);
  polls_ = on;
}

void MemoryPipe::BlockInRead(bool on) {
  std::lock_guard l(mu_);
  blocks_ = on;
}

void MemoryPipe::ReadersPerQueue(size_t n) {
  std::lock_guard l(mu_);
  readers_ = n;
}

void MemoryPipe::Queues(bool on) {
  std::lock_guard l(mu_);
  queues_ = on;
}

void MemoryPipe::AnswerWrites(std::function<std::optional<Bytes>(const Bytes&)> answer) {
  std::lock_guard l(mu_);
  answer_ = std::move(answer);
}

std::optional<Bytes> MemoryPipe::Take(std::chrono::milliseconds wait) {
  VnetHdr hdr;
  return TakeVnet(&hdr, wait);
}

std::optional<Bytes> MemoryPipe::TakeVnet(VnetHdr* hdr, std::chrono::milliseconds wait,
                                          size_t* queue) {
  std::unique_lock l(mu_);
  // Nothing written within wait gives nullopt and leaves *hdr and *queue untouched.
  if (!cv_.wait_for(l, wait, [&] { return !out_.empty(); })) return std::nullopt;
  auto [h, b] = std::move(out_.front());
  out_.pop_front();
  if (queue != nullptr) *queue = out_queues_.front();
  out_queues_.pop_front();
  *hdr = h;
  return b;
}

size_t MemoryPipe::Written() const {
  std::lock_guard l(mu_);
  // Counts all writes so far; taking packets doesn't lower it.
  return written_;
}
std::vector<size_t> MemoryPipe::WrittenPerQueue() const {
  std::lock_guard l(mu_);
  return per_queue_;
}
bool MemoryPipe::Activated() const {
  std::lock_guard l(mu_);
  return activated_;
}
bool MemoryPipe::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}
DeviceSpec MemoryPipe::Spec() const {
  std::lock_guard l(mu_);
  return spec_;
}

// The factory shares ownership of the pipe, and so does each device it makes. Each call replaces
// the spec that Spec returns and marks the pipe open and not activated.
DeviceFactory MemoryFactory(std::shared_ptr<MemoryPipe> pipe) {
  return [pipe](const DeviceSpec& spec) -> Result<std::unique_ptr<Device>> {
    return std::unique_ptr<Device>(new MemoryDevice(pipe, spec));
  };
}

}  // namespace korvel::dadaze::engine::testing
