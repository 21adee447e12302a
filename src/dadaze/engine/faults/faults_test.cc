// The overlay engine under faults, with real nodes (testing/nsnode), each a
// process in a network namespace of its own on one bridge, and a raw UDP
// peer (testing/rawpeer) that replays and floods handshake messages:
// - a peer killed mid-tunnel: the survivor's liveness test closes the dead
//   tunnel, and the peer started again gets a new one, whether the
//   survivor noticed first or not;
// - a lighthouse killed and started again: tunnels made through it keep
//   carrying, and hosts find each other through it again;
// - a first message captured and replayed from elsewhere: it never gives a
//   tunnel and never displaces the real one;
// - a flood of first messages from one address: at most the bound of
//   answers waits, and a real peer elsewhere gets its tunnel meanwhile.
// Each case prints the time from the part's return to the first good
// answer ("figure: ..."). Under CI a missing namespace or /dev/net/tun
// fails the test; elsewhere it skips.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "dadaze/engine/handshake.h"
#include "dadaze/engine/testing/fixture.h"
#include "dadaze/engine/testing/netns.h"

namespace korvel::dadaze::engine::testing {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void Figure(const std::string& what, int64_t ms) {
  std::printf("figure: %s: %lld ms\n", what.c_str(), static_cast<long long>(ms));
  ::testing::Test::RecordProperty(what, std::to_string(ms));
}

// Polls ask until it answers want, up to ms; the last answer.
template <typename F, typename T>
auto Until(F ask, const T& want, int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  auto got = ask();
  while (got != want && Clock::now() < until) {
    ::usleep(50000);
    got = ask();
  }
  return got;
}

// "hosts main=N pending=M" read back.
struct Hosts {
  int main = -1, pending = -1;
};
// "heap N" read back: the bytes the node holds allocated; -1 unknown.
int64_t HeapOf(NsChild& n) {
  long long b = -1;
  (void)std::sscanf(n.Ask("heap").c_str(), "heap %lld", &b);
  return b;
}

Hosts HostsOf(NsChild& n) {
  Hosts h;
  (void)std::sscanf(n.Ask("hosts").c_str(), "hosts main=%d pending=%d", &h.main, &h.pending);
  return h;
}

// Quick handshakes and liveness, so that each fault shows within seconds.
constexpr const char* kTimings =
    "handshakes:\n  try_interval: 50ms\n  retries: 12\n"
    "timers:\n  connection_alive_interval: 1s\n  pending_deletion_interval: 1s\n";
// The same, but an answer waits 11.55 s for its confirmation (50 ms × the
// triangle of 21 tries), so that the replay case reads the waiting answer
// long before it ages out, however slow the machine.
constexpr const char* kSlowAgeing =
    "handshakes:\n  try_interval: 50ms\n  retries: 20\n"
    "timers:\n  connection_alive_interval: 1s\n  pending_deletion_interval: 1s\n";
constexpr const char* kIcmp =
    "firewall:\n"
    "  outbound: [{port: any, proto: any, host: any}]\n"
    "  inbound: [{port: any, proto: icmp, host: any}]\n";
constexpr const char* kListen = "host: '[::]'\n  port: 4242";

class EngineFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("KORVEL_NETNS_PREFIX");  // keeps concurrent runs apart
    prefix_ = (p ? std::string(p) : "kf") + std::to_string(::getpid() % 10000);
    if (std::optional<std::string> why = NetnsUnavailable(prefix_ + "p")) {
      if (std::getenv("CI")) FAIL() << *why;
      GTEST_SKIP() << *why;
    }
    ca_ = MakeCA(51, "faults ca");
  }
  void Make(const std::vector<std::string>& nodes) {
    std::string why;
    ASSERT_TRUE(lab_.Make(prefix_, nodes, &why)) << why;
  }
  // A node of host h in namespace ns, configured with extra; waits for it.
  std::unique_ptr<NsChild> Node(const std::string& ns, const TestHost& h,
                                const std::string& extra) {
    const std::string file =
        lab_.Write(ns + std::to_string(++files_) + ".yaml", HostConfig(ca_.pem, h, extra, kListen));
    auto n =
        std::make_unique<NsChild>(lab_.Ns(ns), KORVEL_ENGINE_NODE, std::vector<std::string>{file});
    EXPECT_EQ(n->Line(15000).value_or("(none)"), "ready") << ns;
    return n;
  }
  std::unique_ptr<NsChild> RawPeer(const std::string& ns, const std::string& addr) {
    auto n = std::make_unique<NsChild>(lab_.Ns(ns), KORVEL_ENGINE_RAWPEER,
                                       std::vector<std::string>{addr, "4242"});
    EXPECT_EQ(n->Line(10000).value_or("(none)"), "ready") << ns;
    return n;
  }
  static std::string Map(const std::string& vpn, const std::vector<std::string>& under) {
    std::string s = "static_host_map:\n  '" + vpn + "': [";
    for (size_t i = 0; i < under.size(); ++i) s += (i ? ", '" : "'") + under[i] + ":4242'";
    return s + "]\n";
  }
  static std::string Tun() { return "tun:\n  dev: dz0\n  mtu: 1300\n"; }

  std::string prefix_;
  NsLab lab_;
  TestCA ca_;
  int files_ = 0;
};

TEST_F(EngineFaults, PeerKilledMidTunnel) {
  Make({"a", "b"});
  const TestHost a = MakeHost(ca_, {.name = "a", .networks = {"fd00:81::1/64"}});
  const TestHost b = MakeHost(ca_, {.name = "b", .networks = {"fd00:81::2/64"}});
  const std::string base = std::string(kIcmp) + kTimings + Tun();
  auto ha = Node("a", a, base + Map("fd00:81::2", {NsLab::Addr(1)}));
  auto hb = Node("b", b, base + Map("fd00:81::1", {NsLab::Addr(0)}));
  ASSERT_EQ(ha->Ask("ping fd00:81::2 5000"), "pong fd00:81::2");
  const std::string first = ha->Ask("index fd00:81::2");

  // B dies without a word. A's traffic goes unanswered, so its liveness
  // test closes the tunnel; nothing is left of it.
  hb->Kill(SIGKILL);
  const auto gone = Clock::now();
  EXPECT_EQ(ha->Ask("ping fd00:81::2 2500"), "timeout fd00:81::2");
  EXPECT_EQ(Until([&] { return ha->Ask("host fd00:81::2"); }, "host fd00:81::2 none", 5000),
            "host fd00:81::2 none");
  Figure("peer killed, to the survivor's tunnel closed (while pinging 2.5 s)", MsSince(gone));
  // The tunnel leaves the host map before its closing is logged: wait for
  // the record rather than read the log at once.
  EXPECT_EQ(Until([&] { return ha->Logs("reason=no answer to the liveness test").first; }, 1, 5000),
            1);

  // B back: A's next packet makes a new tunnel.
  hb = Node("b", b, base + Map("fd00:81::1", {NsLab::Addr(0)}));
  auto back = Clock::now();
  ASSERT_EQ(ha->Ask("ping fd00:81::2 10000", 12000), "pong fd00:81::2");
  Figure("peer back after its tunnel closed, to the first pong", MsSince(back));
  const std::string second = ha->Ask("index fd00:81::2");
  EXPECT_NE(second, first);

  // Killed and back before A notices: A still holds the dead tunnel, and
  // B's new handshake replaces it once B's first data proves it.
  hb->Kill(SIGKILL);
  hb = Node("b", b, base + Map("fd00:81::1", {NsLab::Addr(0)}));
  back = Clock::now();
  ASSERT_EQ(hb->Ask("ping fd00:81::1 10000", 12000), "pong fd00:81::1");
  Figure("peer back before the survivor noticed, to the first pong", MsSince(back));
  EXPECT_EQ(ha->Ask("ping fd00:81::2 5000"), "pong fd00:81::2");
  EXPECT_NE(ha->Ask("index fd00:81::2"), second);
  EXPECT_EQ(HostsOf(*ha).main, 1);
  EXPECT_EQ(ha->Logs("reason=no answer to the liveness test").first, 1);
}

TEST_F(EngineFaults, LighthouseRestarted) {
  Make({"l", "a", "b", "c"});
  const TestHost l = MakeHost(ca_, {.name = "lh", .networks = {"fd00:82::1/64"}});
  const TestHost a = MakeHost(ca_, {.name = "a", .networks = {"fd00:82::2/64"}});
  const TestHost b = MakeHost(ca_, {.name = "b", .networks = {"fd00:82::3/64"}});
  const TestHost c = MakeHost(ca_, {.name = "c", .networks = {"fd00:82::4/64"}});
  const std::string lh_config = std::string(kIcmp) + kTimings +
                                "tun:\n  disabled: true\nlighthouse:\n  am_lighthouse: true\n";
  const std::string client = std::string(kIcmp) + kTimings + Tun() +
                             Map("fd00:82::1", {NsLab::Addr(0)}) +
                             "lighthouse:\n  hosts: ['fd00:82::1']\n  interval: 1\n";
  auto hl = Node("l", l, lh_config);
  auto ha = Node("a", a, client);
  auto hb = Node("b", b, client);
  const std::string b_there = "host fd00:82::1 remote=" + NsLab::Addr(0) + ":4242 relay=-";
  ASSERT_EQ(Until([&] { return hb->Ask("host fd00:82::1"); }, b_there, 5000), b_there);
  ASSERT_EQ(ha->Ask("ping fd00:82::3 5000"), "pong fd00:82::3");

  // The lighthouse dies: the tunnel it helped make carries on without it.
  hl->Kill(SIGKILL);
  EXPECT_EQ(ha->Ask("ping fd00:82::3 3000"), "pong fd00:82::3");
  EXPECT_EQ(hb->Ask("ping fd00:82::2 3000"), "pong fd00:82::2");

  // Back, it knows nobody; the hosts' tunnels to it are dead. C, new, can
  // be found only through it once A and C have told it where they are.
  hl = Node("l", l, lh_config);
  const auto back = Clock::now();
  auto hc = Node("c", c, client);
  ASSERT_EQ(ha->Ask("ping fd00:82::4 20000", 22000), "pong fd00:82::4");
  Figure("lighthouse back, to a new host's first pong through it", MsSince(back));
  EXPECT_EQ(ha->Ask("host fd00:82::4"),
            "host fd00:82::4 remote=" + NsLab::Addr(3) + ":4242 relay=-");
  // Every host holds a tunnel to the new lighthouse again.
  EXPECT_EQ(Until([&] { return HostsOf(*hl).main; }, 3, 10000), 3);
  EXPECT_EQ(ha->Ask("ping fd00:82::3 3000"), "pong fd00:82::3");
}

TEST_F(EngineFaults, ReplayedHandshake) {
  Make({"a", "b", "x"});
  const TestHost a = MakeHost(ca_, {.name = "a", .networks = {"fd00:83::1/64"}});
  const TestHost b = MakeHost(ca_, {.name = "b", .networks = {"fd00:83::2/64"}});
  const std::string base = std::string(kIcmp) + kSlowAgeing + Tun();
  // A tries B at X's address too, so X sees A's first message.
  auto ha = Node("a", a, base + Map("fd00:83::2", {NsLab::Addr(1), NsLab::Addr(2)}));
  auto hb = Node("b", b, base + Map("fd00:83::1", {NsLab::Addr(0)}));
  auto x = RawPeer("x", NsLab::Addr(2));
  x->Send("capture 8000");
  ASSERT_EQ(ha->Ask("ping fd00:83::2 5000"), "pong fd00:83::2");
  ASSERT_NE(x->Line(9000).value_or("captured none"), "captured none");
  const std::string index = hb->Ask("index fd00:83::1");
  const std::string remote = "host fd00:83::1 remote=" + NsLab::Addr(0) + ":4242 relay=-";
  ASSERT_EQ(hb->Ask("host fd00:83::1"), remote);

  // X replays it to B a hundred times: B answers (one answer, sent again),
  // but X can't confirm it, and B's tunnel to A stays where it was.
  EXPECT_EQ(x->Ask("replay " + NsLab::Addr(1) + ":4242 100"), "replayed 100");
  EXPECT_NE(x->Ask("answers 500", 10000), "answers 0");
  EXPECT_EQ(hb->Ask("index fd00:83::1"), index);
  EXPECT_EQ(hb->Ask("host fd00:83::1"), remote);
  EXPECT_EQ(HostsOf(*hb).main, 1);
  EXPECT_EQ(HostsOf(*hb).pending, 1);
  EXPECT_EQ(ha->Ask("ping fd00:83::2 3000"), "pong fd00:83::2");
  EXPECT_EQ(hb->Ask("ping fd00:83::1 3000"), "pong fd00:83::1");
  // The answer ages out.
  EXPECT_EQ(Until([&] { return HostsOf(*hb).pending; }, 0, 30000), 0);

  // With no tunnel at all, a replay still gives none; A's own next
  // handshake does.
  EXPECT_EQ(ha->Ask("close fd00:83::2"), "closed fd00:83::2");
  ASSERT_EQ(Until([&] { return hb->Ask("host fd00:83::1"); }, "host fd00:83::1 none", 3000),
            "host fd00:83::1 none");
  EXPECT_EQ(x->Ask("replay " + NsLab::Addr(1) + ":4242 20"), "replayed 20");
  EXPECT_NE(x->Ask("answers 500", 10000), "answers 0");
  EXPECT_EQ(hb->Ask("host fd00:83::1"), "host fd00:83::1 none");
  const auto t = Clock::now();
  EXPECT_EQ(ha->Ask("ping fd00:83::2 5000"), "pong fd00:83::2");
  Figure("after a replay, to the real peer's first pong", MsSince(t));
  EXPECT_EQ(hb->Ask("host fd00:83::1"), remote);
}

TEST_F(EngineFaults, FirstMessageFloodFromOneAddress) {
  Make({"a", "b", "x"});
  const TestHost a = MakeHost(ca_, {.name = "a", .networks = {"fd00:84::1/64"}});
  const TestHost b = MakeHost(ca_, {.name = "b", .networks = {"fd00:84::2/64"}});
  // The members' certificates are public (they travel in the clear); X
  // holds none of their keys.
  std::string certs = HexEncode(a.cert.Marshal()) + "\n";
  for (int i = 0; i < 40; ++i)
    certs += HexEncode(MakeHost(ca_, {.name = "m" + std::to_string(i),
                                      .networks = {"fd00:84::" + std::to_string(100 + i) + "/64"}})
                           .cert.Marshal()) +
             "\n";
  const std::string file = lab_.Write("certs.hex", certs);
  const std::string base = std::string(kIcmp) + kTimings + Tun();
  auto ha = Node("a", a, base + Map("fd00:84::2", {NsLab::Addr(1)}));
  auto hb = Node("b", b, base + Map("fd00:84::1", {NsLab::Addr(0)}));
  auto x = RawPeer("x", NsLab::Addr(2));
  const int64_t refused = hb->Metric("handshake_manager.refused");
  const std::string rss0 = hb->Ask("rss");
  const int64_t heap0 = HeapOf(*hb);

  // 20,000 first messages, and A's first ping to B while they arrive.
  x->Send("flood " + NsLab::Addr(1) + ":4242 20000 " + file);
  const auto t = Clock::now();
  EXPECT_EQ(ha->Ask("ping fd00:84::2 15000", 17000), "pong fd00:84::2");
  Figure("during a flood, to a real peer's first pong", MsSince(t));
  EXPECT_EQ(x->Line(60000).value_or("(none)"), "flooded 20000");
  int most = 0;
  int64_t heap_most = heap0;
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, HostsOf(*hb).pending);
    heap_most = std::max(heap_most, HeapOf(*hb));
    ::usleep(100000);
  }
  EXPECT_LE(most, static_cast<int>(HandshakeManager::kAnswersPerSource));
  EXPECT_GT(hb->Metric("handshake_manager.refused"), refused);
  EXPECT_EQ(HostsOf(*hb).main, 1);
  std::printf("figure: B's resident memory before and after the flood: %s kB, %s kB\n",
              rss0.c_str() + 4, hb->Ask("rss").c_str() + 4);
  // Once the waiting answers age out, B keeps nothing of the flood.
  EXPECT_EQ(Until([&] { return HostsOf(*hb).pending; }, 0, 10000), 0);
  EXPECT_EQ(hb->Ask("ping fd00:84::1 3000"), "pong fd00:84::1");
  // Memory in use, as the allocator counts it (resident memory also holds
  // what the sanitizer keeps aside after a free): the flood's 20,000
  // messages leave at most what the bounded answers cost while they wait,
  // and nothing once they aged out.
  const int64_t heap1 = HeapOf(*hb);
  std::printf(
      "figure: B's heap in use before, at most during and after the flood: %lld, %lld, "
      "%lld bytes\n",
      static_cast<long long>(heap0), static_cast<long long>(heap_most),
      static_cast<long long>(heap1));
  if (heap0 >= 0) {
    EXPECT_LT(heap_most - heap0, 8 << 20);
    EXPECT_LT(heap1 - heap0, 1 << 20);
  }
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing
