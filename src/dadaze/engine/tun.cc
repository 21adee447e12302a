#include "dadaze/engine/tun.h"

// clang-format off
// glibc's net/if.h first: linux/if.h then leaves out what it defines.
#include <net/if.h>
// clang-format on
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "dadaze/engine/syserr.h"

namespace korvel::dadaze::engine {
namespace {

// One rtnetlink request, built in place and sent with an acknowledgement.
class NetlinkRequest {
 public:
  NetlinkRequest(uint16_t type, uint16_t flags) {
    std::memset(buf_, 0, sizeof buf_);
    hdr()->nlmsg_len = NLMSG_LENGTH(0);
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  }
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_); }
  // The fixed part after the header (ifinfomsg, ifaddrmsg, rtmsg).
  template <class T>
  T* Body() {
    hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(T));
    return reinterpret_cast<T*>(NLMSG_DATA(hdr()));
  }
  void Attr(uint16_t type, const void* data, size_t len) {
    const size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
    auto* rta = reinterpret_cast<rtattr*>(buf_ + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
    hdr()->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(rta->rta_len));
  }
  // An attribute holding attributes (RTA_METRICS); returns where it began.
  size_t Nest(uint16_t type) {
    const size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
    auto* rta = reinterpret_cast<rtattr*>(buf_ + at);
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(0);
    hdr()->nlmsg_len = static_cast<uint32_t>(at + RTA_LENGTH(0));
    return at;
  }
  void EndNest(size_t at) {
    auto* rta = reinterpret_cast<rtattr*>(buf_ + at);
    rta->rta_len = static_cast<uint16_t>(hdr()->nlmsg_len - at);
  }

  // Sends the request and waits for its acknowledgement.
  Status Run(std::string_view what) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return Fail(SysErr(fmt::format("{}: netlink socket", what)));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    hdr()->nlmsg_seq = 1;
    Status st = Ok();
    if (::sendto(fd, buf_, hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      st = Fail(SysErr(fmt::format("{}: netlink send", what)));
    } else {
      char reply[4096];
      const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      if (n < 0) {
        st = Fail(SysErr(fmt::format("{}: netlink receive", what)));
      } else {
        auto* h = reinterpret_cast<nlmsghdr*>(reply);
        if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != NLMSG_ERROR) {
          st = Fail(fmt::format("{}: netlink gave no acknowledgement", what));
        } else if (const int err = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error; err != 0) {
          st = Fail(SysErr(what, -err));
        }
      }
    }
    ::close(fd);
    return st;
  }

 private:
  alignas(nlmsghdr) char buf_[1024];
};

uint8_t Family(const IPAddr& a) { return a.Is4() ? AF_INET : AF_INET6; }

// The routes the system's table gets: unsafe routes (with gateways) and the
// peer networks' routes, when marked to be installed. tun.routes only
// narrow the MTU of a part of our own networks, which the device's address
// already routes.
bool Installed(const Route& r) { return r.Install && (!r.Via.empty() || r.Peer); }

// TUNSETOFFLOAD's bits (the UDP ones are newer than some headers).
constexpr unsigned kCsum = TUN_F_CSUM;
constexpr unsigned kTSO = TUN_F_TSO4 | TUN_F_TSO6;
constexpr unsigned kUSO = 0x20 | 0x40;  // TUN_F_USO4 | TUN_F_USO6

// Makes fd (opened non-blocking) block where the kernel still reads it
// without waiting when asked (RWF_NOWAIT): true then; else it stays as it
// was. Nothing waits in a queue this early, or a packet there is lost.
bool BlockWhereAsked(int fd, bool vnet) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return false;
  std::vector<uint8_t> buf(VnetHdr::kSize + 65536);
  iovec iov{buf.data(), vnet ? buf.size() : buf.size() - VnetHdr::kSize};
  if (::preadv2(fd, &iov, 1, -1, RWF_NOWAIT) >= 0 || errno == EAGAIN) return true;
  (void)::fcntl(fd, F_SETFL, fl);
  return false;
}

}  // namespace

Result<std::unique_ptr<Tun>> Tun::Open(const DeviceSpec& spec) {
  if (spec.name.size() >= IFNAMSIZ) return Fail("tun.dev: the name is longer than 15 bytes");
  std::unique_ptr<Tun> t(new Tun);
  t->spec_ = spec;
  t->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (t->fd_ < 0) return Fail(SysErr("tun: open /dev/net/tun"));
  // A device of that name already there is somebody else's (a queue of it
  // may be ours): it must outlive Close.
  const bool existed = !spec.name.empty() && ::if_nametoindex(spec.name.c_str()) != 0;
  // The most the kernel takes of: a queue per reader, the virtio-net
  // header; a kernel without them gets the plain device, one packet a read.
  const short vnet = spec.offloads ? IFF_VNET_HDR : 0;
  const short mq = spec.queues > 1 ? IFF_MULTI_QUEUE : 0;
  ifreq ifr{};
  bool made = false;
  for (short extra : {static_cast<short>(vnet | mq), vnet, short{0}}) {
    ifr = ifreq{};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | extra);
    std::memcpy(ifr.ifr_name, spec.name.data(), spec.name.size());
    if (::ioctl(t->fd_, TUNSETIFF, &ifr) == 0) {
      made = true;
      break;
    }
  }
  if (!made) return Fail(SysErr("tun: TUNSETIFF"));
  t->vnet_ = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  t->multi_ = (ifr.ifr_flags & IFF_MULTI_QUEUE) != 0;
  if (t->vnet_) {
    // The most the kernel takes: TCP and UDP segmentation, then TCP only,
    // then checksums only; without even those the header stays, empty.
    for (unsigned want : {kCsum | kTSO | kUSO, kCsum | kTSO, kCsum}) {
      if (::ioctl(t->fd_, TUNSETOFFLOAD, want) == 0) {
        t->offloads_ = want;
        break;
      }
    }
    t->tso_ = (t->offloads_ & TUN_F_TSO4) != 0;
  }
  // The engine's own device may go at Close, which a read waiting in the
  // kernel needs; one somebody else made (to persist, or to share) may not.
  t->blocks_ = !existed && (ifr.ifr_flags & IFF_PERSIST) == 0 && BlockWhereAsked(t->fd_, t->vnet_);
  t->name_ = ifr.ifr_name;
  t->ifindex_ = static_cast<int>(::if_nametoindex(ifr.ifr_name));
  if (t->ifindex_ == 0) return Fail(SysErr("tun: if_nametoindex"));
  t->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->wake_ < 0) return Fail(SysErr("tun: eventfd"));
  t->nudge_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->nudge_ < 0) return Fail(SysErr("tun: eventfd"));
  auto tree = std::make_unique<RouteTree>(spec.routes);
  t->tree_ = tree.get();
  {
    MutexLock lock(t->trees_mu_);
    t->trees_.push_back(std::move(tree));
  }
  return t;
}

Tun::~Tun() {
  (void)Close();
  // The descriptor outlives Close so that no thread still inside Read or
  // Write meets a number the system has handed out again; closing it here
  // removes the device.
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
  if (nudge_ >= 0) ::close(nudge_);
}

Status Tun::Activate() {
  if (queue_) return Ok();
  for (const IPPrefix& p : spec_.networks) {
    NetlinkRequest req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
    auto* ifa = req.Body<ifaddrmsg>();
    ifa->ifa_family = Family(p.Addr());
    ifa->ifa_prefixlen = static_cast<uint8_t>(p.Bits());
    ifa->ifa_index = static_cast<uint32_t>(ifindex_);
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    const size_t n = p.Addr().Is4() ? 4 : 16;
    req.Attr(IFA_LOCAL, p.Addr().data(), n);
    req.Attr(IFA_ADDRESS, p.Addr().data(), n);
    // No duplicate address detection: the address is ours by certificate,
    // and a tentative address would hold back the first packets.
    const uint32_t flags = IFA_F_NODAD;
    req.Attr(IFA_FLAGS, &flags, sizeof flags);
    KORVEL_TRY(req.Run(fmt::format("tun: address {}", p.String())));
  }
  {
    NetlinkRequest req(RTM_NEWLINK, 0);
    auto* ifi = req.Body<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex_;
    ifi->ifi_flags = IFF_UP;
    ifi->ifi_change = IFF_UP;
    const uint32_t mtu = static_cast<uint32_t>(spec_.mtu);
    req.Attr(IFLA_MTU, &mtu, sizeof mtu);
    KORVEL_TRY(req.Run("tun: link up"));
  }
  if (tso_ && spec_.max_segment > 0) {
    // The size of what the kernel hands up; a kernel that can't change it
    // keeps its own, and the reads are only cut into more sends.
    NetlinkRequest req(RTM_NEWLINK, 0);
    auto* ifi = req.Body<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex_;
    const uint32_t gso = static_cast<uint32_t>(spec_.max_segment);
    req.Attr(IFLA_GSO_MAX_SIZE, &gso, sizeof gso);
    (void)req.Run("tun: segment size");
  }
  for (const Route& r : spec_.routes)
    if (Installed(r)) KORVEL_TRY(AddRoute(r, true));
  return Ok();
}

Status Tun::AddRoute(const Route& r, bool add) {
  NetlinkRequest req(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  auto* rt = req.Body<rtmsg>();
  const IPPrefix dst = r.Cidr.Masked();
  rt->rtm_family = Family(dst.Addr());
  rt->rtm_dst_len = static_cast<uint8_t>(dst.Bits());
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = RTPROT_STATIC;
  rt->rtm_scope = RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  req.Attr(RTA_DST, dst.Addr().data(), dst.Addr().Is4() ? 4 : 16);
  const uint32_t oif = static_cast<uint32_t>(ifindex_);
  req.Attr(RTA_OIF, &oif, sizeof oif);
  if (r.Metric > 0) {
    const uint32_t prio = static_cast<uint32_t>(r.Metric);
    req.Attr(RTA_PRIORITY, &prio, sizeof prio);
  }
  if (add && r.MTU > 0) {
    const size_t nest = req.Nest(RTA_METRICS);
    const uint32_t mtu = static_cast<uint32_t>(r.MTU);
    req.Attr(RTAX_MTU, &mtu, sizeof mtu);
    req.EndNest(nest);
  }
  return req.Run(fmt::format("tun: route {}", dst.String()));
}

Status Tun::SetRoutes(std::vector<Route> routes) {
  if (closed_) return Fail("tun: closed");
  for (const Route& old : spec_.routes)
    if (Installed(old) && std::find(routes.begin(), routes.end(), old) == routes.end())
      (void)AddRoute(old, false);
  for (const Route& r : routes)
    if (Installed(r)) KORVEL_TRY(AddRoute(r, true));
  auto tree = std::make_unique<RouteTree>(routes);
  MutexLock lock(trees_mu_);
  tree_.store(tree.get());
  trees_.push_back(std::move(tree));
  spec_.routes = std::move(routes);
  return Ok();
}

Status Tun::Close() {
  if (closed_.exchange(true)) return Ok();
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  if (blocks_ && !queue_ && ifindex_ != 0) {
    // Only the device's removal ends a read waiting in the kernel (every
    // queue's); the descriptor's close would remove it anyway.
    NetlinkRequest req(RTM_DELLINK, 0);
    req.Body<ifinfomsg>()->ifi_index = ifindex_;
    (void)req.Run("tun: remove");
  }
  return Ok();
}

Result<size_t> Tun::Read(std::span<uint8_t> buf) {
  VnetHdr hdr;
  Result<size_t> n = ReadVnet(buf, hdr);
  // A caller of this one takes whole packets only.
  if (n && hdr.gso_type != VnetHdr::kGsoNone) return Fail("tun: a segment where a packet was read");
  return n;
}

Result<size_t> Tun::ReadVnet(std::span<uint8_t> buf, VnetHdr& hdr) {
  if (blocks_) return ReadOnce(buf, hdr, true);
  for (;;) {
    Result<size_t> n = TryReadVnet(buf, hdr);
    if (!n || *n > 0) return n;
    KORVEL_TRY(Wait());
  }
}

Result<size_t> Tun::TryReadVnet(std::span<uint8_t> buf, VnetHdr& hdr) {
  return ReadOnce(buf, hdr, false);
}

Result<size_t> Tun::ReadOnce(std::span<uint8_t> buf, VnetHdr& hdr, bool wait) {
  uint8_t h[VnetHdr::kSize];
  iovec iov[2] = {{h, sizeof h}, {buf.data(), buf.size()}};
  // A blocking descriptor's read returns at once only when asked to.
  const int flags = blocks_ && !wait ? RWF_NOWAIT : 0;
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) return Fail(kErrDeviceClosed);
    const ssize_t n =
        vnet_ ? ::preadv2(fd_, iov, 2, -1, flags) : ::preadv2(fd_, iov + 1, 1, -1, flags);
    if (n >= 0) {
      if (!vnet_) {
        hdr = VnetHdr();
        return static_cast<size_t>(n);
      }
      if (n < static_cast<ssize_t>(VnetHdr::kSize))
        return Fail("tun: a read shorter than its header");
      hdr = VnetHdr::Read(h);
      return static_cast<size_t>(n) - VnetHdr::kSize;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    if (closed_.load()) return Fail(kErrDeviceClosed);
    return Fail(SysErr("tun: read"));
  }
}

Status Tun::Wait() { return Await(false); }

Status Tun::WaitOrNudge() { return Await(true); }

void Tun::Nudge() {
  const uint64_t one = 1;
  (void)!::write(nudge_, &one, sizeof one);
}

Status Tun::Await(bool nudge) {
  if (closed_.load(std::memory_order_relaxed)) return Fail(kErrDeviceClosed);
  // No time-out: Close's wake ends the wait (its eventfd is never read, so
  // it stays readable for every later wait too), and an idle queue's
  // reader then costs no wake-ups at all.
  pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}, {nudge_, POLLIN, 0}};
  if (::poll(fds, nudge ? 3 : 2, -1) < 0 && errno != EINTR) return Fail(SysErr("tun: poll"));
  if (nudge && (fds[2].revents & POLLIN) != 0) {
    uint64_t n = 0;
    (void)!::read(nudge_, &n, sizeof n);
  }
  return Ok();
}

Result<size_t> Tun::Write(std::span<const uint8_t> packet) {
  if (closed_.load(std::memory_order_relaxed)) return Fail(kErrDeviceClosed);
  ssize_t n = 0;
  if (vnet_) {
    uint8_t h[VnetHdr::kSize] = {};
    iovec iov[2] = {{h, sizeof h}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
    n = ::writev(fd_, iov, 2);
    if (n >= 0) n -= static_cast<ssize_t>(VnetHdr::kSize);
  } else {
    n = ::write(fd_, packet.data(), packet.size());
  }
  if (n < 0) return Fail(SysErr("tun: write"));
  return static_cast<size_t>(n);
}

Result<size_t> Tun::WriteVnet(std::span<const Joiner::Part> parts) {
  if (!vnet_) return Device::WriteVnet(parts);
  if (closed_.load(std::memory_order_relaxed)) return Fail(kErrDeviceClosed);
  // The parts go as they lie: the kernel gathers them into its buffer.
  iovec iov[Joiner::kMaxParts];
  if (parts.size() > Joiner::kMaxParts) return Fail("tun: too many parts");
  for (size_t i = 0; i < parts.size(); ++i)
    iov[i] = {const_cast<uint8_t*>(parts[i].data()), parts[i].size()};
  const ssize_t n = ::writev(fd_, iov, static_cast<int>(parts.size()));
  if (n < 0) return Fail(SysErr("tun: write"));
  return static_cast<size_t>(n);
}

std::span<const Gateway> Tun::RoutesFor(IPAddr addr) const {
  const RouteTree* t = tree_.load(std::memory_order_acquire);
  return t ? t->For(addr) : std::span<const Gateway>();
}

Result<std::unique_ptr<Device>> Tun::NewMultiQueueReader() {
  if (!multi_) return Fail("tun: multiqueue isn't supported");
  std::unique_ptr<Tun> q(new Tun);
  q->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (q->fd_ < 0) return Fail(SysErr("tun: open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags =
      static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE | (vnet_ ? IFF_VNET_HDR : 0));
  std::memcpy(ifr.ifr_name, name_.data(), name_.size());
  if (::ioctl(q->fd_, TUNSETIFF, &ifr) < 0) return Fail(SysErr("tun: TUNSETIFF a queue"));
  if (offloads_ != 0 && ::ioctl(q->fd_, TUNSETOFFLOAD, offloads_) < 0)
    return Fail(SysErr("tun: TUNSETOFFLOAD a queue"));
  q->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (q->wake_ < 0) return Fail(SysErr("tun: eventfd"));
  q->nudge_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (q->nudge_ < 0) return Fail(SysErr("tun: eventfd"));
  // Read as the device is, or a Close would not end its waiting reads.
  q->blocks_ = blocks_ && BlockWhereAsked(q->fd_, vnet_);
  if (blocks_ && !q->blocks_) return Fail("tun: a queue that can't block as the device does");
  q->spec_.networks = spec_.networks;
  q->name_ = name_;
  q->vnet_ = vnet_;
  q->tso_ = tso_;
  q->offloads_ = offloads_;
  q->queue_ = true;
  return std::unique_ptr<Device>(std::move(q));
}

RouteTree::RouteTree(const std::vector<Route>& routes) {
  for (const Route& r : routes)
    if (!r.Via.empty()) table_.Insert(r.Cidr, r.Via);
}

std::span<const Gateway> RouteTree::For(IPAddr a) const {
  const std::vector<Gateway>* v = table_.Lookup(a);
  return v ? std::span<const Gateway>(*v) : std::span<const Gateway>();
}

}  // namespace korvel::dadaze::engine
