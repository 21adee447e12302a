// The listener and the sockets connected beside it, on loopback with plain
// sockets as peers: who reads a peer's datagrams, the order kept when its
// socket is made, what a socket given up still delivers, and the port kept
// from other sockets.
#include "dadaze/engine/udp_sockets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dadaze/engine/testing/wire_peer.h"

namespace korvel::dadaze::engine::testing {
namespace udp_sockets_test {

struct Read {
  std::string text;
  bool listener = false;
  AddrPort from;
};

// Each case on an IPv4 listener and on a dual-stack one (IPv4 peers at
// mapped addresses).
class UdpSocketsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<UDPConn>> l = UDPConn::Listen(GetParam(), 0);
    ASSERT_TRUE(l) << l.error().text();
    s_.Set(std::move(*l));
    to_ = {*IPAddr::Parse("127.0.0.1"), s_.Port()};
    p_ = *WirePeer::Open();
    q_ = *WirePeer::Open();
    pa_ = {*IPAddr::Parse("127.0.0.1"), p_->Port()};
  }
  static void Send(WirePeer& w, const AddrPort& to, const std::string& text) {
    ASSERT_TRUE(w.Send(to, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
  // The next datagram, read a buffer at a time: one datagram a read, so
  // that the order the reads take is seen datagram by datagram.
  Read Next() {
    std::vector<uint8_t> buf(2048);
    std::span<uint8_t> bufs[1] = {buf};
    size_t sizes[1];
    AddrPort from[1];
    size_t segs[1];
    Result<UdpSockets::Got> got = s_.Recv(bufs, sizes, from, segs);
    if (!got || got->count != 1) return {.text = "read failed"};
    return {.text = std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(sizes[0])),
            .listener = got->listener,
            .from = from[0]};
  }

  UdpSockets s_;
  AddrPort to_, pa_;
  std::unique_ptr<WirePeer> p_, q_;
};

TEST_P(UdpSocketsTest, APeersSocketReadsItsDatagramsAndSendsFromTheListenersPort) {
  s_.Connect(pa_);
  EXPECT_EQ(s_.Connected(), std::vector<AddrPort>{pa_});
  // A send to the peer leaves from the listener's port, as every send.
  const std::string hello = "to p";
  ASSERT_TRUE(s_.Send(pa_, std::span(reinterpret_cast<const uint8_t*>(hello.data()), 4)));
  AddrPort from;
  Result<Bytes> got = p_->Recv(2000, &from);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), hello);
  EXPECT_EQ(from, to_);

  Send(*p_, to_, "from p");
  Read r = Next();
  EXPECT_EQ(r.text, "from p");
  EXPECT_FALSE(r.listener);
  EXPECT_EQ(r.from, pa_);
  // Another sender is the listener's.
  Send(*q_, to_, "from q");
  r = Next();
  EXPECT_EQ(r.text, "from q");
  EXPECT_TRUE(r.listener);
}

// What the peer sent before its socket was made, still at the listener, is
// read before what it sent after, although both sockets are ready (more of
// it than a busy socket is read in a row).
TEST_P(UdpSocketsTest, APeersDatagramsKeepTheirOrderWhenItsSocketIsMade) {
  constexpr int kBefore = 10, kAfter = 3;
  for (int i = 0; i < kBefore; ++i) Send(*p_, to_, std::to_string(i));
  s_.Connect(pa_);
  for (int i = kBefore; i < kBefore + kAfter; ++i) Send(*p_, to_, std::to_string(i));
  for (int i = 0; i < kBefore + kAfter; ++i) {
    const Read r = Next();
    EXPECT_EQ(r.text, std::to_string(i));
    if (i >= kBefore) {
      EXPECT_FALSE(r.listener) << i;
    }
  }
}

TEST_P(UdpSocketsTest, ASocketGivenUpIsReadOutAndItsPeerGoesBackToTheListener) {
  s_.Connect(pa_);
  Send(*p_, to_, "before");
  Read r = Next();
  ASSERT_FALSE(r.listener);
  Send(*p_, to_, "queued");
  s_.Retain({});
  EXPECT_TRUE(s_.Connected().empty());
  r = Next();
  EXPECT_EQ(r.text, "queued");
  EXPECT_FALSE(r.listener);
  // Read empty, it is closed: the peer is the listener's again.
  Send(*q_, to_, "from q");
  EXPECT_EQ(Next().text, "from q");
  Send(*p_, to_, "after");
  r = Next();
  EXPECT_EQ(r.text, "after");
  EXPECT_TRUE(r.listener);

  // Kept: a socket for every endpoint in use stays, the rest go.
  const AddrPort qa{*IPAddr::Parse("127.0.0.1"), q_->Port()};
  s_.Connect(pa_);
  s_.Connect(qa);
  s_.Retain({qa});
  EXPECT_EQ(s_.Connected(), std::vector<AddrPort>{qa});
  // One given up and wanted again before it closed serves as before.
  s_.Connect(pa_);
  std::vector<AddrPort> both = {pa_, qa};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(s_.Connected(), both);
  Send(*p_, to_, "again");
  r = Next();
  EXPECT_EQ(r.text, "again");
  EXPECT_FALSE(r.listener);
}

TEST_P(UdpSocketsTest, TheListenersPortStaysItsOwn) {
  s_.Connect(pa_);
  ASSERT_EQ(s_.Connected().size(), 1u);
  Result<std::unique_ptr<UDPConn>> other = UDPConn::Listen(GetParam(), s_.Port());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "listen: bind " + s_.Listener()->Local().String() + ": Address already in use");
}

INSTANTIATE_TEST_SUITE_P(Listeners, UdpSocketsTest, ::testing::Values("127.0.0.1", "::"));

}  // namespace udp_sockets_test
}  // namespace korvel::dadaze::engine::testing
