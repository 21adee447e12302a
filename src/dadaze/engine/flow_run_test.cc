// A run of one flow judged once: the firewall asked for its first packet
// only, a drop judged at every packet, and a reload taking effect at the
// next run.
#include "dadaze/engine/flow_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dadaze/engine/datapath.h"
#include "dadaze/engine/pki.h"
#include "dadaze/engine/test_pair.h"

namespace korvel::dadaze::engine::testing {
namespace {

class FlowRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCA(7, "flow run ca");
    const TestHost me = MakeHost(ca_, {.name = "me", .networks = {"fd00:76::1/64"}});
    const TestHost peer = MakeHost(ca_, {.name = "peer", .networks = {"fd00:76::2/64"}});
    st_ = *ReadPKI(*ParseYAML(HostConfig(ca_.pem, me, "")), Now(), Logger::Discard());
    pc_.cert = peer.cert;
    pc_.fingerprint = peer.fingerprint;
    pc_.issuer = ca_.fingerprint;
    peer_ = FirewallPeer{&pc_, Addr("fd00:76::2"), nullptr};
    fw_ = Build("[{port: 80, proto: tcp, host: any}]", nullptr, 0);
  }
  static IPAddr Addr(const char* s) { return *IPAddr::Parse(s); }
  // A firewall with these inbound rules (any outbound), sharing ct.
  std::unique_ptr<Firewall> Build(const std::string& inbound, std::shared_ptr<Conntrack> ct,
                                  uint16_t previous) {
    Result<Node> root = ParseYAML(
        "firewall:\n  outbound: [{port: any, proto: any, host: any}]\n"
        "  inbound: " +
        inbound + "\n");
    return std::move(*Firewall::Build(*root, *st_->cs, std::move(ct), previous, Logger::Discard()));
  }
  // A TCP packet from the peer's port to our port.
  Packet Tcp(uint16_t from_port, uint16_t to_port) {
    return Packet{.local = Addr("fd00:76::1"),
                  .remote = Addr("fd00:76::2"),
                  .local_port = to_port,
                  .remote_port = from_port,
                  .proto = kProtoTCP};
  }

  TestCA ca_;
  std::shared_ptr<const PKIState> st_;
  PeerCert pc_;
  FirewallPeer peer_;
  std::unique_ptr<Firewall> fw_;
};

TEST_F(FlowRunTest, EachRunOfOneFlowIsJudgedOnce) {
  const Packet a = Tcp(4000, 80), b = Tcp(4001, 80), no_rule = Tcp(4002, 22);
  struct Case {
    const char* what;
    std::vector<Packet> run;
    size_t judged;
    std::vector<Verdict> want;
  } cases[] = {
      {"one flow",
       {a, a, a, a},
       1,
       {Verdict::kPass, Verdict::kPass, Verdict::kPass, Verdict::kPass}},
      {"two flows, one after the other",
       {a, a, b, b},
       2,
       {Verdict::kPass, Verdict::kPass, Verdict::kPass, Verdict::kPass}},
      {"two flows taking turns",
       {a, b, a, b},
       4,
       {Verdict::kPass, Verdict::kPass, Verdict::kPass, Verdict::kPass}},
      {"a dropped flow, each packet judged and dropped",
       {no_rule, no_rule, no_rule},
       3,
       {Verdict::kNoRule, Verdict::kNoRule, Verdict::kNoRule}},
      {"a drop between two packets of a flow",
       {a, no_rule, a},
       2,
       {Verdict::kPass, Verdict::kNoRule, Verdict::kPass}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlowRun run;
    std::vector<Verdict> got;
    for (const Packet& p : c.run) got.push_back(run.Judge(*fw_, p, true, peer_, SteadyNow));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(run.judged(), c.judged);
  }
  // Another peer, or the other direction, is not the run's flow.
  FlowRun run;
  ASSERT_EQ(run.Judge(*fw_, a, true, peer_, SteadyNow), Verdict::kPass);
  const FirewallPeer other{&pc_, Addr("fd00:76::3"), nullptr};
  EXPECT_EQ(run.Judge(*fw_, a, true, other, SteadyNow), Verdict::kRemoteAddr);
  EXPECT_EQ(run.judged(), 2u);
}

TEST_F(FlowRunTest, AReloadBetweenTwoRunsOfOneFlowTakesEffectAtTheNextRun) {
  const Packet a = Tcp(4000, 80), tls = Tcp(4000, 443);
  FlowRun run;
  ASSERT_EQ(run.Judge(*fw_, a, true, peer_, SteadyNow), Verdict::kPass);
  // The reload: port 80 no longer admitted, the connection table shared.
  std::unique_ptr<Firewall> reloaded =
      Build("[{port: 443, proto: tcp, host: any}]", fw_->conntrack(), fw_->rules_version());
  // The run judged under the old firewall goes on under it.
  EXPECT_EQ(run.Judge(*fw_, a, true, peer_, SteadyNow), Verdict::kPass);
  EXPECT_EQ(run.judged(), 1u);
  // The next run: the flow is judged again, under the new rules.
  run.End();
  EXPECT_EQ(run.Judge(*reloaded, a, true, peer_, SteadyNow), Verdict::kNoRule);
  EXPECT_EQ(run.Judge(*reloaded, a, true, peer_, SteadyNow), Verdict::kNoRule);
  EXPECT_EQ(run.Judge(*reloaded, tls, true, peer_, SteadyNow), Verdict::kPass);
  EXPECT_EQ(run.judged(), 4u);
  // A run whose caller hands in the new firewall midway is judged anew at
  // once.
  FlowRun midway;
  ASSERT_EQ(midway.Judge(*fw_, tls, true, peer_, SteadyNow), Verdict::kNoRule);
  ASSERT_EQ(midway.Judge(*reloaded, tls, true, peer_, SteadyNow), Verdict::kPass);
  EXPECT_EQ(midway.Judge(*fw_, tls, true, peer_, SteadyNow), Verdict::kNoRule);
}

TEST_F(FlowRunTest, ThePiecesOfOneReadGoWhereTheFirstWent) {
  // The sender's side: a pass noted with its tunnel; a piece of the same
  // flow continues the run there, nothing else does, nor anything once
  // the run ended.
  const Packet out{.local = Addr("fd00:76::1"),
                   .remote = Addr("fd00:76::2"),
                   .local_port = 4000,
                   .remote_port = 80,
                   .proto = kProtoTCP};
  Packet other = out;
  other.local_port = 4001;
  FlowRun run;
  const HostPtr tunnel = std::make_shared<HostInfo>(9);
  EXPECT_EQ(run.Continues(*fw_, out, false), nullptr);
  ASSERT_EQ(run.Judge(*fw_, out, false, peer_, SteadyNow, tunnel), Verdict::kPass);
  const HostPtr* h = run.Continues(*fw_, out, false);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(*h, tunnel);
  EXPECT_EQ(run.Continues(*fw_, other, false), nullptr);
  EXPECT_EQ(run.Continues(*fw_, out, true), nullptr);
  run.End();
  EXPECT_EQ(run.Continues(*fw_, out, false), nullptr);
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing
