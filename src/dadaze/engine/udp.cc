#include "dadaze/engine/udp.h"

#include <fmt/format.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/gotext.h"
#include "dadaze/engine/syserr.h"

namespace korvel::dadaze::engine {

UDPConn::~UDPConn() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A datagram socket of the family asked for with the options every engine
// socket has; -1 when the system refused one. gro says whether coalescing
// is to be asked for, and is left telling whether it is on.
int NewSocket(bool v6, bool& gro) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  if (v6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // Room for bursts. What arrives while the readers are held up (a reader
  // not scheduled for a few milliseconds, or waiting for the buffers it
  // lent a writer) waits here, and what overflows is lost to its flow:
  // eight streams on four cores had their senders send again 100-1,800
  // segments a 256 MiB transfer at the usual ceiling of 4 MiB, and none at
  // 16. Past the ceiling where the engine may (it opens the tun, so it
  // mostly can), else up to it.
  int buf = 4 << 20;
  if (int rbuf = 16 << 20; ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rbuf, sizeof rbuf) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // Coalescing of what arrives: many datagrams a read where the kernel
  // offers it.
  int on = 1;
  gro = gro && ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  // A bounded wait, so a reader notices a shutdown even where the wake-up
  // does not reach it.
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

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
  c->gro_ = true;
  c->fd_ = NewSocket(c->v6_, c->gro_);
  if (c->fd_ < 0) return Fail(SysErr("listen: socket"));
  sockaddr_storage sa;
  const socklen_t len = AddrPort{ip, static_cast<uint16_t>(port)}.ToSockaddr(sa, c->v6_);
  if (::bind(c->fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0)
    return Fail(
        SysErr(fmt::format("listen: bind {}", AddrPort{ip, static_cast<uint16_t>(port)}.String())));
  // Shared only from here on, with the connected sockets of this process:
  // the bind above still fails on a port that another socket holds.
  int on = 1;
  ::setsockopt(c->fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  ::getsockname(c->fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
  c->local_ = AddrPort::FromSockaddr(bound);
  return c;
}

Result<std::unique_ptr<UDPConn>> UDPConn::ConnectTo(const AddrPort& peer) const {
  if (!v6_ && !peer.ip.Is4()) return Fail("connect: an IPv6 peer on an IPv4 listener");
  auto c = std::make_unique<UDPConn>();
  c->v6_ = v6_;
  c->gro_ = gro_;
  c->gso_ = gso_.load(std::memory_order_relaxed);
  c->fd_ = NewSocket(v6_, c->gro_);
  if (c->fd_ < 0) return Fail(SysErr("connect: socket"));
  int on = 1;
  if (::setsockopt(c->fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return Fail(SysErr("connect: SO_REUSEPORT"));
  sockaddr_storage sa;
  // The listener's own address and port: a dual-stack listener's is the
  // unspecified IPv6 address, which FromSockaddr keeps as it is.
  socklen_t len = local_.ToSockaddr(sa, v6_);
  if (::bind(c->fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0)
    return Fail(SysErr(fmt::format("connect: bind {}", local_.String())));
  len = peer.ToSockaddr(sa, v6_);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0)
    return Fail(SysErr(fmt::format("connect {}", peer.String())));
  c->local_ = local_;
  c->peer_ = peer;
  return c;
}

Result<size_t> UDPConn::RecvMany(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<AddrPort> from, std::span<size_t> segs, bool wait) {
  constexpr size_t kMax = 64;
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  sockaddr_storage sa[kMax];
  alignas(cmsghdr) uint8_t ctl[kMax][CMSG_SPACE(sizeof(int))];
  const size_t n = std::min({bufs.size(), sizes.size(), from.size(), kMax});
  // On a coalescing socket the sizes come with every read.
  const bool gro = gro_;
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &sa[i];
    msgs[i].msg_hdr.msg_namelen = sizeof sa[i];
    if (gro) {
      msgs[i].msg_hdr.msg_control = ctl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
    }
  }
  for (;;) {
    if (down_.load(std::memory_order_relaxed)) return Fail("listener shut down");
    const int got = ::recvmmsg(fd_, msgs, static_cast<unsigned>(n),
                               wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (wait) continue;
        return 0;
      }
      return Fail(SysErr("recvmmsg"));
    }
    if (down_.load(std::memory_order_relaxed)) return Fail("listener shut down");
    for (int i = 0; i < got; ++i) {
      // A datagram cut to its buffer is no datagram of ours.
      sizes[i] = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
      from[i] = AddrPort::FromSockaddr(sa[i]);
      if (static_cast<size_t>(i) < segs.size()) segs[i] = 0;
      if (!gro) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
           c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
          // A caller without room for the sizes can't cut: the lot is lost.
          if (static_cast<size_t>(i) >= segs.size()) {
            sizes[i] = 0;
          } else if (seg > 0 && static_cast<size_t>(seg) < sizes[i]) {
            segs[i] = static_cast<size_t>(seg);
          }
        }
    }
    return static_cast<size_t>(got);
  }
}

bool UDPConn::Dest(const AddrPort& to, sockaddr_storage& sa, socklen_t& len) const {
  if (!v6_ && !to.ip.Is4()) return false;
  len = to == peer_ ? 0 : to.ToSockaddr(sa, v6_);
  return true;
}

Status UDPConn::Send(const AddrPort& to, std::span<const uint8_t> b) {
  sockaddr_storage sa;
  socklen_t len = 0;
  if (!Dest(to, sa, len)) return Fail("sendto: an IPv6 peer on an IPv4 listener");
  sockaddr* const name = len ? reinterpret_cast<sockaddr*>(&sa) : nullptr;
  // A connected socket reports an error the network sent back (its peer's
  // port unreachable a moment ago) on the next send, which it fails: once
  // more then.
  for (int i = 0;; ++i)
    if (::sendto(fd_, b.data(), b.size(), 0, name, len) >= 0) {
      return Ok();
    } else if (errno != ECONNREFUSED || !peer_.valid() || i > 0) {
      return Fail(SysErr("sendto"));
    }
}

Status UDPConn::SendSegments(const AddrPort& to, std::span<const uint8_t> b, size_t seg) {
  if (seg == 0 || b.size() <= seg) return Send(to, b);
  sockaddr_storage sa;
  socklen_t salen = 0;
  if (!Dest(to, sa, salen)) return Fail("sendto: an IPv6 peer on an IPv4 listener");
  void* const name = salen ? &sa : nullptr;
  // The kernel takes at most 64 segments and 64 KiB of datagrams a call.
  constexpr size_t kMaxSegs = kMaxSegments;
  const size_t per = SegmentsPerSend(seg);
  size_t off = 0;
  bool retried = false;  // past an error the network sent back (see Send)
  while (off < b.size()) {
    const size_t chunk = std::min(b.size() - off, per * seg);
    if (gso_.load(std::memory_order_relaxed) && chunk > seg) {
      iovec iov{const_cast<uint8_t*>(b.data() + off), chunk};
      alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr m{};
      m.msg_name = name;
      m.msg_namelen = salen;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t s = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &s, sizeof s);
      if (::sendmsg(fd_, &m, 0) >= 0) {
        off += chunk;
        continue;
      }
      if (errno == ECONNREFUSED && peer_.valid() && !std::exchange(retried, true)) continue;
      // A kernel or route that can't segment: many datagrams a call from
      // now on. Anything else costs these datagrams only.
      if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP)
        return Fail(SysErr("sendmsg"));
      gso_.store(false);
    }
    mmsghdr msgs[kMaxSegs];
    iovec iov[kMaxSegs];
    size_t k = 0;
    for (size_t at = 0; at < chunk; at += seg, ++k) {
      iov[k] = {const_cast<uint8_t*>(b.data() + off + at), std::min(seg, chunk - at)};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = name;
      msgs[k].msg_hdr.msg_namelen = salen;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    size_t sent = 0;
    while (sent < k) {
      const int r = ::sendmmsg(fd_, msgs + sent, static_cast<unsigned>(k - sent), 0);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == ECONNREFUSED && peer_.valid() && !std::exchange(retried, true))
          continue;
        return Fail(SysErr("sendmmsg"));
      }
      sent += static_cast<size_t>(r);
    }
    off += chunk;
  }
  return Ok();
}

void UDPConn::DisableOffloads() {
  gso_.store(false);
  int off = 0;
  if (gro_) ::setsockopt(fd_, SOL_UDP, UDP_GRO, &off, sizeof off);
  gro_ = false;
}

void UDPConn::Shutdown() {
  down_.store(true);
  // Wakes a reader blocked in recvfrom, even on an unconnected socket.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace korvel::dadaze::engine
