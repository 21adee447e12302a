/*
 * Tests the prober from single packets up to a whole run against a real engine. The first tests
 * check the echo packet, the device's reply filter and the generated configuration. The RunTest
 * cases then drive Run on one thread with a FakeEngine and a stepped clock: each Sleep lets the
 * Script answer queued echoes and then moves the time on, so results and end times are exact. The
 * last test uses the real engine and clock over loopback.
 */
#include "edge/probe/probe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "dadaze/cert/cert.h"
#include "dadaze/engine/config.h"
#include "dadaze/engine/engine.h"
#include "dadaze/engine/testing/fixture.h"

namespace korvel::edge::probe {
namespace {

namespace eng = dadaze::engine;
namespace etest = dadaze::engine::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Dereferences the parse result unchecked, so it is for valid literals only.
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

// The address in the certificates made with fd00:71::9/64 below, so replies to it pass the
// device's destination check.
const IPAddr kSelf = A("fd00:71::9");

// The one's-complement sum over the pseudo-header and the message, as a
// receiver checks it: 0xffff for a right checksum.
uint16_t Verify(const Bytes& p) {
  uint32_t acc = 0;
  auto add = [&](size_t from, size_t n) {
    // Takes whole 16-bit words and would leave out an odd last byte; the messages here are 20
    // bytes long.
    for (size_t i = from; i + 1 < from + n; i += 2) acc += uint32_t{p[i]} << 8 | p[i + 1];
  };
  add(8, 32);
  size_t len = size_t{p[4]} << 8 | p[5];
  acc += static_cast<uint32_t>(len) + 58;
  add(40, len);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  // Not complemented: the checksum is part of the sum, so a correct packet gives all ones.
  return static_cast<uint16_t>(acc);
}

// The reply a target would send to an echo request.
Bytes Reply(const Bytes& req) {
  // Addresses are copied from the untouched request, so the swap needs no temporary. The checksum
  // is left as it was, since EchoDevice::Write doesn't check it.
  Bytes r = req;
  std::copy(req.begin() + 24, req.begin() + 40, r.begin() + 8);
  std::copy(req.begin() + 8, req.begin() + 24, r.begin() + 24);
  r[40] = 129;
  return r;
}

TEST(EchoRequest, ItsFieldsAndChecksum) {
  // The two bytes of 0xbeef differ, so a swapped byte order would show.
  korvel::Result<Bytes> p = echoRequest(kSelf, A("fd00:71::2"), 0xbeef, 2);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 60u);
  EXPECT_EQ((*p)[0], 0x60);
  EXPECT_EQ((*p)[4] << 8 | (*p)[5], 20) << "payload length";
  EXPECT_EQ((*p)[6], 58);
  EXPECT_EQ((*p)[7], 64);
  EXPECT_EQ((*p)[40], 128);
  EXPECT_EQ((*p)[41], 0);
  EXPECT_EQ((*p)[44] << 8 | (*p)[45], 0xbeef);
  EXPECT_EQ((*p)[46] << 8 | (*p)[47], 2);
  EXPECT_EQ(std::string(p->begin() + 48, p->end()), "korvel-probe");
  EXPECT_EQ(Verify(*p), 0xffff);
  // One IPv4 end is enough for a refusal.
  EXPECT_FALSE(echoRequest(A("10.0.0.1"), A("fd00:71::2"), 1, 1));
}

TEST(EchoDevice, CountsOnlyPlainRepliesToUsOnce) {
  IPAddr t = A("fd00:71::2"), other = A("fd00:71::3");
  EchoDevice dev(kSelf, {t, other});
  // Two targets give the queue room for 7 packets, so these three go in without waiting for a
  // reader, which this single thread could not provide.
  dev.send(t, 7);
  std::vector<Bytes> sent;
  // The queue is first in, first out, so sent[0] has sequence 1 and sent[1] sequence 2.
  for (int i = 0; i < 3; ++i) {
    Bytes buf(1500);
    korvel::Result<size_t> n = dev.Read(buf);
    ASSERT_TRUE(n);
    buf.resize(*n);
    sent.push_back(buf);
  }
  Bytes r1 = Reply(sent[0]);
  struct Case {
    std::string what;
    Bytes packet;
    int want;  // answered(t) after it
  };
  // One byte below the 48 that an IPv6 header and the echo's eight bytes take.
  Bytes short_one(r1.begin(), r1.begin() + 47);
  Bytes ext = r1;
  ext[6] = 0;  // a hop-by-hop header first
  Bytes to_other = r1;
  std::array<uint8_t, 16> o = other.As16();
  std::copy(o.begin(), o.end(), to_other.begin() + 24);
  // Right in every field but the identifier, 8 where 7 was sent, so only the lookup of outstanding
  // requests can turn it down.
  Bytes other_id = Reply(*echoRequest(kSelf, t, 8, 2));
  // With the addresses swapped it is addressed to us and carries a known identifier and sequence,
  // so only its type, still 128, rules it out.
  Bytes request = sent[1];
  std::copy(sent[1].begin() + 24, sent[1].begin() + 40, request.begin() + 8);
  std::copy(sent[1].begin() + 8, sent[1].begin() + 24, request.begin() + 24);
  // The cases share one device and run in this order, so each count includes the replies accepted
  // before it.
  std::vector<Case> cases = {
      {"shorter than 48 bytes", short_one, 0},
      {"an extension header", ext, 0},
      {"to another address", to_other, 0},
      {"another run's identifier", other_id, 0},
      {"an echo request, not a reply", request, 0},
      {"the reply", r1, 1},
      {"the same reply again", r1, 1},
      {"the second", Reply(sent[1]), 2},
  };
  for (const Case& c : cases) {
    korvel::Result<size_t> n = dev.Write(c.packet);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.packet.size()) << c.what;
    EXPECT_EQ(dev.answered(t), c.want) << c.what;
  }
  EXPECT_EQ(dev.answered(other), 0);

  // Sending to an address that is no echo target queues nothing; a Read
  // after Close ends at once even with packets queued.
  dev.send(A("fd00:71::99"), 7);
  // Leaves three packets in the queue, so that the Read after Close has something it must not
  // return.
  dev.send(other, 7);
  ASSERT_TRUE(dev.Close());
  Bytes buf(1500);
  korvel::Result<size_t> n = dev.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), eng::kErrDeviceClosed));
  EXPECT_FALSE(dev.NewMultiQueueReader());
}

TEST(ProbeConfig, TenKeysAndTheRules) {
  etest::TestCA ca = etest::MakeCA(3, "ca");
  etest::TestHost h = etest::MakeHost(ca, {.name = "probe", .networks = {"fd00:71::9/64"}});
  korvel::Result<IPAddr> addr = certAddr(h.cert_pem);
  ASSERT_TRUE(addr);
  // The certificate's network is a /64, yet the host part survives: the result is fd00:71::9, not
  // the network's base address.
  EXPECT_EQ(*addr, kSelf);
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(certAddr("junk").error().text().rfind("probe cert: ", 0), 0u);

  Rules r = firewallFor({A("fd00:71::2"), A("10.1.2.3")});
  std::vector<FirewallRule> want = {{"any", "icmp", "fd00:71::2/128"},
                                    {"any", "icmp", "10.1.2.3/32"}};
  EXPECT_EQ(r.outbound, want);
  EXPECT_EQ(r.inbound, want);
  EXPECT_TRUE(firewallFor({}).outbound.empty());

  korvel::Result<Key> k = Key::NewKey();
  ASSERT_TRUE(k);
  // The CA is passed twice to cover the joining of several PEM blocks.
  korvel::Result<std::string> y =
      probeConfig(*k, h.cert_pem, {ca.pem, ca.pem}, {{"fd00:71::2", {"192.0.2.1:4242"}}}, r, "::");
  ASSERT_TRUE(y) << y.error().text();
  korvel::Result<eng::Node> root = eng::ParseYAML(*y);
  ASSERT_TRUE(root) << root.error().text();
  std::vector<std::string> keys;
  for (const auto& [key, _] : root->entries) keys.push_back(key);
  // A vector comparison, so the order of the sections counts as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"pki", "static_host_map", "lighthouse", "listen", "tun",
                                      "punchy", "relay", "handshakes", "firewall", "logging"}));
  EXPECT_NE(y->find("try_interval: 100ms"), std::string::npos) << *y;
  // Beyond parsing as YAML, the text has to get through the same loader that OverlayEngine uses.
  EXPECT_TRUE(eng::LoadConfig(*y, eng::Logger::Discard())) << "the engine reads it";
}

// A scripted engine: handshakes complete at set times of a stepped clock,
// and echo targets answer a set number of their requests (twice each when
// duplicating).
struct Script {
  // Moves only in the fixture's Sleep, so a run takes no real time to wait.
  Time t{};
  std::map<IPAddr, Time> up;  // established from that time on
  // The highest sequence number answered: with 2, requests 1 and 2 get replies and 3 is dropped.
  std::map<IPAddr, int> answers;
  bool duplicate = false;
  std::vector<IPAddr> asked, closed;
  bool started = false, stopped = false;
  std::shared_ptr<eng::Device> dev;
  // Bounds the reads in pump. Read blocks on an empty queue, and with a single thread nothing
  // could ever wake it.
  int queued = 0;  // echo requests the run has put on the device

  void pump() {
    for (; queued > 0; --queued) {
      Bytes buf(1500);
      korvel::Result<size_t> n = dev->Read(buf);
      if (!n) return;
      buf.resize(*n);
      std::array<uint8_t, 16> dst;
      std::copy(buf.begin() + 24, buf.begin() + 40, dst.begin());
      int seq = buf[46] << 8 | buf[47];
      if (answers[IPAddr::V6(dst)] < seq) continue;
      (void)dev->Write(Reply(buf));
      // A second copy of the same reply, which the device must not count.
      if (duplicate) (void)dev->Write(Reply(buf));
    }
  }
};

class FakeEngine final : public Engine {
 public:
  // The Script belongs to the fixture, so a test can still look at it after Run has destroyed the
  // engine.
  explicit FakeEngine(Script* s) : s_(s) {}
  Status Start() override {
    s_->started = true;
    return Ok();
  }
  void Stop() override {
    s_->stopped = true;
    (void)s_->dev->Close();
  }
  bool Established(IPAddr a) override {
    auto it = s_->up.find(a);
    bool up = it != s_->up.end() && s_->t >= it->second;
    // Run sends three requests as soon as it sees an echo target established, so they are
    // announced here. seen_ limits that to the first sighting, and the check has to come before
    // the insert below.
    if (up && s_->answers.contains(a) && !seen_.count(a)) s_->queued += 3;
    if (up) seen_.insert(a);
    return up;
  }
  void StartHandshake(IPAddr a) override { s_->asked.push_back(a); }
  void CloseTunnel(IPAddr a) override { s_->closed.push_back(a); }

 private:
  Script* s_;
  std::set<IPAddr> seen_;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = etest::MakeCA(5, "ca");
    host = etest::MakeHost(ca, {.name = "probe", .networks = {"fd00:71::9/64"}});
    korvel::Result<Key> k = Key::NewKey();
    ASSERT_TRUE(k);
    key = std::move(*k);
    // A fixed start makes every time in the tests an exact offset from t0.
    script.t = FromUnixSeconds(1'900'000'000);
    t0 = script.t;
    opts.Make = [this](std::string_view, std::string_view build, const eng::Logger&,
                       eng::DeviceFactory f) -> korvel::Result<std::unique_ptr<Engine>> {
      ++made;
      EXPECT_EQ(build, "korvel-probe");
      // The device is made at once from an empty spec, because the script needs it for pump and
      // for Stop.
      korvel::Result<std::unique_ptr<eng::Device>> dev = f(eng::DeviceSpec{});
      if (!dev) return Fail(dev.error());
      script.dev = std::move(*dev);
      return std::unique_ptr<Engine>(std::make_unique<FakeEngine>(&script));
    };
    opts.clock.Now = [this] { return script.t; };
    opts.clock.Sleep = [this](const Context&, Duration d) -> Status {
      // Answers come before the clock moves: requests sent at the 100 ms tick have their replies
      // counted by the 150 ms tick.
      script.pump();
      script.t += std::chrono::floor<Time::duration>(d);
      // Runs after the step, so the hook sees the new time.
      if (on_sleep) on_sleep();
      return Ok();
    };
  }
  Probed Go(const std::vector<Target>& ts, const Context& ctx = Context::Background()) {
    return probe::Run(ctx, eng::Logger::Discard(), key, host.cert_pem, {ca.pem}, ts, seconds(5),
                      "::", opts);
  }
  Target T(std::string_view p, std::string_view addr, bool echo) {
    return {.Placement = std::string(p),
            .VPNAddr = A(addr),
            .Underlay = {"192.0.2.1:4242"},
            .Echo = echo};
  }

  etest::TestCA ca;
  etest::TestHost host;
  Key key;
  Script script;
  Time t0;
  Options opts;
  // Counts the engines made, so a test can tell that a run ended before reaching that point.
  int made = 0;
  std::function<void()> on_sleep;
};

TEST_F(RunTest, NoTargetsStartsNothing) {
  Probed p = Go({});
  EXPECT_TRUE(p.err);
  ASSERT_TRUE(p.results);
  EXPECT_TRUE(p.results->empty());
  EXPECT_EQ(made, 0);
}

TEST_F(RunTest, TargetsWithoutAnAddressStillRunTheInstance) {
  // One target lacks the address and the other the underlay; either is enough for the same error.
  Probed p = Go({{.Placement = "a", .Underlay = {"192.0.2.1:1"}},
                 {.Placement = "b", .VPNAddr = A("fd00:71::2")}});
  ASSERT_TRUE(p.err) << p.err.error().text();
  ASSERT_TRUE(p.results);
  EXPECT_EQ(p.results->size(), 2u);
  for (const auto& [k, r] : *p.results) EXPECT_EQ(r.Err, "no overlay address or underlay") << k;
  // Targets were given, so the engine is made and started even though none of them can be asked.
  EXPECT_TRUE(script.started);
  EXPECT_TRUE(script.stopped);
  EXPECT_TRUE(script.asked.empty());
}

TEST_F(RunTest, HandshakesEchoesAndTheLimit) {
  IPAddr relay = A("fd00:71::2"), all = A("fd00:71::3"), none = A("fd00:71::4"),
         mute = A("fd00:71::5");
  // mute has no entry, so it never comes up and stays pending until the limit.
  script.up = {{relay, t0 + milliseconds(100)},
               {all, t0 + milliseconds(100)},
               {none, t0 + milliseconds(150)}};
  // none is listed with 0 rather than left out: its requests are then read from the device but get
  // no reply.
  script.answers = {{all, 3}, {none, 0}};
  script.duplicate = true;
  // The second relay target repeats a Placement, so it must add neither a handshake nor a result.
  Probed p = Go({T("relay", "fd00:71::2", false), T("relay", "fd00:71::2", false),
                 T("all", "fd00:71::3", true), T("none", "fd00:71::4", true),
                 T("mute", "fd00:71::5", false)});
  ASSERT_TRUE(p.err) << p.err.error().text();
  ASSERT_TRUE(p.results);
  std::map<std::string, Result> want = {
      {"relay", Result{.OK = true, .RTT = milliseconds(100)}},
      {"all", Result{.OK = true, .RTT = milliseconds(100), .EchoSent = 3, .EchoReplies = 3}},
      {"none", Result{.OK = true, .RTT = milliseconds(150), .EchoSent = 3, .EchoReplies = 0}},
      {"mute", Result{.Err = "no handshake answer within 5s"}},
  };
  EXPECT_EQ(*p.results, want);
  // In the order of the targets, not of the sorted pending map, because handshakes start while the
  // targets are walked.
  EXPECT_EQ(script.asked, (std::vector<IPAddr>{relay, all, none, mute})) << "once per placement";
  // The relay closes at the tick that saw it, the full echo target at the
  // next one, the silent one at the first tick 2 s after its handshake.
  EXPECT_EQ(script.closed, (std::vector<IPAddr>{relay, all, none}));
  // none is finished at 150 + 2000 = 2150 ms, so mute alone keeps the loop going to 5000 ms.
  EXPECT_EQ(script.t, t0 + milliseconds(5000)) << "the limit outlasts the silent echo target";
  EXPECT_TRUE(script.stopped);
}

TEST_F(RunTest, EchoWaitOutlastsTheLimit) {
  IPAddr late = A("fd00:71::2");
  script.up = {{late, t0 + milliseconds(4900)}};
  // Fewer than three replies, so the target has to sit out the full echo wait.
  script.answers = {{late, 1}};
  Probed p = Go({T("late", "fd00:71::2", true)});
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.results->at("late"),
            (Result{.OK = true, .RTT = milliseconds(4900), .EchoSent = 3, .EchoReplies = 1}));
  // Seen at the 4900 ms tick, the target has left pending before the deadline at 5000 ms and is
  // held until 4900 + 2000.
  EXPECT_EQ(script.t, t0 + milliseconds(6900)) << "2 s after its handshake, past the 5 s limit";
}

TEST_F(RunTest, CancelledAnswersWhatItHas) {
  IPAddr echo = A("fd00:71::2");
  script.up = {{echo, t0 + milliseconds(100)}};
  // Two of three replies keep the target waiting, so it is still unfinished when the cancel comes
  // at 300 ms.
  script.answers = {{echo, 2}};
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The fake Sleep returns Ok even then, so Run learns of the cancel only from its own ctx check
  // after the sleep.
  on_sleep = [&, cancel = cancel] {
    if (script.t >= t0 + milliseconds(300)) cancel();
  };
  Probed p = Go({T("echo", "fd00:71::2", true), T("never", "fd00:71::3", false)}, ctx);
  ASSERT_FALSE(p.err);
  EXPECT_TRUE(Is(p.err.error(), kErrCanceled));
  ASSERT_TRUE(p.results);
  EXPECT_EQ(p.results->at("never").Err, "cancelled");
  EXPECT_EQ(p.results->at("echo"),
            (Result{.OK = true, .RTT = milliseconds(100), .EchoSent = 3, .EchoReplies = 2}));
  EXPECT_TRUE(script.stopped);
}

TEST_F(RunTest, FailuresBeforeAnyHandshake) {
  Probed bad_cert = probe::Run(Context::Background(), eng::Logger::Discard(), key, "nope", {ca.pem},
                               {T("a", "fd00:71::2", false)}, seconds(5), "::", opts);
  ASSERT_FALSE(bad_cert.err);
  EXPECT_EQ(bad_cert.err.error().text().rfind("probe cert: ", 0), 0u);
  EXPECT_FALSE(bad_cert.results);
  // The certificate is read before the engine is made, so the maker was never called.
  EXPECT_EQ(made, 0);

  opts.Make = [](std::string_view, std::string_view, const eng::Logger&,
                 eng::DeviceFactory) -> korvel::Result<std::unique_ptr<Engine>> {
    return Fail("probe config: no");
  };
  Probed bad_engine = Go({T("a", "fd00:71::2", false)});
  ASSERT_FALSE(bad_engine.err);
  // The maker's text arrives without a further prefix, since Run passes this error on unchanged.
  EXPECT_EQ(bad_engine.err.error().text(), "probe config: no");
  EXPECT_FALSE(bad_engine.results);
}

// The real engine on both ends: a target instance on loopback whose engine
// answers echoes to its own address (no device), and the probe run against
// it at its underlay address.
TEST(RunOverlay, HandshakeAndEchoesWithARealInstance) {
  etest::TestCA ca = etest::MakeCA(9, "org-ca", {"fd00:72::/64"});
  etest::TestHost target = etest::MakeHost(ca, {.name = "lh", .networks = {"fd00:72::2/64"}});
  korvel::Result<std::shared_ptr<eng::Config>> tcfg = eng::LoadConfig(
      etest::HostConfig(ca.pem, target,
                        "tun:\n  disabled: true\nfirewall:\n  outbound:\n    - port: any\n      "
                        "proto: any\n      host: any\n  inbound:\n    - port: any\n      proto: "
                        "icmp\n      host: any\n"),
      eng::Logger::Discard());
  ASSERT_TRUE(tcfg) << tcfg.error().text();
  korvel::Result<std::unique_ptr<eng::Control>> tctl =
      eng::Create(*tcfg, false, "korvel-edge", eng::Logger::Discard());
  ASSERT_TRUE(tctl) << tctl.error().text();
  ASSERT_TRUE((*tctl)->Start());

  korvel::Result<Key> key = Key::NewKey();
  ASSERT_TRUE(key);
  // The certificate carries the public half of the key that Run is given below; the two have to
  // belong together for the handshake. The hour on either side keeps it valid throughout the test.
  dadaze::cert::Details d{
      .name = "probe",
      .networks = {*IPPrefix::Parse("fd00:72::99/64")},
      .groups = {"korvel-probe"},
      .not_before = std::chrono::floor<std::chrono::seconds>(Now()) - std::chrono::hours(1),
      .not_after = std::chrono::floor<std::chrono::seconds>(Now()) + std::chrono::hours(1),
      .public_key = key->Pub()};
  korvel::Result<dadaze::cert::Certificate> cert = dadaze::cert::Sign(d, &ca.cert, ca.key.Func());
  ASSERT_TRUE(cert) << cert.error().text();

  // The port is asked of the running control, after Start.
  std::string under = fmt::format("127.0.0.1:{}", (*tctl)->ListenPort());
  // No options are passed, so this goes through OverlayEngine. No instance is started for
  // plc_gone's address, so the run lasts the full two seconds.
  Probed p = probe::Run(
      Context::Background(), eng::Logger::Discard(), *key, cert->MarshalPEM(), {ca.pem},
      {{.Placement = "plc_lh", .VPNAddr = A("fd00:72::2"), .Underlay = {under}, .Echo = true},
       {.Placement = "plc_gone", .VPNAddr = A("fd00:72::3"), .Underlay = {"127.0.0.1:9"}}},
      seconds(2), "127.0.0.1");
  (*tctl)->Stop();
  // The target is stopped before the first check, because a failed ASSERT returns from the test at
  // once.
  ASSERT_TRUE(p.err) << p.err.error().text();
  ASSERT_TRUE(p.results);
  const Result& lh = p.results->at("plc_lh");
  EXPECT_TRUE(lh.OK) << lh.Err;
  // Only a lower bound, as the real clock gives no exact value.
  EXPECT_GT(lh.RTT, Duration{0});
  EXPECT_EQ(lh.EchoSent, 3);
  EXPECT_EQ(lh.EchoReplies, 3);
  EXPECT_EQ(p.results->at("plc_gone").Err, "no handshake answer within 2s");
}

}  // namespace
}  // namespace korvel::edge::probe
