// The wire format against its second reading (testing/wire_peer.h): a peer
// written from engine.h's description handshakes with a real engine both
// ways and exchanges data; replays, forgeries and refused certificates
// never give a tunnel.
#include "dadaze/engine/wire.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto/key.h"
#include "dadaze/engine/handshake.h"
#include "dadaze/engine/metrics.h"
#include "dadaze/engine/test_pair.h"
#include "dadaze/engine/testing/wire_peer.h"

namespace korvel::dadaze::engine::testing {
namespace {

Identity IdOf(const TestHost& h) { return {h.cert.Marshal(), h.priv}; }

// The next data packet, past first messages the engine sent again before
// our answer reached it.
Result<Opened> NextData(WirePeer& p, const Session& s) {
  for (;;) {
    Bytes dg = KORVEL_TRY(p.Recv(2000));
    if (dg.size() > 1 && dg[1] == 1) continue;
    return p.OpenData(s, dg);
  }
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCA(3, "wire ca");
    other_ca_ = MakeCA(4, "other ca");
    peer_host_ = MakeHost(ca_, {.name = "peer", .networks = {"fd00:72::9/64"}});
    blocked_ = MakeHost(ca_, {.name = "blocked", .networks = {"fd00:72::8/64"}});
    e_ = StartNode(ca_.pem, ca_, {.name = "engine", .networks = {"fd00:72::1/64"}},
                   std::string(kOpenFirewall) + kQuick, true,
                   "  blocklist: ['" + blocked_.fingerprint + "']\n");
    ASSERT_TRUE(e_);
    peer_ = *WirePeer::Open();
    to_ = AddrPort{*IPAddr::Parse("127.0.0.1"), e_->port};
  }
  Bytes ToEngine(const std::string& payload) {
    return UDPPacket(peer_host_.cert.Networks()[0].Addr(), e_->vpn, 1000, 2000, payload);
  }

  TestCA ca_, other_ca_;
  TestHost peer_host_, blocked_;
  std::unique_ptr<TestNode> e_;
  std::unique_ptr<WirePeer> peer_;
  AddrPort to_;
};

TEST_F(WireTest, PeerInitiatesAndDataFlowsBothWays) {
  Result<Session> s = peer_->Initiate(IdOf(peer_host_), to_);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(Eventually([&] { return e_->ctl->MainHosts().size() == 1; }));
  const HostRecord h = e_->ctl->MainHosts()[0];
  EXPECT_EQ(h.local_index, s->peer_index);
  EXPECT_EQ(h.remote_index, s->my_index);
  EXPECT_EQ(h.cert_name, "peer");
  EXPECT_EQ(s->peer_cert, e_->host.cert.Marshal());

  const Bytes in = ToEngine("to the engine");
  ASSERT_TRUE(peer_->Send(to_, peer_->Seal(*s, 0, in)));
  std::optional<Bytes> got = e_->pipe->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, in);

  // The engine's counters start at 1 and never repeat under its key.
  std::set<uint64_t> counters;
  for (int i = 0; i < 200; ++i)
    e_->pipe->Inject(UDPPacket(e_->vpn, peer_host_.cert.Networks()[0].Addr(), 2000, 1000,
                               "reply " + std::to_string(i)));
  for (int i = 0; i < 200; ++i) {
    Result<Bytes> dg = peer_->Recv(2000);
    ASSERT_TRUE(dg) << i;
    ASSERT_EQ((*dg)[0], 1);
    ASSERT_EQ((*dg)[3], 0);
    Result<Opened> o = peer_->OpenData(*s, *dg);
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->subtype, 0);
    EXPECT_EQ(Read(o->payload).payload, "reply " + std::to_string(i));
    EXPECT_TRUE(counters.insert(o->counter).second) << o->counter;
  }
  EXPECT_EQ(*counters.begin(), 1u);
  EXPECT_EQ(*counters.rbegin(), 200u);
}

TEST_F(WireTest, EachKeysContextsServeManyNoncesAndARekey) {
  // Each tunnel's cipher contexts are made once with its keys and then only
  // set a nonce per datagram: hundreds of datagrams each way open and seal
  // under rising counters; a second handshake (a rekey) gives the engine
  // new contexts, whose datagrams open under the new keys and not the old.
  const IPAddr pv = peer_host_.cert.Networks()[0].Addr();
  Result<Session> old_keys;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first keys" : "after the rekey");
    Result<Session> s = peer_->Initiate(IdOf(peer_host_), to_);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(Eventually([&] {
      const std::optional<HostRecord> h = e_->ctl->HostFor(pv);
      return h && h->remote_index == s->my_index;
    }));
    constexpr int kEach = 300;
    for (int i = 0; i < kEach; ++i) {
      const Bytes in = ToEngine("in " + std::to_string(i));
      ASSERT_TRUE(peer_->Send(to_, peer_->Seal(*s, 0, in)));
      std::optional<Bytes> got = e_->pipe->Take();
      ASSERT_TRUE(got) << i;
      ASSERT_EQ(*got, in) << i;
    }
    uint64_t last = 0;
    for (int i = 0; i < kEach; ++i) {
      e_->pipe->Inject(UDPPacket(e_->vpn, pv, 2000, 1000, "out " + std::to_string(i)));
      Result<Bytes> dg = peer_->Recv(2000);
      ASSERT_TRUE(dg) << i;
      Result<Opened> o = peer_->OpenData(*s, *dg);
      ASSERT_TRUE(o) << i << ": " << o.error().text();
      ASSERT_EQ(Read(o->payload).payload, "out " + std::to_string(i));
      EXPECT_GT(o->counter, last) << i;
      last = o->counter;
      if (old_keys) {
        EXPECT_FALSE(peer_->OpenData(*old_keys, *dg)) << i;
      }
    }
    old_keys = std::move(s);
  }
}

TEST_F(WireTest, EngineInitiatesToThePeer) {
  const IPAddr pv = peer_host_.cert.Networks()[0].Addr();
  std::string text =
      HostConfig(ca_.pem, e_->host,
                 std::string(kOpenFirewall) + kQuick + "static_host_map:\n  '" + pv.String() +
                     "': ['127.0.0.1:" + std::to_string(peer_->Port()) + "']\n");
  ASSERT_TRUE(e_->config->Reload(text));
  const Bytes out = UDPPacket(e_->vpn, pv, 2000, 1000, "queued until the tunnel is up");
  e_->pipe->Inject(out);
  Result<Session> s = peer_->Respond(IdOf(peer_host_));
  ASSERT_TRUE(s) << s.error().text();
  // First the confirmation (subtype 1, counter 1), then the packet that
  // waited for the tunnel.
  Result<Opened> confirm = NextData(*peer_, *s);
  ASSERT_TRUE(confirm) << confirm.error().text();
  EXPECT_EQ(confirm->subtype, 1);
  EXPECT_EQ(confirm->counter, 1u);
  Result<Opened> msg = NextData(*peer_, *s);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->subtype, 0);
  EXPECT_EQ(msg->counter, 2u);
  EXPECT_EQ(msg->payload, out);
  ASSERT_TRUE(e_->ctl->HostFor(pv));
  EXPECT_EQ(e_->ctl->HostFor(pv)->remote_index, s->my_index);
}

TEST_F(WireTest, ReplayWindowDropsAndCounts) {
  Result<Session> s = peer_->Initiate(IdOf(peer_host_), to_);
  ASSERT_TRUE(s) << s.error().text();
  struct Step {
    uint64_t counter;
    bool again;  // send the previous datagram once more
    bool delivered;
  } steps[] = {
      {10, false, true},   {10, true, false},   {5, false, true},
      {5, true, false},    {2000, false, true}, {900, false, false},
      {1000, false, true}, {977, false, true},  {976, false, false},
  };
  Bytes last;
  for (const Step& st : steps) {
    const int64_t replayed = MetricValue(metric::kRxReplayed);
    if (!st.again) {
      s->send_counter = st.counter - 1;
      last = peer_->Seal(*s, 0, ToEngine("n" + std::to_string(st.counter)));
    }
    ASSERT_TRUE(peer_->Send(to_, last));
    std::optional<Bytes> got = e_->pipe->Take(std::chrono::milliseconds(st.delivered ? 2000 : 150));
    EXPECT_EQ(got.has_value(), st.delivered) << st.counter;
    if (got) {
      EXPECT_EQ(Read(*got).payload, "n" + std::to_string(st.counter));
    } else {
      EXPECT_EQ(MetricValue(metric::kRxReplayed), replayed + 1) << st.counter;
    }
  }
  // A tag that fails is dropped and counted, and does not spend its counter.
  s->send_counter = 2999;
  Bytes forged = peer_->Seal(*s, 0, ToEngine("n3000"));
  forged.back() ^= 1;
  const int64_t invalid = MetricValue(metric::kRxInvalid);
  ASSERT_TRUE(peer_->Send(to_, forged));
  EXPECT_FALSE(e_->pipe->Take(std::chrono::milliseconds(150)));
  EXPECT_EQ(MetricValue(metric::kRxInvalid), invalid + 1);
  s->send_counter = 2999;
  ASSERT_TRUE(peer_->Send(to_, peer_->Seal(*s, 0, ToEngine("n3000"))));
  EXPECT_TRUE(e_->pipe->Take());
  // The peer's last two counters, the very last one a step past the one
  // before (found by fuzzing: the window's update never ended there); then
  // the last one again, a replay.
  for (uint64_t last_two : {~uint64_t{0} - 1, ~uint64_t{0}}) {
    s->send_counter = last_two - 1;
    ASSERT_TRUE(peer_->Send(to_, peer_->Seal(*s, 0, ToEngine("n" + std::to_string(last_two)))));
    std::optional<Bytes> got = e_->pipe->Take();
    ASSERT_TRUE(got) << last_two;
    EXPECT_EQ(Read(*got).payload, "n" + std::to_string(last_two));
  }
  const int64_t replayed = MetricValue(metric::kRxReplayed);
  s->send_counter = ~uint64_t{0} - 1;
  ASSERT_TRUE(peer_->Send(to_, peer_->Seal(*s, 0, ToEngine("again"))));
  EXPECT_FALSE(e_->pipe->Take(std::chrono::milliseconds(150)));
  EXPECT_TRUE(Eventually([&] { return MetricValue(metric::kRxReplayed) == replayed + 1; }));
}

// A burst read by several readers at once: each datagram sent twice, the
// copy after the next one. The device gets each once, in the order sent,
// and every copy is a replay.
TEST_F(WireTest, ABurstKeepsItsOrderAndEachCounterOnce) {
  Result<Session> s = peer_->Initiate(IdOf(peer_host_), to_);
  ASSERT_TRUE(s) << s.error().text();
  constexpr int kN = 400;
  std::vector<Bytes> dgs;
  for (int i = 0; i < kN; ++i) dgs.push_back(peer_->Seal(*s, 0, ToEngine("b" + std::to_string(i))));
  const int64_t replayed = MetricValue(metric::kRxReplayed);
  for (int i = 0; i <= kN; ++i) {
    if (i < kN) {
      ASSERT_TRUE(peer_->Send(to_, dgs[i]));
    }
    if (i > 0) {
      ASSERT_TRUE(peer_->Send(to_, dgs[i - 1]));
    }
  }
  for (int i = 0; i < kN; ++i) {
    std::optional<Bytes> got = e_->pipe->Take();
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(Read(*got).payload, "b" + std::to_string(i));
  }
  EXPECT_FALSE(e_->pipe->Take(std::chrono::milliseconds(150)));
  EXPECT_TRUE(Eventually([&] { return MetricValue(metric::kRxReplayed) == replayed + kN; }));
}

TEST_F(WireTest, ReplayedOrForgedFirstMessagesNeverCarryData) {
  Result<Session> s = peer_->Initiate(IdOf(peer_host_), to_);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(Eventually([&] { return e_->ctl->MainHosts().size() == 1; }));
  const uint32_t established = e_->ctl->MainHosts()[0].local_index;

  // An attacker replays the first message from elsewhere: it gets an
  // answer but cannot use it, and the tunnel stays.
  std::unique_ptr<WirePeer> attacker = *WirePeer::Open();
  ASSERT_TRUE(attacker->Send(to_, peer_->LastMsg1()));
  Result<Bytes> answer = attacker->Recv(2000);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[1], 2);
  // Its guess at a data packet for the answered index.
  Session guess;
  guess.peer_index = static_cast<uint32_t>((*answer)[16]) << 24 | (*answer)[17] << 16 |
                     (*answer)[18] << 8 | (*answer)[19];
  guess.send_key = Bytes(32, 7);
  ASSERT_TRUE(attacker->Send(to_, attacker->Seal(guess, 0, ToEngine("forged"))));
  // A first message with the peer's certificate but not its key.
  Identity forged = IdOf(peer_host_);
  forged.priv = Bytes(32, 5);
  EXPECT_FALSE(attacker->Initiate(forged, to_, 300));
  EXPECT_FALSE(e_->pipe->Take(std::chrono::milliseconds(150)));

  std::vector<HostRecord> main = e_->ctl->MainHosts();
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main[0].local_index, established);
  // The forged first message came from the replay's address for the same
  // peer: its answer took the place of the replay's, and waits in vain.
  EXPECT_EQ(e_->ctl->PendingHosts().size(), 1u);
  const Bytes in = ToEngine("still the real peer");
  ASSERT_TRUE(peer_->Send(to_, peer_->Seal(*s, 0, in)));
  std::optional<Bytes> got = e_->pipe->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, in);
}

// Answers waiting for their confirmation are made by outside datagrams, so
// they are bounded: a peer that starts again from the same address replaces
// its older answer, one IP holds at most 16, the engine at most 1,024, and
// a real peer elsewhere still gets its tunnel.
TEST_F(WireTest, FirstMessageFloodsAreBounded) {
  using HM = HandshakeManager;
  std::vector<Bytes> certs;  // members' certificates, public, without their keys
  for (size_t i = 0; i < HM::kAnswersPerSource + 1; ++i)
    certs.push_back(MakeHost(ca_, {.name = "m" + std::to_string(i),
                                   .networks = {"fd00:72::" + std::to_string(100 + i) + "/64"}})
                        .cert.Marshal());
  auto msg1 = [](const Bytes& cert) {
    crypto::PrivateKey eph = *crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
    return wire::BuildMsg1(7, eph.Public().Raw(), cert);
  };
  auto pending = [&] { return e_->ctl->PendingHosts().size(); };
  auto settle = [&](size_t want) {
    return Eventually([&] { return pending() == want; }, std::chrono::seconds(10));
  };
  auto answers = [](WirePeer& p, int want) {
    int n = 0;
    while (n < want && p.Recv(3000)) ++n;
    return n;
  };
  // Slow handshakes while the answers pile up, so that none ages out while
  // the engine works through them (however loaded the machine); quick ones
  // to let them age out.
  auto timings = [&](const char* try_interval) {
    return e_->config->Reload(HostConfig(ca_.pem, e_->host,
                                         std::string(kOpenFirewall) +
                                             "handshakes:\n  try_interval: " + try_interval +
                                             "\n  retries: 10\n"));
  };
  ASSERT_TRUE(timings("1s"));

  // One certificate, 200 fresh ephemeral keys, one address: one answer waits.
  std::unique_ptr<WirePeer> flood = *WirePeer::Open("127.0.0.2");
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(flood->Send(to_, msg1(certs[0])));
  EXPECT_TRUE(settle(1)) << pending();
  EXPECT_EQ(answers(*flood, 200), 200);  // each was answered, each in turn replaced

  // Many certificates from one IP (any port): 16 wait, the rest are refused.
  std::unique_ptr<WirePeer> other_port = *WirePeer::Open("127.0.0.2");
  const int64_t refused = MetricValue(metric::kHandshakesRefused);
  for (size_t i = 1; i < certs.size(); ++i)
    ASSERT_TRUE((i % 2 ? other_port : flood)->Send(to_, msg1(certs[i])));
  EXPECT_TRUE(settle(HM::kAnswersPerSource)) << pending();
  EXPECT_TRUE(Eventually([&] { return MetricValue(metric::kHandshakesRefused) == refused + 1; }));

  // A real peer from another address gets its tunnel meanwhile.
  std::unique_ptr<WirePeer> real = *WirePeer::Open("127.0.0.3");
  Result<Session> s = real->Initiate(IdOf(peer_host_), to_);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(Eventually(
      [&] { return e_->ctl->HostFor(peer_host_.cert.Networks()[0].Addr()).has_value(); }));

  // The waiting answers age out; then the flooding IP is answered again.
  ASSERT_TRUE(timings("20ms"));
  EXPECT_TRUE(settle(0)) << pending();
  while (flood->Recv(100)) {
  }
  ASSERT_TRUE(flood->Send(to_, msg1(certs[1])));
  EXPECT_TRUE(flood->Recv(2000));

  // The engine's own bound: 64 IPs of 16 answers each fill it; the next
  // IP's first message is refused.
  ASSERT_TRUE(timings("1s"));
  std::vector<std::unique_ptr<WirePeer>> ips;
  const size_t base = pending();  // the flooding IP's answer above
  for (size_t i = 0; base + (i + 1) * HM::kAnswersPerSource <= HM::kMaxAnswers; ++i) {
    ips.push_back(*WirePeer::Open(("127.0.1." + std::to_string(i + 1)).c_str()));
    for (size_t c = 0; c < HM::kAnswersPerSource; ++c)
      ASSERT_TRUE(ips.back()->Send(to_, msg1(certs[c])));
    ASSERT_TRUE(settle(base + (i + 1) * HM::kAnswersPerSource)) << i << " " << pending();
  }
  // The last IP fills what is left.
  std::unique_ptr<WirePeer> last = *WirePeer::Open("127.0.2.1");
  const size_t left = HM::kMaxAnswers - pending();
  for (size_t c = 0; c < left; ++c) ASSERT_TRUE(last->Send(to_, msg1(certs[c])));
  ASSERT_TRUE(settle(HM::kMaxAnswers)) << pending();
  std::unique_ptr<WirePeer> late = *WirePeer::Open("127.0.2.2");
  const int64_t before = MetricValue(metric::kHandshakesRefused);
  ASSERT_TRUE(late->Send(to_, msg1(certs[0])));
  EXPECT_TRUE(Eventually([&] { return MetricValue(metric::kHandshakesRefused) == before + 1; }));
  EXPECT_FALSE(late->Recv(100));
  EXPECT_EQ(pending(), HM::kMaxAnswers);
}

// An answer that ages out takes its half-made tunnel with it at once, not at
// the next pass over the hosts: otherwise a source refilled its 16 answers
// while the first 16 hosts were still kept, and the hosts outgrew the bound.
TEST_F(WireTest, AgedAnswersTakeTheirHostsAlong) {
  using HM = HandshakeManager;
  ASSERT_TRUE(e_->config->Reload(HostConfig(
      ca_.pem, e_->host,
      std::string(kOpenFirewall) + "handshakes:\n  try_interval: 400ms\n  retries: 2\n")));
  std::vector<Bytes> certs;
  for (size_t i = 0; i < HM::kAnswersPerSource; ++i)
    certs.push_back(MakeHost(ca_, {.name = "m" + std::to_string(i),
                                   .networks = {"fd00:72::" + std::to_string(100 + i) + "/64"}})
                        .cert.Marshal());
  std::unique_ptr<WirePeer> flood = *WirePeer::Open("127.0.0.2");
  auto wave = [&] {
    for (const Bytes& cert : certs) {
      crypto::PrivateKey eph = *crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
      ASSERT_TRUE(flood->Send(to_, wire::BuildMsg1(7, eph.Public().Raw(), cert)));
    }
  };
  auto pending = [&] { return e_->ctl->PendingHosts().size(); };
  wave();
  ASSERT_TRUE(Eventually([&] { return pending() == HM::kAnswersPerSource; })) << pending();
  // The answers wait 2.4 s (400 ms x 3 x 4 / 2: long enough for a loaded
  // machine to make all 16 before the first ages); a second wave soon
  // after that is answered, and never more than 16 hosts wait for this
  // source (the next pass over the hosts is up to a second away).
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  wave();
  size_t most = 0;
  for (int i = 0; i < 40; ++i) {
    most = std::max(most, pending());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(most, HM::kAnswersPerSource);
  EXPECT_TRUE(Eventually([&] { return pending() == 0; }, std::chrono::seconds(5))) << pending();
}

TEST_F(WireTest, RefusedCertificatesGiveNoTunnel) {
  const TestHost expired = MakeHost(ca_, {.name = "expired",
                                          .networks = {"fd00:72::7/64"},
                                          .from = FromUnixSeconds(UnixSeconds(Now()) - 7200),
                                          .until = FromUnixSeconds(UnixSeconds(Now()) - 3600)});
  const TestHost stranger =
      MakeHost(other_ca_, {.name = "stranger", .networks = {"fd00:72::6/64"}});
  struct Case {
    const char* name;
    Identity id;
  } cases[] = {
      {"expired", IdOf(expired)},
      {"another CA's", IdOf(stranger)},
      {"blocklisted", IdOf(blocked_)},
      {"a CA", {ca_.cert.Marshal(), Bytes(32, 1)}},
  };
  for (const Case& c : cases) {
    const int64_t refused = MetricValue(metric::kHandshakesRefused);
    EXPECT_FALSE(peer_->Initiate(c.id, to_, 300)) << c.name;
    EXPECT_EQ(MetricValue(metric::kHandshakesRefused), refused + 1) << c.name;
    EXPECT_TRUE(e_->ctl->MainHosts().empty()) << c.name;
    EXPECT_TRUE(e_->ctl->PendingHosts().empty()) << c.name;
  }
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing
