// A site gateway against the real control and signer: it enrols with an
// infra code bound to its kind, name and site, checks in, and runs the
// engine with the configuration and certificate control delivers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "control/test_control_fixture.h"
#include "edge/node/node.h"
#include "protocol/trust.h"

namespace korvel::edge::node {
namespace {

using NodeRoadTest = control::testing::RoadTest;

class QuietNft final : public nftapply::Runner {
 public:
  Result<std::string> Run(const Context&, std::string_view,
                          const std::vector<std::string>& args) const override {
    if (args[0] == "-j") return std::string(R"({"nftables":[]})");
    return std::string("table inet dadaze_nat {}\n");
  }
};

class NoSwitch final : public Forwarder {
 public:
  Status Set(bool) const override { return Ok(); }
};

TEST_F(NodeRoadTest, AGatewayEnrolsAndChecksIn) {
  const std::string base = StartRoad();
  ASSERT_FALSE(base.empty());
  boost::json::value org = Verb("org", "create", R"({"handle": "site", "no_owner_invite": true})");
  ASSERT_TRUE(org.is_object());
  const std::string org_id(org.at("id").as_string());
  auto trust = protocol::ParseTrustDoc(AsText(TrustEnvelope(org_id)));
  ASSERT_TRUE(trust) << trust.error().text();
  boost::json::value site = Verb("site", "add", R"({"org": ")" + org_id + R"(", "name": "hq"})");
  ASSERT_TRUE(site.is_object());
  const std::string site_id(site.at("site").as_string());
  boost::json::value code =
      Verb("edge", "code",
           R"({"org": ")" + org_id + R"(", "kind": "gateway", "name": "gw-1", "site": ")" +
               site_id + R"("})");
  ASSERT_TRUE(code.is_object());

  const std::string dir = dir_ + "/node";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(
      WriteFileDurable(dir + "/infra-code", std::string(code.at("code").as_string()) + "\n", 0600));
  std::mutex mu;
  std::string log;
  auto n = Node::Open(Config{
      .Params = {.control_url = base,
                 .controller_id = "ctl_test",
                 .org = org_id,
                 .anchor = trust->doc.anchor.kid,
                 .kind = "gateway",
                 .name = "gw-1",
                 .site = site_id},
      .StateDir = dir + "/state",
      .CodeFile = dir + "/infra-code",
      .Interval = std::chrono::milliseconds(500),
      .Log =
          [&](const std::string& s) {
            std::lock_guard lock(mu);
            log += s;
          },
      .Nft = std::make_shared<nftapply::Applier>(std::make_shared<QuietNft>(), dir + "/state"),
      .Forward = std::make_shared<NoSwitch>(),
      .TunDisabled = true,
      .ListenHost = "127.0.0.1",
      .Flows = [] { return Result<std::vector<Flow>>(std::vector<Flow>{}); },
      .LANAddrs =
          [] {
            return Result<std::vector<std::string>>(std::vector<std::string>{"192.168.1.2/24"});
          }});
  ASSERT_TRUE(n) << n.error().text();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread run([&, ctx = ctx] { EXPECT_TRUE((*n)->Run(ctx)); });
  bool running = false;
  for (int i = 0; i < 300 && !running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running = (*n)->Running();
  }
  cancel();
  run.join();
  const std::string dev = (*n)->Dev();
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(dev.empty()) << log << control_->Err();
    ASSERT_TRUE(running) << log << control_->Err();
  }
  auto applies = (*n)->Applies();
  EXPECT_EQ(applies.at("config").result, "applied");
  EXPECT_EQ(applies.at("cert").result, "applied");
  const device::State st = (*n)->Device().Snapshot();
  EXPECT_EQ(st.dev, dev);
  EXPECT_EQ(st.applied.at("config"), applies.at("config").fp);
  // The run's end stopped the engine and turned forwarding off.
  EXPECT_FALSE((*n)->Forwarding());
  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

}  // namespace
}  // namespace korvel::edge::node
