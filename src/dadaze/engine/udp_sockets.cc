#include "dadaze/engine/udp_sockets.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace korvel::dadaze::engine {
namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// After the system refused a socket, the listener alone serves for a while.
constexpr int64_t kRetryAfter = 1'000'000'000;
// Reads of a busy socket in a row before the others are looked at.
constexpr int kHotReads = 4;

bool Watch(int ep, UDPConn* c) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c;
  return ::epoll_ctl(ep, EPOLL_CTL_ADD, c->Fd(), &ev) == 0;
}

}  // namespace

UdpSockets::UdpSockets() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {}

UdpSockets::~UdpSockets() {
  Reset();
  if (ep_ >= 0) ::close(ep_);
}

void UdpSockets::Set(std::unique_ptr<UDPConn> listener) {
  WriterLock l(mu_);
  conns_.clear();
  closing_.clear();
  held_ = closing_any_ = false;
  hot_ = nullptr;
  if (listener_ && ep_ >= 0) ::epoll_ctl(ep_, EPOLL_CTL_DEL, listener_->Fd(), nullptr);
  listener_ = std::move(listener);
  // Without the wait set the listener is read alone, as it was before
  // there were connected sockets.
  watching_ = listener_ && ep_ >= 0 && Watch(ep_, listener_.get());
}

UDPConn* UdpSockets::Listener() const {
  ReaderLock l(mu_);
  return listener_.get();
}

void UdpSockets::Shutdown() {
  ReaderLock l(mu_);
  if (listener_) listener_->Shutdown();
}

uint16_t UdpSockets::Port() const {
  ReaderLock l(mu_);
  return listener_ ? listener_->Local().port : 0;
}

bool UdpSockets::Send(const AddrPort& to, std::span<const uint8_t> dg) {
  ReaderLock l(mu_);
  auto it = conns_.find(to);
  UDPConn* c = it != conns_.end() ? it->second.sock.get() : listener_.get();
  return c != nullptr && c->Send(to, dg).has_value();
}

bool UdpSockets::SendSegments(const AddrPort& to, std::span<const uint8_t> b, size_t seg) {
  ReaderLock l(mu_);
  auto it = conns_.find(to);
  UDPConn* c = it != conns_.end() ? it->second.sock.get() : listener_.get();
  return c != nullptr && c->SendSegments(to, b, seg).has_value();
}

Result<size_t> UdpSockets::TryRead(UDPConn& c, std::span<std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, std::span<AddrPort> from,
                                   std::span<size_t> segs) {
  return c.RecvMany(bufs, sizes, from, segs, false);
}

uint64_t UdpSockets::LastMade() const {
  ReaderLock l(mu_);
  return made_;
}

void UdpSockets::ReleaseHeld(uint64_t upto) {
  WriterLock l(mu_);
  bool more = false;
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn& c = it->second;
    if (c.state == State::kHeld && c.made > upto) {
      more = true;
    } else if (c.state == State::kHeld) {
      if (!Watch(ep_, c.sock.get())) {
        // Not to be waited for: read out and closed, and its peer is the
        // listener's again.
        closing_.push_back(std::move(c));
        it = conns_.erase(it);
        closing_any_ = true;
        continue;
      }
      c.state = State::kRead;
    }
    ++it;
  }
  held_ = more;
}

void UdpSockets::Close(UDPConn* c) {
  std::unique_ptr<UDPConn> gone;
  {
    WriterLock l(mu_);
    auto it = std::find_if(closing_.begin(), closing_.end(),
                           [c](const Conn& x) { return x.sock.get() == c; });
    if (it == closing_.end()) return;
    if (it->state == State::kRead) ::epoll_ctl(ep_, EPOLL_CTL_DEL, c->Fd(), nullptr);
    gone = std::move(it->sock);
    closing_.erase(it);
    closing_any_ = !closing_.empty();
  }
  if (hot_ == c) hot_ = nullptr;
}

Result<UdpSockets::Got> UdpSockets::Recv(std::span<std::span<uint8_t>> bufs,
                                         std::span<size_t> sizes, std::span<AddrPort> from,
                                         std::span<size_t> segs) {
  for (;;) {
    UDPConn* const l = Listener();
    if (l == nullptr || l->IsDown()) return Fail("listener shut down");
    if (!watching_.load(std::memory_order_relaxed))
      return Got{.count = KORVEL_TRY(l->RecvMany(bufs, sizes, from, segs)), .listener = true};
    // What a held socket's peer sent before it was made goes first.
    // (Only the sockets made before the listener was found empty: one
    // made meanwhile waits for the next look.)
    if (held_.load(std::memory_order_acquire)) {
      const uint64_t made = LastMade();
      const size_t n = KORVEL_TRY(TryRead(*l, bufs, sizes, from, segs));
      if (n > 0) return Got{.count = n, .listener = true};
      ReleaseHeld(made);
    }
    // A socket given up: read out, then closed.
    if (closing_any_.load(std::memory_order_acquire)) {
      UDPConn* c = nullptr;
      {
        ReaderLock lk(mu_);
        if (!closing_.empty()) c = closing_.back().sock.get();
      }
      if (c != nullptr) {
        Result<size_t> n = TryRead(*c, bufs, sizes, from, segs);
        if (n && *n > 0) return Got{.count = *n, .listener = false};
        Close(c);
        continue;
      }
    }
    UDPConn* c = std::exchange(hot_, nullptr);
    if (c == nullptr) {
      hot_reads_ = 0;
      epoll_event ev{};
      const int k = ::epoll_wait(ep_, &ev, 1, 200);
      if (k <= 0) continue;  // the bounded wait, or a signal
      c = static_cast<UDPConn*>(ev.data.ptr);
    }
    Result<size_t> n = TryRead(*c, bufs, sizes, from, segs);
    if (!n) {
      // A connected socket reports what the network said of its peer (an
      // unreachable port): nothing of the listener's.
      if (c == l) return Fail(n.error());
      continue;
    }
    if (*n == 0) continue;
    if (*n == bufs.size() && ++hot_reads_ <= kHotReads) hot_ = c;
    return Got{.count = *n, .listener = c == l};
  }
}

void UdpSockets::Connect(const AddrPort& peer) {
  if (!watching_.load(std::memory_order_relaxed) || !peer.valid() || peer.port == 0) return;
  {
    ReaderLock l(mu_);
    if (!listener_ || listener_->IsDown() || conns_.contains(peer) ||
        conns_.size() >= kMaxConnected)
      return;
  }
  {
    WriterLock l(mu_);
    // One given up a moment ago serves again, as it was.
    auto it = std::find_if(closing_.begin(), closing_.end(),
                           [&](const Conn& x) { return x.sock->Peer() == peer; });
    if (it != closing_.end()) {
      if (it->state == State::kHeld) held_ = true;
      conns_.emplace(peer, std::move(*it));
      closing_.erase(it);
      closing_any_ = !closing_.empty();
      return;
    }
  }
  if (Now() < retry_at_.load(std::memory_order_relaxed)) return;
  Result<std::unique_ptr<UDPConn>> fresh = Fail("no listener");
  {
    ReaderLock l(mu_);
    if (listener_) fresh = listener_->ConnectTo(peer);
  }
  if (!fresh) {
    retry_at_.store(Now() + kRetryAfter, std::memory_order_relaxed);
    return;
  }
  WriterLock l(mu_);
  if (!listener_ || conns_.contains(peer)) return;
  // Connected by now: whatever its peer sends from here on waits in it.
  conns_.emplace(peer, Conn{.sock = std::move(*fresh), .state = State::kHeld, .made = ++made_});
  held_.store(true, std::memory_order_release);
}

void UdpSockets::Retain(const std::vector<AddrPort>& in_use) {
  WriterLock l(mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (std::find(in_use.begin(), in_use.end(), it->first) != in_use.end()) {
      ++it;
      continue;
    }
    closing_.push_back(std::move(it->second));
    it = conns_.erase(it);
  }
  closing_any_ = !closing_.empty();
}

std::vector<AddrPort> UdpSockets::Connected() const {
  ReaderLock l(mu_);
  std::vector<AddrPort> out;
  for (const auto& [peer, c] : conns_) out.push_back(peer);
  return out;
}

}  // namespace korvel::dadaze::engine
