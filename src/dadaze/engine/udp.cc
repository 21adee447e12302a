#include "dadaze/engine/udp.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/gotext.h"
#include "dadaze/engine/syserr.h"

namespace korvel::dadaze::engine {

UDPConn::~UDPConn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<UDPConn>> UDPConn::Listen(std::string_view host, int port) {
  if (port < 0 || port > 65535) return Fail(fmt::format("listen.port {} isn't a port", port));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  IPAddr ip = IPAddr::V6({});
  if (!host.empty() && host != "::") {
    Result<IPAddr> a = IPAddr::Parse(host);
    if (!a) return Fail("listen.host " + Quote(host) + " isn't an address");
    ip = a->Unmap();
  }
  auto c = std::make_unique<UDPConn>();
  c->v6_ = !ip.Is4();
  c->fd_ = ::socket(c->v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return Fail(SysErr("listen: socket"));
  if (c->v6_) {
    int off = 0;
    ::setsockopt(c->fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // Room for bursts: the reader drains one datagram at a time.
  int buf = 4 << 20;
  ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // A bounded wait, so a reader notices a shutdown even where the wake-up
  // below does not reach it.
  timeval tv{0, 200000};
  ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage sa;
  const socklen_t len = AddrPort{ip, static_cast<uint16_t>(port)}.ToSockaddr(sa, c->v6_);
  if (::bind(c->fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0)
    return Fail(
        SysErr(fmt::format("listen: bind {}", AddrPort{ip, static_cast<uint16_t>(port)}.String())));
  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  ::getsockname(c->fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
  c->local_ = AddrPort::FromSockaddr(bound);
  return c;
}

Result<size_t> UDPConn::RecvMany(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<AddrPort> from) {
  constexpr size_t kMax = 64;
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  sockaddr_storage sa[kMax];
  const size_t n = std::min({bufs.size(), sizes.size(), from.size(), kMax});
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &sa[i];
    msgs[i].msg_hdr.msg_namelen = sizeof sa[i];
  }
  for (;;) {
    if (down_.load(std::memory_order_relaxed)) return Fail("listener shut down");
    const int got = ::recvmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(SysErr("recvmmsg"));
    }
    if (down_.load(std::memory_order_relaxed)) return Fail("listener shut down");
    for (int i = 0; i < got; ++i) {
      // A datagram cut to its buffer is no datagram of ours.
      sizes[i] = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
      from[i] = AddrPort::FromSockaddr(sa[i]);
    }
    return static_cast<size_t>(got);
  }
}

Status UDPConn::Send(const AddrPort& to, std::span<const uint8_t> b) {
  if (!v6_ && !to.ip.Is4()) return Fail("sendto: an IPv6 peer on an IPv4 listener");
  sockaddr_storage sa;
  const socklen_t len = to.ToSockaddr(sa, v6_);
  if (::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), len) < 0)
    return Fail(SysErr("sendto"));
  return Ok();
}

void UDPConn::Shutdown() {
  down_.store(true);
  // Wakes a reader blocked in recvfrom, even on an unconnected socket.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace korvel::dadaze::engine
