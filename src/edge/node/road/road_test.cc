// A site gateway against the real control and signer: it enrols with an
// infra code bound to its kind, name and site, checks in, and runs the
// engine with the configuration and certificate control delivers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/testing/netns.h"
#include "base/testing/shell.h"
#include "control/test_control_fixture.h"
#include "edge/node/node.h"
#include "protocol/records.h"
#include "protocol/trust.h"
#include "store/conn.h"

namespace korvel::edge::node {
namespace {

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

constexpr const char* kNetnsChild = "KORVEL_NODE_ROAD_NETNS_CHILD";

class NodeRoadTest : public control::testing::RoadTest {
 protected:
  void SetUp() override {
    // Run again in a namespace of its own, loopback comes up before the
    // road's software TPM listens on it.
    if (std::getenv(kNetnsChild)) {
      ASSERT_EQ(korvel::testing::Shell("ip link set lo up").rc, 0);
    }
    RoadTest::SetUp();
  }

  // The road, the org and its site "hq", made on the first call; then a new
  // gateway's infra code for name, naming the site as code_site does
  // ("{id}" stands for the site's id), written to a file of its own in the
  // node's folder (dir_ + "/node-" + name). Answers the org's anchor key id
  // ("" after a test failure). Sets org_id_, site_id_ and code_file_.
  std::string InfraCode(const std::string& name, const std::string& code_site) {
    if (base_.empty()) {
      base_ = StartRoad();
      EXPECT_FALSE(base_.empty());
      if (base_.empty()) return "";
      boost::json::value org =
          Verb("org", "create", R"({"handle": "site", "no_owner_invite": true})");
      EXPECT_TRUE(org.is_object());
      if (!org.is_object()) return "";
      org_id_ = std::string(org.at("id").as_string());
      boost::json::value site =
          Verb("site", "add", R"({"org": ")" + org_id_ + R"(", "name": "hq"})");
      EXPECT_TRUE(site.is_object());
      if (!site.is_object()) return "";
      site_id_ = std::string(site.at("site").as_string());
    }
    auto trust = protocol::ParseTrustDoc(AsText(TrustEnvelope(org_id_)));
    EXPECT_TRUE(trust) << trust.error().text();
    if (!trust) return "";
    boost::json::value code = Verb("edge", "code",
                                   R"({"org": ")" + org_id_ + R"(", "kind": "gateway", "name": ")" +
                                       name + R"(", "site": ")" + Site(code_site) + R"("})");
    EXPECT_TRUE(code.is_object());
    if (!code.is_object()) return "";
    const std::string dir = dir_ + "/node-" + name;
    std::filesystem::create_directories(dir);
    code_file_ = dir + "/infra-code";
    EXPECT_TRUE(
        WriteFileDurable(code_file_, std::string(code.at("code").as_string()) + "\n", 0600));
    return trust->doc.anchor.kid;
  }
  std::string Site(const std::string& ref) const { return ref == "{id}" ? site_id_ : ref; }

  // The gateway name of the org's site, opened in process on a new infra
  // code against the road's control (not run yet). The code names the site
  // as code_site does and the node's parameters as node_site does.
  std::unique_ptr<Node> Gateway(const std::string& name = "gw-1",
                                const std::string& code_site = "{id}",
                                const std::string& node_site = "{id}") {
    const std::string anchor = InfraCode(name, code_site);
    if (anchor.empty()) return nullptr;
    const std::string base = base_;
    const std::string dir = dir_ + "/node-" + name;
    auto n = Node::Open(Config{
        .Params = {.control_url = base,
                   .controller_id = "ctl_test",
                   .org = org_id_,
                   .anchor = anchor,
                   .kind = "gateway",
                   .name = name,
                   .site = Site(node_site)},
        .StateDir = dir + "/state",
        .CodeFile = dir + "/infra-code",
        .Interval = std::chrono::milliseconds(500),
        .Log =
            [this](const std::string& s) {
              std::lock_guard lock(mu_);
              log_ += s;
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
    EXPECT_TRUE(n) << n.error().text();
    if (!n) return nullptr;
    return std::move(*n);
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Polls every 100 ms, for at most 30 s, until done answers true.
  static bool Until(const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }
  // The time of the device's last check-in (a fixed-width text, so later
  // is greater) and the "config" result of the health it reported then.
  struct Report {
    std::string seen, config;
  };
  Report Stored(const std::string& dev) const {
    auto c = store::Conn::Connect(Context::Background(), Url(""));
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return {};
    auto rows =
        (*c)->Query(Context::Background(),
                    "SELECT to_char(last_seen AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), "
                    "coalesce(health->'last_apply'->>'result', '') FROM devices WHERE id = '" +
                        dev + "'");
    EXPECT_TRUE(rows) << rows.error().text();
    Report r;
    if (rows && rows->Next()) {
      EXPECT_TRUE(rows->Scan(&r.seen, &r.config));
    }
    return r;
  }
  // The report of the first check-in recorded after `after`.
  Report NextReport(const std::string& dev, const std::string& after) const {
    Report r;
    EXPECT_TRUE(Until([&] {
      r = Stored(dev);
      return r.seen > after;
    })) << r.seen;
    return r;
  }

  std::string base_, org_id_, site_id_, code_file_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(NodeRoadTest, AGatewayEnrolsAndChecksIn) {
  std::unique_ptr<Node> n = Gateway();
  ASSERT_TRUE(n);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread run([&, ctx = ctx] { EXPECT_TRUE(n->Run(ctx)); });
  bool running = false;
  for (int i = 0; i < 300 && !running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running = n->Running();
  }
  cancel();
  run.join();
  const std::string dev = n->Dev();
  ASSERT_FALSE(dev.empty()) << Log() << control_->Err();
  ASSERT_TRUE(running) << Log() << control_->Err();
  auto applies = n->Applies();
  EXPECT_EQ(applies.at("config").result, "applied");
  EXPECT_EQ(applies.at("cert").result, "applied");
  const device::State st = n->Device().Snapshot();
  EXPECT_EQ(st.dev, dev);
  EXPECT_EQ(st.applied.at("config"), applies.at("config").fp);
  // The run's end stopped the engine and turned forwarding off.
  EXPECT_FALSE(n->Forwarding());
  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

// The site may be named by its slug where the code or the node's parameters
// name it, as by its id; a site that isn't the code's is refused. Once
// enrolled, the spent code's file is gone.
TEST_F(NodeRoadTest, TheSiteByNameOrIdAndTheSpentCode) {
  struct Case {
    std::string code_site, node_site;
    bool enrols;
  } cases[] = {
      {"hq", "hq", true},
      {"hq", "{id}", true},
      {"{id}", "hq", true},
      {"hq", "elsewhere", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_site + " / " + c.node_site);
    std::unique_ptr<Node> n = Gateway("gw-" + std::to_string(++i), c.code_site, c.node_site);
    ASSERT_TRUE(n);
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread run([&, ctx = ctx] { EXPECT_TRUE(n->Run(ctx)); });
    const bool settled = Until(
        [&] { return !n->Dev().empty() || Log().find("node: enrol: ") != std::string::npos; });
    cancel();
    run.join();
    ASSERT_TRUE(settled) << Log() << control_->Err();
    EXPECT_EQ(!n->Dev().empty(), c.enrols) << Log();
    EXPECT_EQ(std::filesystem::exists(code_file_), !c.enrols);
    if (!c.enrols) {
      EXPECT_NE(Log().find("the node's site isn't the site its code is bound to"),
                std::string::npos)
          << Log();
    }
    std::lock_guard lock(mu_);
    log_.clear();
  }
  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

// The korvel executable as a site gateway, in a network namespace of its
// own with the road's control: from its parameter file, which names the
// site by its slug, it enrols, runs the overlay pair control delivers on its
// tun device, and removes the spent code's file. Under CI a missing nft,
// namespace or tun device fails the test.
TEST_F(NodeRoadTest, TheExecutableGatewayFromItsParamsFile) {
  if (!std::getenv(kNetnsChild))
    KORVEL_SKIP_FOR(korvel::testing::NetnsUnavailable("nft list ruleset && test -c /dev/net/tun"));
  if (!korvel::testing::InOwnNetns(kNetnsChild)) return;
  const std::string anchor = InfraCode("gw-exe", "hq");
  ASSERT_FALSE(anchor.empty());
  const std::string dir = dir_ + "/node-gw-exe";
  const std::string params = dir + "/node.json";
  ASSERT_TRUE(WriteFileDurable(
      params,
      fmt::format(R"({{"control_url": "{}", "controller_id": "ctl_test", "org": "{}", )"
                  R"("anchor": "{}", "kind": "gateway", "name": "gw-exe", "site": "hq"}})",
                  base_, org_id_, anchor),
      0600));
  auto node = control::testing::ControlProcess::Run(
      {"edge", "--mode", "node", "--params", params, "--enrol-code-file", code_file_, "--state-dir",
       dir + "/state", "--interval", "1s"},
      dir_, {});
  auto tun = [] { return korvel::testing::Shell("ip link show dev korvel1").rc == 0; };
  const bool up = Until([&] { return !std::filesystem::exists(code_file_) && tun(); });
  EXPECT_TRUE(up) << "code file there: " << std::filesystem::exists(code_file_)
                  << ", tun: " << tun() << "\n"
                  << node->Err() << control_->Err();
  boost::json::value devices = Verb("device", "list", R"({"org": ")" + org_id_ + R"("})");
  std::string listed = boost::json::serialize(devices);
  EXPECT_NE(listed.find(R"("gw-exe")"), std::string::npos) << listed;
  EXPECT_EQ(node->Interrupt(), 0) << node->Err();
  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

// A rule whose ports no engine reads (a row stored before ports were
// checked) makes the gateway refuse the org's config and keep its last
// good one. Once the rule is gone control renders that held config again
// and delivers nothing: the gateway's report, and control's verdict on it,
// are back to applied.
TEST_F(NodeRoadTest, AWithdrawnRefusalLeavesNoFailureBehind) {
  std::unique_ptr<Node> n = Gateway();
  ASSERT_TRUE(n);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread run([&, ctx = ctx] { EXPECT_TRUE(n->Run(ctx)); });
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] {
    cancel();
    run.join();
  }};
  ASSERT_TRUE(Until([&] {
    auto a = n->Applies();
    return n->Running() && a.contains("config") && a.at("config").result == "applied";
  })) << Log()
      << control_->Err();
  const std::string dev = n->Dev();
  const std::string good = n->Applies().at("config").fp;

  Sql(fmt::format(
      "INSERT INTO firewall_rules (org_id, id, direction, ports, proto, from_groups, to_selector, "
      "source) VALUES ('{}', 'typo', 'inbound', '99999', 'tcp', '{{}}', "
      "'{{\"groups\": null, \"kinds\": null}}', 'admin')",
      org_id_));
  ASSERT_TRUE(Until([&] {
    auto a = n->Applies();
    return a.at("config").result == "failed";
  })) << Log();
  EXPECT_NE(n->Applies().at("config").fp, good);
  EXPECT_EQ(n->Device().Snapshot().applied.at("config"), good);
  EXPECT_TRUE(n->Running());
  EXPECT_TRUE(Until([&] { return Stored(dev).config == "failed"; })) << Stored(dev).config;

  ASSERT_TRUE(Verb("rule", "remove", R"({"org": ")" + org_id_ + R"(", "id": "typo"})").is_object());
  // The first check-in after the removal passes without a config; the one
  // after it carries the node's report of that.
  const Report removed = Stored(dev);
  const Report passed = NextReport(dev, removed.seen);
  EXPECT_EQ(NextReport(dev, passed.seen).config, "applied") << Log();
  EXPECT_EQ(n->Device().Snapshot().applied.at("config"), good);  // nothing new was delivered
  EXPECT_EQ(
      n->Applies().at("config"),
      (protocol::LastApply{.kind = "config",
                           .fp = good,
                           .result = "applied",
                           .detail = "the refused doc was withdrawn: the held doc is control's"}));

  boost::json::value verdicts = Verb("edge", "converge", R"({"org": ")" + org_id_ + R"("})");
  std::string config_state;
  if (verdicts.is_array())
    for (const boost::json::value& v : verdicts.as_array())
      if (v.at("device").as_string() == dev && v.at("doc").as_string() == "config")
        config_state = std::string(v.at("state").as_string());
  EXPECT_EQ(config_state, "CONVERGED") << boost::json::serialize(verdicts);
}

}  // namespace
}  // namespace korvel::edge::node
