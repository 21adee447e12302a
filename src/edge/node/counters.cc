// The node's local observations for its health report: the gateway's
// counters (table hash, named counters, translated flows) and the LAN
// interface's IPv4 addresses. Each host read runs in a task of its own with
// a time limit, so a slow or hung read never holds up a check-in.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "base/gotext.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "dadaze/engine/metrics.h"
#include "edge/node/node.h"

namespace korvel::edge::node {
namespace {

// The budget for one whole GatewayCounters call: both nft reads and the flow read draw on it.
constexpr Duration kCountersLimit = std::chrono::seconds(10);
// How long a caller waits for the flow read, within the budget above.
constexpr Duration kFlowLimit = std::chrono::seconds(3);
constexpr Duration kFlowCacheAge = std::chrono::seconds(60);
constexpr size_t kMaxFlows = 65536;
// How long a caller waits for a new LAN read before it falls back on the last good addresses.
constexpr Duration kLANWait = std::chrono::seconds(2);
// A LAN read busy for this long is given up, and the next call starts another beside it.
constexpr Duration kLANHung = std::chrono::minutes(10);

// Splits on runs of whitespace and never yields an empty field. The results are views into s, so
// its text must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// One result handed from a reader task to whoever still waits for it.
template <class T>
struct Handoff {
  // Reader and waiter each hold this through a shared_ptr, so a result that comes after the waiter
  // gave up still has somewhere to go.
  Mutex mu;
  CondVar cv;
  std::optional<T> v GUARDED_BY(mu);
  void Put(T x) EXCLUDES(mu) {
    {
      // The lock ends before the notify, so a woken waiter doesn't at once block on the mutex.
      MutexLock lock(mu);
      v = std::move(x);
    }
    cv.NotifyAll();
  }
};

Result<std::vector<std::string>> hostLANAddrs(const ignition::Params& p) {
  std::string iface = p.lan_iface;
  // The configured interface wins; the routing table is consulted only without one. If that file
  // can't be read, the name stays empty and the call fails below.
  if (iface.empty()) {
    if (auto t = ReadFile("/proc/net/route"); t) iface = defaultRouteIface(*t);
  }
  if (iface.empty()) return Fail("no LAN interface (no lan_iface, no IPv4 default route)");
  // Without this check an unknown name would match nothing in the list and look like an interface
  // without addresses.
  if (::if_nametoindex(iface.c_str()) == 0)
    return Fail(fmt::format("route ip+net: no such network interface"));
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return Fail(SysFail("route ip+net", iface, errno));
  std::vector<IfaceAddr> addrs;
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask || iface != a->ifa_name) continue;
    IfaceAddr x;
    int ones = 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      x.ip = IPAddr::V4(b);
      const auto* m = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr);
      for (int i = 0; i < 4; ++i) ones += __builtin_popcount(m[i]);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      x.ip = IPAddr::V6(b);
      const auto* m = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr);
      for (int i = 0; i < 16; ++i) ones += __builtin_popcount(m[i]);
    } else {
      // Other families, such as the link-layer entry, carry no IP address.
      continue;
    }
    x.prefix = ones;
    addrs.push_back(x);
  }
  ::freeifaddrs(all);
  return ifaceLANAddrs(addrs);
}

// Netlink attributes of one message part.
struct Attr {
  uint16_t type;
  // A view into the receive buffer, valid only until the next recv overwrites it.
  std::string_view data;
};
std::vector<Attr> Attrs(std::string_view b) {
  std::vector<Attr> out;
  while (b.size() >= NLA_HDRLEN) {
    nlattr a;
    // Copied out because nothing guarantees that the view is aligned for the struct.
    std::memcpy(&a, b.data(), sizeof a);
    // A length shorter than the header or past the end stops the walk; the attributes read so far
    // are kept. A zero length would otherwise never advance.
    if (a.nla_len < NLA_HDRLEN || a.nla_len > b.size()) break;
    // The mask strips the nested and byte-order flags, so the type compares equal to the plain
    // constants.
    out.push_back({static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK),
                   b.substr(NLA_HDRLEN, a.nla_len - NLA_HDRLEN)});
    // Attributes start on 4-byte boundaries: one of length 5 advances by 8. The last may come
    // without its padding, so the step is checked before removing it.
    const size_t step = NLA_ALIGN(a.nla_len);
    if (step >= b.size()) break;
    b.remove_prefix(step);
  }
  return out;
}
std::optional<std::string_view> Get(const std::vector<Attr>& as, uint16_t t) {
  for (const Attr& a : as)
    if (a.type == t) return a.data;
  return std::nullopt;
}

// One direction of a tracked connection. Parts the kernel didn't send keep their defaults: an
// invalid address, protocol 0, port 0.
struct Tuple {
  IPAddr src, dst;
  uint8_t proto = 0;
  uint16_t dport = 0;
};
Tuple ReadTuple(std::string_view nested) {
  Tuple t;
  auto as = Attrs(nested);
  if (auto ip = Get(as, CTA_TUPLE_IP)) {
    auto ips = Attrs(*ip);
    // A missing attribute or one of the wrong size gives an invalid address, which makes the IPv6
    // lookup below run and later keeps the flow out of the counts.
    auto v4 = [](std::optional<std::string_view> d) {
      std::array<uint8_t, 4> b{};
      if (!d || d->size() != 4) return IPAddr();
      std::memcpy(b.data(), d->data(), 4);
      return IPAddr::V4(b);
    };
    auto v6 = [](std::optional<std::string_view> d) {
      std::array<uint8_t, 16> b{};
      if (!d || d->size() != 16) return IPAddr();
      std::memcpy(b.data(), d->data(), 16);
      return IPAddr::V6(b);
    };
    t.src = v4(Get(ips, CTA_IP_V4_SRC));
    t.dst = v4(Get(ips, CTA_IP_V4_DST));
    if (!t.src.valid()) t.src = v6(Get(ips, CTA_IP_V6_SRC));
    if (!t.dst.valid()) t.dst = v6(Get(ips, CTA_IP_V6_DST));
  }
  if (auto pr = Get(as, CTA_TUPLE_PROTO)) {
    auto ps = Attrs(*pr);
    if (auto n = Get(ps, CTA_PROTO_NUM); n && n->size() == 1) t.proto = uint8_t((*n)[0]);
    if (auto p = Get(ps, CTA_PROTO_DST_PORT); p && p->size() == 2) {
      uint16_t be;
      std::memcpy(&be, p->data(), 2);
      // The port arrives in network byte order. Protocols without ports leave it at 0.
      t.dport = ntohs(be);
    }
  }
  return t;
}

}  // namespace

// The kernel's connection-tracking table, dumped over netlink.
Result<std::vector<Flow>> conntrackFlows() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return Fail(SysFail("socket", "netlink", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Bounds each recv, not the whole dump. If the kernel went silent, a recv without it would block
  // the reader thread forever and leave the busy flag set.
  timeval tv{.tv_sec = 3, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr h;
    nfgenmsg g;
  } req{};
  req.h.nlmsg_len = sizeof req;
  // The subsystem goes in the high byte and the message in the low one.
  req.h.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  // Unspecified asks for IPv4 and IPv6 entries in one dump.
  req.g.nfgen_family = AF_UNSPEC;
  req.g.version = NFNETLINK_V0;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return Fail(SysFail("sendto", "netlink", errno));
  std::vector<Flow> out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysFail("recv", "netlink", errno));
    }
    size_t off = 0;
    while (off + sizeof(nlmsghdr) <= size_t(n)) {
      nlmsghdr h;
      std::memcpy(&h, buf.data() + off, sizeof h);
      // A message that claims more bytes than were received ends this batch; the outer loop goes
      // on with the next one.
      if (h.nlmsg_len < sizeof h || off + h.nlmsg_len > size_t(n)) break;
      // The end of the dump comes as a message of its own, so the loop has to look for it instead
      // of for a short read.
      if (h.nlmsg_type == NLMSG_DONE) return out;
      if (h.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr e{};
        if (h.nlmsg_len >= NLMSG_LENGTH(sizeof e))
          std::memcpy(&e, buf.data() + off + NLMSG_HDRLEN, sizeof e);
        if (e.error == 0) return out;
        // Netlink sends the errno negated, so the sign is turned back here.
        return Fail(SysFail("conntrack", "dump", -e.error));
      }
      // The attributes begin after the 16-byte netlink header and the 4-byte netfilter header, at
      // byte 20.
      const size_t body = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
      if (h.nlmsg_len > body) {
        auto as = Attrs(std::string_view(buf.data() + off + body, h.nlmsg_len - body));
        auto orig = Get(as, CTA_TUPLE_ORIG);
        auto reply = Get(as, CTA_TUPLE_REPLY);
        if (orig && reply) {
          Tuple o = ReadTuple(*orig), r = ReadTuple(*reply);
          out.push_back(
              Flow{.Proto = o.proto, .OrigDst = o.dst, .OrigPort = o.dport, .ReplySrc = r.src});
        }
      }
      off += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
}

// Counts translated flows by their original destination. The second value notes what was left out
// and is empty when nothing was.
std::pair<std::map<std::string, int64_t>, std::string> CountFlows(const std::vector<Flow>& flows) {
  std::vector<std::string> notes;
  size_t n = flows.size();
  if (n > kMaxFlows) {
    notes.push_back(fmt::format("counted {} of {} entries", kMaxFlows, flows.size()));
    n = kMaxFlows;
  }
  std::map<std::string, int64_t> counts;
  for (size_t i = 0; i < n; ++i) {
    const Flow& f = flows[i];
    // A reply from another address than the one first addressed means the destination was
    // translated. Source translation alone, or a change of port only, leaves the two equal and
    // isn't counted.
    if (!f.OrigDst.valid() || !f.ReplySrc.valid() || f.OrigDst == f.ReplySrc) continue;
    const std::string proto = f.Proto == 6    ? "tcp"
                              : f.Proto == 17 ? "udp"
                                              : std::to_string(f.Proto);
    const IPAddr& d = f.OrigDst;
    const std::string host = d.Is6() ? "[" + d.String() + "]" : d.String();
    ++counts[fmt::format("{}/{}:{}", proto, host, f.OrigPort)];
  }
  if (int k = capKeys(counts); k > 0) notes.push_back(fmt::format("{} keys over the cap", k));
  std::string note;
  for (const auto& s : notes) note += (note.empty() ? "" : ", ") + s;
  return {std::move(counts), std::move(note)};
}

// Picks the interface of the default route with the lowest metric from the text of
// /proc/net/route; empty when there is none. Malformed lines are skipped.
std::string defaultRouteIface(std::string_view text) {
  std::string best;
  uint64_t best_metric = 0;
  bool first = true, have = false;
  size_t i = 0;
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(i, nl - i);
    i = nl + 1;
    if (first) {
      first = false;
      continue;
    }
    auto f = Fields(line);
    if (f.size() <= 7 || f[1] != "00000000" || f[7] != "00000000") continue;
    uint64_t flags = 0, metric = 0;
    try {
      size_t used = 0;
      flags = std::stoull(std::string(f[3]), &used, 16);
      if (used != f[3].size()) continue;
      // stoull would accept a sign and wrap "-1" to a huge number, so only digits are let through.
      if (f[6].empty() || !std::all_of(f[6].begin(), f[6].end(), ::isdigit)) continue;
      metric = std::stoull(std::string(f[6]), &used, 10);
      if (metric > 0xFFFFFFFFull) continue;
    } catch (const std::exception&) {
      continue;
    }
    // The lowest flag bit marks a route that is up; flags "0003" have it set.
    if (!(flags & 1)) continue;
    // Strictly lower, so the first of two routes with equal metrics stays.
    if (!have || metric < best_metric) {
      best = std::string(f[0]);
      best_metric = metric;
      have = true;
    }
  }
  return best;
}

std::vector<std::string> ifaceLANAddrs(const std::vector<IfaceAddr>& addrs) {
  std::vector<std::string> out;
  for (const IfaceAddr& a : addrs) {
    IPAddr ip = a.ip.Unmap();
    int len = a.prefix;
    if (a.ip.Is4In6()) len -= 96;
    if (!ip.Is4() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
    out.push_back(fmt::format("{}/{}", ip.String(), std::max(len, 0)));
  }
  return out;
}

// Kept apart from the node and shared with the detached reader, which may still run after the node
// is gone.
struct Node::FlowState {
  std::atomic<bool> busy{false};
};
struct Node::LANState {
  Mutex mu;
  std::vector<std::string> addrs GUARDED_BY(mu);  // the last good read
  bool busy GUARDED_BY(mu) = false;
  Time since GUARDED_BY(mu){};
  // The number of the newest read; a reader holding an older number has been replaced.
  uint64_t gen GUARDED_BY(mu) = 0;
};

// Has to run before readFlows and lanAddrs, which use both pointers unchecked.
void Node::InitReaders() {
  flow_state_ = std::make_shared<FlowState>();
  lan_ = std::make_shared<LANState>();
}

int64_t Node::noRuleDrops() const {
  auto m = dadaze::engine::LookupMetric("firewall.incoming.dropped.no_rule");
  if (!m || m->kind != dadaze::engine::MetricKind::kCounter) return 0;
  return m->value;
}

Result<std::vector<Flow>> Node::readFlows(const Context& ctx) {
  // Tests and sets in one step. After a timeout the flag stays set until the old reader ends, so
  // repeated calls fail at once instead of piling up threads.
  if (flow_state_->busy.exchange(true)) return Fail("the previous read is still running");
  FlowReader reader = cfg_.Flows ? cfg_.Flows : FlowReader(conntrackFlows);
  auto h = std::make_shared<Handoff<Result<std::vector<Flow>>>>();
  std::thread([reader, h, st = flow_state_] {
    Result<std::vector<Flow>> r = Fail("the read panicked");
    try {
      r = reader();
    } catch (const std::exception& e) {
      r = Fail(fmt::format("the read panicked: {}", e.what()));
    }
    // Cleared before the result is handed over, so a caller that has it can start the next read
    // straight away.
    st->busy = false;
    h->Put(std::move(r));
  }).detach();
  Context limited = ctx.WithTimeout(kFlowLimit);
  MutexLock lock(h->mu);
  const auto deadline = *limited.Deadline();
  // Wakes at least every 50 ms because the end of the context doesn't signal this condition
  // variable.
  while (!h->v && !limited.Done())
    h->cv.WaitUntil(h->mu, std::min(deadline, std::chrono::system_clock::now() +
                                                  std::chrono::milliseconds(50)));
  if (h->v) return std::move(*h->v);
  return Fail(fmt::format("timed out after {}", FormatDuration(kFlowLimit)));
}

// Each source fails on its own: its problem goes into err while the others are still reported.
// Empty when the node is no gateway.
std::optional<protocol::GatewayCounters> Node::GatewayCounters(const Context& ctx) {
  if (!Gateway()) return std::nullopt;
  Context c = ctx.WithTimeout(kCountersLimit);
  protocol::GatewayCounters g;
  std::vector<std::string> problems;
  g.no_rule_drops = noRuleDrops();
  if (auto h = cfg_.Nft->TableHash(c); h)
    g.table_hash = *h;
  else
    problems.push_back("table: " + h.error().text());
  if (auto cs = cfg_.Nft->Counters(c); !cs) {
    problems.push_back(cs.error().text());
  } else {
    std::map<std::string, uint64_t> denied, egress;
    // The prefix only chooses the map; the key keeps it.
    for (auto& [k, v] : *cs) (k.starts_with("egress_") ? egress : denied)[k] = v;
    if (int n = capKeys(denied); n > 0)
      problems.push_back(fmt::format("denied: {} keys over the cap", n));
    if (int n = capKeys(egress); n > 0)
      problems.push_back(fmt::format("egress: {} keys over the cap", n));
    g.denied = std::move(denied);
    g.egress = std::move(egress);
  }
  const Time now = Now();
  std::optional<FlowCache> cached;
  {
    MutexLock lock(mu_);
    // A zero time means no read has succeeded yet. Failed reads aren't stored, so the next call
    // tries again.
    if (flows_.at != Time{} && now - flows_.at < kFlowCacheAge) cached = flows_;
  }
  if (cached) {
    g.flows = cached->counts;
    // The time of the cached read, not of this report, so the counts' age stays visible.
    g.flows_at =
        std::chrono::duration_cast<std::chrono::seconds>(cached->at.time_since_epoch()).count();
    if (!cached->cut.empty()) problems.push_back("conntrack: " + cached->cut);
  } else if (auto fl = readFlows(c); !fl) {
    problems.push_back("conntrack: " + fl.error().text());
  } else {
    auto [counts, note] = CountFlows(*fl);
    {
      // The lock covers only the store; holding it during the read could block its other users for
      // seconds. The cache takes a copy because counts is moved into the report next.
      MutexLock lock(mu_);
      flows_ = FlowCache{.counts = counts, .cut = note, .at = now};
    }
    g.flows = std::move(counts);
    g.flows_at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (!note.empty()) problems.push_back("conntrack: " + note);
  }
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "\n") + p;
    std::string flat;
    // Flattens the newlines inside the error texts as well as those just added between them.
    for (char ch : joined) {
      if (ch == '\n')
        flat += "; ";
      else
        flat += ch;
    }
    g.err = trunc(flat);
  }
  return g;
}

std::vector<std::string> Node::lanAddrs() {
  LANReader reader = cfg_.LANAddrs;
  // Copies the parameters, since the reader thread may outlive this node.
  if (!reader) reader = [p = cfg_.Params] { return hostLANAddrs(p); };
  std::shared_ptr<LANState> st = lan_;
  auto done = std::make_shared<Handoff<bool>>();
  {
    MutexLock lock(st->mu);
    // A read is already under way, so the last good addresses are returned without waiting for it.
    if (st->busy && Now() - st->since < kLANHung) return st->addrs;
    const uint64_t gen = ++st->gen;
    st->busy = true;
    st->since = Now();
    auto log = cfg_.Log;
    std::thread([reader, st, done, gen, log] {
      Result<std::vector<std::string>> r = Fail("the read panicked");
      try {
        r = reader();
      } catch (const std::exception& e) {
        r = Fail(fmt::format("the read panicked: {}", e.what()));
      }
      {
        MutexLock lock(st->mu);
        // Say read 1 hangs and read 2 starts after ten minutes: when read 1 returns at last, 1 no
        // longer equals 2, so it neither clears the busy flag nor overwrites newer addresses.
        if (gen == st->gen) {
          st->busy = false;
          if (r) st->addrs = *r;
        }
      }
      if (!r) log("node: LAN addresses: " + r.error().text() + " (reporting the last good read)\n");
      // Comes after the addresses are stored, so a waiter woken by it finds them in place.
      done->Put(true);
    }).detach();
  }
  {
    // The state's lock was released above; the reader needs it to store its result, so waiting
    // with it held would always run into the time limit.
    MutexLock lock(done->mu);
    const auto until = std::chrono::steady_clock::now() + kLANWait;
    while (!done->v.has_value() && done->cv.WaitUntil(done->mu, until)) {
    }
  }
  // On a timeout or a failed read this is the last good list, which is empty until a first read
  // succeeds.
  MutexLock lock(st->mu);
  return st->addrs;
}

}  // namespace korvel::edge::node
