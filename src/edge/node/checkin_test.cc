// The node's check-ins against an in-test device API that verifies each
// request with the protocol's own verification and seals its answers and
// documents with a test controller key: what a gateway reports, a refused
// ruleset held back from the device state, and the record settled once a
// check-in passes without the refused document.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "dadaze/engine/testing/fixture.h"
#include "edge/node/node.h"
#include "net/server.h"
#include "protocol/envelope.h"
#include "protocol/errors.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "protocol/trust.h"
#include "protocol/verify.h"
#include "render/nft/ruleset.h"

namespace korvel::edge::node {
namespace {
namespace fs = std::filesystem;
namespace pr = protocol;

std::shared_ptr<pr::Ed25519Signer> TestKey(uint8_t b) {
  std::array<uint8_t, 32> seed;
  seed.fill(b);
  return pr::NewEd25519Signer(pr::Ed25519KeyFromSeed(seed));
}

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
  std::shared_ptr<pr::Ed25519Signer> anchor_ = TestKey(1), ctl_ = TestKey(2), dev_ = TestKey(9);
  std::string trust_;
  pr::NonceCache nonces_{std::chrono::seconds(240)};
  std::unique_ptr<net::HttpServer> api_;
  uint16_t port_ = 0;
  fs::path dir_;
  std::shared_ptr<FlakyNft> nft_ = std::make_shared<FlakyNft>();
  std::mutex mu_;
  std::vector<pr::CheckinReq> seen_;
  std::vector<std::tuple<std::string, int64_t, std::string>> next_;

  void SetUp() override {
    pr::TrustDoc d;
    d.pv = 1;
    d.org = "org1";
    d.epoch = 1;
    pr::PublicKey a = anchor_->Public(), c = ctl_->Public();
    d.anchor = pr::TrustKeyOf(a.Alg, a.Raw, Time{});
    d.controller = {"ctl_1",
                    {"https://ctl"},
                    std::nullopt,
                    {pr::TrustKeyOf(c.Alg, c.Raw, Now() + std::chrono::hours(24))}};
    d.not_before = FormatRFC3339(Now() - std::chrono::seconds(60));
    trust_ = pr::Seal(*anchor_, "trust", json::Marshal(d), false)->Marshal();
    api_ = std::make_unique<net::HttpServer>(
        net::ServerOptions{.worker_threads = 2, .io_threads = 1},
        net::Handler([this](const net::Request& r) { return Handle(r); }));
    port_ = *api_->ListenTcp("127.0.0.1:0");
    dir_ = fs::temp_directory_path() / ("node-checkin-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "state");
    // An enrolled node: its state file names its device and request key.
    device::State st;
    st.seed = Bytes(32, 9);
    st.host = Bytes(32, 5);
    st.dev = "dev_gw";
    st.trust.org = "org1";
    st.trust.pinned_anchor = anchor_->Public().Kid();
    st.have.trust = -1;
    ASSERT_TRUE(
        WriteFileDurable((dir_ / "state" / "state.json").string(), json::Marshal(st), 0600));
    IdentityFile id{.Seed = st.seed, .Host = st.host};
    ASSERT_TRUE(
        WriteFileDurable((dir_ / "state" / "identity.json").string(), json::Marshal(id), 0600));
  }
  void TearDown() override {
    api_->Close();
    fs::remove_all(dir_);
  }

  net::Response Handle(const net::Request& r) {
    const std::string op = r.path.substr(std::string("/v1/").size());
    pr::VerifyOptions vo;
    vo.lookup = [this](std::string_view kid) -> Result<pr::PublicKey> {
      if (kid == dev_->Public().Kid()) return dev_->Public();
      return Fail(pr::kErrUnauthenticated);
    };
    vo.aud = "ctl_1";
    vo.nonces = &nonces_;
    pr::Verification v = pr::VerifyRequest(r.body, op, vo);
    if (!v.verified || !v.status)
      return net::MakeResponse(401, "application/json", "{\"error\":\"unauthenticated\"}");
    pr::Resp resp = pr::RespondTo(v.verified->Body, Now());
    std::lock_guard lock(mu_);
    pr::CheckinReq req;
    EXPECT_TRUE(json::Unmarshal(AsText(v.verified->Body), &req));
    seen_.push_back(req);
    resp.docs.push_back(json::RawJson{trust_});
    for (const auto& [kind, gen, content] : next_) {
      pr::Doc d;
      d.pv = 1;
      d.kind = kind;
      d.org = "org1";
      d.dev = "dev_gw";
      d.gen = gen;
      d.fp = pr::ContentFP(content);
      d.issued_at = FormatRFC3339(Now());
      d.media = "text/plain";
      d.content = B64UrlEncode(content);
      resp.docs.push_back(
          json::RawJson{pr::Seal(*ctl_, "doc", json::Marshal(d), false)->Marshal()});
    }
    next_.clear();
    return net::MakeResponse(200, "application/json",
                             pr::Seal(*ctl_, "ctl-resp", json::Marshal(resp), false)->Marshal());
  }
  void Next(const std::string& kind, int64_t gen, const std::string& content) {
    std::lock_guard lock(mu_);
    next_.emplace_back(kind, gen, content);
  }
};

TEST_F(NodeCheckin, ReportsRefusesAndSettles) {
  auto n = Node::Open(Config{
      .Params = {.control_url = "http://127.0.0.1:" + std::to_string(port_),
                 .controller_id = "ctl_1",
                 .org = "org1",
                 .anchor = anchor_->Public().Kid(),
                 .kind = "gateway",
                 .name = "gw-1",
                 .site = "site_1"},
      .StateDir = (dir_ / "state").string(),
      .CodeFile = (dir_ / "code").string(),
      .Log = [](const std::string&) {},
      .Nft = std::make_shared<nftapply::Applier>(nft_, (dir_ / "state").string()),
      .Forward = std::make_shared<OnSwitch>(),
      .Flows = [] { return Result<std::vector<Flow>>(std::vector<Flow>{}); },
      .LANAddrs =
          [] {
            return Result<std::vector<std::string>>(std::vector<std::string>{"192.168.1.2/24"});
          }});
  ASSERT_TRUE(n) << n.error().text();
  Node& gw = **n;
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
    std::lock_guard lock(mu_);
    const pr::CheckinReq& r = seen_.at(0);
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
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(seen_.back().have.nft, held);
  }
  // The next check-in passes without the refused document: the record is
  // control's held document again.
  nft_->refuse = false;
  ASSERT_TRUE(gw.Checkin(Context::Background()));
  EXPECT_EQ(gw.Applies().at("nft"),
            (pr::LastApply{.kind = "nft",
                           .fp = held,
                           .result = "applied",
                           .detail = "the refused doc was withdrawn: the held doc is control's"}));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(seen_.back().health.applies.at("nft").result, "rolled_back");  // as reported then
  }
}

}  // namespace
}  // namespace korvel::edge::node
