// A gateway node in a network namespace of its own (the test binary runs
// itself under unshare --net): the engine with its tun device, the real nft
// and the namespace's own forwarding switches. IPv4 forwarding goes on only
// once the pair runs and the ruleset loaded, stays on across a refused
// ruleset that the applier rolled back, and goes off when the node stops.
// Under CI a missing nft, namespace or tun device fails the test.
#include "base/testing/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "base/testing/shell.h"
#include "dadaze/engine/testing/fixture.h"
#include "edge/node/node.h"
#include "protocol/documents.h"
#include "render/nft/ruleset.h"
#include "render/nft/testing/nft_ns.h"

namespace korvel::edge::node {
namespace {
namespace fs = std::filesystem;
namespace et = dadaze::engine::testing;

constexpr const char* kChild = "KORVEL_NODE_NETNS_CHILD";

std::string Read(const std::string& path) { return ReadFile(path).value_or("?"); }

TEST(NodeNetns, AGatewayWithItsTunRulesetAndSwitches) {
  if (!std::getenv(kChild)) {
    KORVEL_SKIP_FOR(render::nft::testing::NftUnavailable());
    KORVEL_SKIP_FOR(korvel::testing::NetnsUnavailable("test -c /dev/net/tun"));
  }
  if (!korvel::testing::InOwnNetns(kChild)) return;
  ASSERT_EQ(korvel::testing::Shell("ip link set lo up").rc, 0);
  const fs::path dir = fs::temp_directory_path() / ("kvE-node-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "state");
  const et::TestCA ca = et::MakeCA(12, "site ca");
  const et::TestHost host = et::MakeHost(ca, {.name = "gw-1", .networks = {"fd00:72::1/64"}});
  IdentityFile id{.Seed = Bytes(32, 3), .Host = host.priv};
  ASSERT_TRUE(
      WriteFileDurable((dir / "state" / "identity.json").string(), json::Marshal(id), 0600));

  std::vector<std::string> lines;
  std::mutex mu;
  const std::string v4 = "/proc/sys/net/ipv4/ip_forward";
  ASSERT_EQ(korvel::testing::Shell("echo 0 > " + v4).rc, 0);
  auto n = Node::Open(Config{
      .Params = {.control_url = "http://127.0.0.1:1",
                 .org = "org1",
                 .anchor = "kid1",
                 .kind = "gateway",
                 .name = "gw-1",
                 .site = "hq"},
      .StateDir = (dir / "state").string(),
      .CodeFile = (dir / "code").string(),
      .Log =
          [&](const std::string& s) {
            std::lock_guard lock(mu);
            lines.push_back(s);
          },
      .Nft = std::make_shared<nftapply::Applier>(std::make_shared<nftapply::Exec>(),
                                                 (dir / "state").string()),
      .Forward = std::make_shared<SwitchFile>(v4),
      .ListenHost = "127.0.0.1",
      .Flows = [] { return Result<std::vector<Flow>>(std::vector<Flow>{}); },
      .LANAddrs = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); }});
  ASSERT_TRUE(n) << n.error().text();
  Node& gw = **n;

  const std::string config = et::HostConfig(ca.pem, host, "tun:\n  dev: korvel1\n  mtu: 1300\n");
  auto ruleset = render::nft::BuildKorvelRulesetEgress(IPPrefix::Parse("100.64.0.0/10").value(),
                                                       "lo", {}, std::nullopt, "", {});
  ASSERT_TRUE(ruleset) << ruleset.error().text();
  std::map<std::string, protocol::Doc> docs{{"config", {.kind = "config", .fp = "fp-config"}},
                                            {"cert", {.kind = "cert", .fp = "fp-cert"}},
                                            {"nft", {.kind = "nft", .fp = "fp-nft"}}};
  std::map<std::string, Bytes> contents{
      {"config", ToBytes(config)}, {"cert", ToBytes(host.cert_pem)}, {"nft", ToBytes(*ruleset)}};
  Status st = gw.apply(docs, contents);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(gw.Running());
  korvel::testing::ShellRun link = korvel::testing::Shell("ip -o link show korvel1 2>&1");
  EXPECT_EQ(link.rc, 0) << link.out;
  EXPECT_NE(link.out.find("mtu 1300"), std::string::npos) << link.out;
  korvel::testing::ShellRun table = korvel::testing::Shell("nft list table inet dadaze_nat 2>&1");
  EXPECT_EQ(table.rc, 0) << table.out;
  EXPECT_EQ(gw.Applies()["nft"].result, "applied");

  // A check-in that can't reach control still reconciles the switches.
  EXPECT_FALSE(gw.Checkin(Context::Background().WithTimeout(std::chrono::milliseconds(300))));
  EXPECT_TRUE(gw.Forwarding());
  EXPECT_EQ(Read(v4), "1\n");
  auto counters = gw.GatewayCounters(Context::Background());
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->table_hash.size(), 64u) << counters->err;

  // nft refuses this one (an unknown set) though the own-table check
  // passes: the old rules and forwarding stay.
  std::map<std::string, protocol::Doc> bad_docs{{"nft", {.kind = "nft", .fp = "fp-bad"}}};
  std::map<std::string, Bytes> bad{
      {"nft", ToBytes("add table inet dadaze_nat\ndelete table inet dadaze_nat\n"
                      "table inet dadaze_nat {\n  chain forward {\n"
                      "    type filter hook forward priority filter; policy accept;\n"
                      "    ip saddr @nosuchset drop\n  }\n}\n")}};
  st = gw.apply(bad_docs, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("node: nft ")) << st.error().text();
  EXPECT_TRUE(gw.NftOK());
  table = korvel::testing::Shell("nft list table inet dadaze_nat 2>&1");
  EXPECT_EQ(table.rc, 0);
  EXPECT_EQ(table.out.find("nosuchset"), std::string::npos) << table.out;

  // The end of the run: the engine stops and the switch goes off.
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  ASSERT_TRUE(gw.Run(ctx));
  EXPECT_FALSE(gw.Running());
  EXPECT_EQ(Read(v4), "0\n");
  fs::remove_all(dir);
}

// The default flow reader reads the kernel's connection-tracking table: a
// connection to 192.0.2.7:80 that the ruleset sends to a loopback listener
// counts under its original destination.
TEST(NodeNetns, TheKernelsConnectionTable) {
  if (!std::getenv(kChild)) {
    KORVEL_SKIP_FOR(render::nft::testing::NftUnavailable());
  }
  if (!korvel::testing::InOwnNetns(kChild)) return;
  korvel::testing::ShellRun set_up = korvel::testing::Shell(
      "(ip link set lo up && ip route add 192.0.2.0/24 dev lo && "
      "nft add table ip t && "
      "nft 'add chain ip t out { type nat hook output priority -100; }' && "
      "nft add rule ip t out ip daddr 192.0.2.7 tcp dport 80 dnat to 127.0.0.1:8080) 2>&1");
  ASSERT_EQ(set_up.rc, 0) << set_up.out;
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(80);
  d.sin_addr.s_addr = htonl(0xC0000207);  // 192.0.2.7
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&d), sizeof d), 0);
  auto flows = conntrackFlows();
  ASSERT_TRUE(flows) << flows.error().text();
  auto [counts, note] = CountFlows(*flows);
  EXPECT_EQ(counts["tcp/192.0.2.7:80"], 1) << ::testing::PrintToString(counts);
  EXPECT_EQ(note, "");
  ::close(c);
  ::close(srv);
}

}  // namespace
}  // namespace korvel::edge::node
