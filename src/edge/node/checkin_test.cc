// The node's check-ins against the in-test device API
// (protocol/testing/device_api.h): what a gateway reports, a refused
// ruleset or overlay config held back from the device state, and the record
// settled once a check-in passes without the refused document.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "dadaze/engine/testing/fixture.h"
#include "edge/node/node.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "protocol/testing/device_api.h"
#include "render/nft/ruleset.h"

namespace korvel::edge::node {
namespace {
namespace fs = std::filesystem;
namespace pr = protocol;

class FlakyNft final : public nftapply::Runner {
 public:
  Result<std::string> Run(const Context&, std::string_view input,
                          const std::vector<std::string>& args) const override {
    if (args[0] == "-f" && refuse && input.find(refuse_word) != std::string_view::npos)
      return Fail("nft [-f -]: exit status 1: refused");
    if (args[0] == "-j") return std::string(R"({"nftables":[]})");
    return std::string("table inet dadaze_nat {}\n");
  }
  std::atomic<bool> refuse{false};
  std::string refuse_word = "eth1";  // the load refuses only documents naming it
};

class OnSwitch final : public Forwarder {
 public:
  Status Set(bool) const override { return Ok(); }
};

class NodeCheckin : public ::testing::Test {
 protected:
  pr::testing::FakeDeviceAPI api_{"org1", "dev_gw"};
  fs::path dir_;
  std::shared_ptr<FlakyNft> nft_ = std::make_shared<FlakyNft>();

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("node-checkin-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "state");
    Enrolled(Bytes(32, 5));
    std::array<uint8_t, 32> seed;
    seed.fill(9);
    api_.SetDeviceKey(pr::Ed25519Signer(pr::Ed25519KeyFromSeed(seed)).Public());
  }
  // An enrolled node: its state file names its device, request key and
  // host key.
  void Enrolled(const Bytes& host) {
    device::State st;
    st.seed = Bytes(32, 9);
    st.host = host;
    st.dev = "dev_gw";
    st.trust.org = "org1";
    st.trust.pinned_anchor = api_.AnchorKid();
    st.have.trust = -1;
    ASSERT_TRUE(
        WriteFileDurable((dir_ / "state" / "state.json").string(), json::Marshal(st), 0600));
    IdentityFile id{.Seed = st.seed, .Host = st.host};
    ASSERT_TRUE(
        WriteFileDurable((dir_ / "state" / "identity.json").string(), json::Marshal(id), 0600));
  }
  // The gateway against the in-test API; engine: its overlay instance
  // runs on loopback without a tun.
  std::unique_ptr<Node> Gateway(bool engine = false) {
    auto n = Node::Open(Config{
        .Params = {.control_url = api_.URL(),
                   .controller_id = std::string(pr::testing::FakeDeviceAPI::kControllerID),
                   .org = "org1",
                   .anchor = api_.AnchorKid(),
                   .kind = "gateway",
                   .name = "gw-1",
                   .site = "site_1"},
        .StateDir = (dir_ / "state").string(),
        .CodeFile = (dir_ / "code").string(),
        .Log = [](const std::string&) {},
        .Nft = std::make_shared<nftapply::Applier>(nft_, (dir_ / "state").string()),
        .Forward = std::make_shared<OnSwitch>(),
        .TunDisabled = engine,
        .ListenHost = engine ? "127.0.0.1" : "",
        .Flows = [] { return Result<std::vector<Flow>>(std::vector<Flow>{}); },
        .LANAddrs =
            [] {
              return Result<std::vector<std::string>>(std::vector<std::string>{"192.168.1.2/24"});
            }});
    EXPECT_TRUE(n) << n.error().text();
    return n ? std::move(*n) : nullptr;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Next(const std::string& kind, int64_t gen, const std::string& content) {
    api_.Next(kind, gen, content, "text/plain");
  }
  std::vector<pr::CheckinReq> Seen() {
    std::vector<pr::CheckinReq> out;
    for (const auto& r : api_.Requests()) {
      pr::CheckinReq c;
      EXPECT_TRUE(json::Unmarshal(AsText(r.body), &c));
      out.push_back(c);
    }
    return out;
  }
};

TEST_F(NodeCheckin, ReportsRefusesAndSettles) {
  std::unique_ptr<Node> n = Gateway();
  ASSERT_TRUE(n);
  Node& gw = *n;
  auto rules = [](const std::string& lan) {
    return *render::nft::BuildKorvelRulesetEgress(IPPrefix::Parse("100.64.0.0/10").value(), lan, {},
                                                  std::nullopt, "", {});
  };
  const std::string good = rules("eth0"), other = rules("eth1");
  Next("nft", 1, good);
  Status st = gw.Checkin(Context::Background());
  ASSERT_TRUE(st) << st.error().text();
  const std::string held = pr::ContentFP(good);
  EXPECT_EQ(gw.Device().Snapshot().applied.at("nft"), held);
  {
    const pr::CheckinReq r = Seen().at(0);
    EXPECT_EQ(r.caps, (std::vector<std::string>{"watch.v1", "node.v1", "nft.v1"}));
    EXPECT_EQ(r.health.lan_addrs, std::vector<std::string>{"192.168.1.2/24"});
    ASSERT_TRUE(r.health.gateway);
    EXPECT_EQ(r.health.gateway->table_hash.size(), 64u);
    EXPECT_FALSE(r.tls_csr);  // no front, no request
  }

  // A ruleset the kernel refuses: the batch is held back, the record names
  // the held document.
  nft_->refuse = true;
  Next("nft", 2, other);
  st = gw.Checkin(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "node: nft rolled_back: nft [-f -]: exit status 1: refused");
  EXPECT_EQ(gw.Device().Snapshot().applied.at("nft"), held);
  EXPECT_EQ(gw.Applies().at("nft").result, "rolled_back");
  EXPECT_EQ(gw.Applies().at("nft").fp, held);
  EXPECT_EQ(Seen().back().have.nft, held);
  // The next check-in passes without the refused document: the record is
  // control's held document again.
  nft_->refuse = false;
  ASSERT_TRUE(gw.Checkin(Context::Background()));
  EXPECT_EQ(gw.Applies().at("nft"),
            (pr::LastApply{.kind = "nft",
                           .fp = held,
                           .result = "applied",
                           .detail = "the refused doc was withdrawn: the held doc is control's"}));
  EXPECT_EQ(Seen().back().health.applies.at("nft").result, "rolled_back");  // as reported then
}

// A config the engine refuses leaves the running pair in place and names
// the refused document; when the next check-in passes without it, control
// renders the held pair again and the record says so. Without a pair in
// effect there is nothing to give way to: the refusal stays.
TEST_F(NodeCheckin, ARefusedConfigGivesWayToTheRunningPair) {
  namespace et = dadaze::engine::testing;
  const et::TestCA ca = et::MakeCA(9, "org-ca");
  const et::TestHost host = et::MakeHost(ca, {.name = "gw-1", .networks = {"fd00:71::1/64"}});
  Enrolled(host.priv);  // the certificate's host key
  std::unique_ptr<Node> n = Gateway(true);
  ASSERT_TRUE(n);
  Node& gw = *n;
  const std::string bad = et::HostConfig(
      ca.pem, host, "firewall:\n  inbound:\n    - {port: 99999, proto: tcp, host: any}\n");
  const std::string refusal =
      "config test: firewall.inbound rule #1: port \"99999\" isn't a number, a range, any or "
      "fragment";

  // No pair in effect yet: a refused first config stays refused.
  Next("config", 1, bad);
  Next("cert", 1, host.cert_pem);
  Status got = gw.Checkin(Context::Background());
  EXPECT_FALSE(got);
  ASSERT_TRUE(gw.Checkin(Context::Background()));
  EXPECT_FALSE(gw.Running());
  EXPECT_EQ(
      gw.Applies().at("config"),
      (pr::LastApply{
          .kind = "config", .fp = pr::ContentFP(bad), .result = "failed", .detail = refusal}));

  const std::string good = et::HostConfig(ca.pem, host, "");
  Next("config", 2, good);
  Next("cert", 2, host.cert_pem);
  ASSERT_TRUE(gw.Checkin(Context::Background()));
  ASSERT_TRUE(gw.Running());
  const pr::LastApply applied{.kind = "config", .fp = pr::ContentFP(good), .result = "applied"};
  EXPECT_EQ(gw.Applies().at("config"), applied);

  Next("config", 3, bad);
  got = gw.Checkin(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), refusal);
  EXPECT_TRUE(gw.Running());
  EXPECT_EQ(gw.Device().Snapshot().applied.at("config"), pr::ContentFP(good));
  EXPECT_EQ(gw.Applies().at("config").result, "failed");
  EXPECT_EQ(gw.Applies().at("config").fp, pr::ContentFP(bad));

  // Delivered again, it is refused again; withdrawn, the held pair is control's.
  Next("config", 4, bad);
  EXPECT_FALSE(gw.Checkin(Context::Background()));
  EXPECT_EQ(gw.Applies().at("config").result, "failed");
  ASSERT_TRUE(gw.Checkin(Context::Background()));
  EXPECT_EQ(gw.Applies().at("config"),
            (pr::LastApply{.kind = "config",
                           .fp = pr::ContentFP(good),
                           .result = "applied",
                           .detail = "the refused doc was withdrawn: the held doc is control's"}));
  EXPECT_EQ(gw.Health().last_apply, gw.Applies().at("config"));
  EXPECT_EQ(
      gw.Applies().at("cert"),
      (pr::LastApply{.kind = "cert", .fp = pr::ContentFP(host.cert_pem), .result = "applied"}));
}

}  // namespace
}  // namespace korvel::edge::node
