// The front behind a real nftables redirect: inside a network namespace of
// its own (the test binary runs itself under unshare --net), connections to
// port 443 of a front address are redirected to the front's listener, which
// reads their original destination from the kernel and proxies to a LAN
// service on loopback. Under CI a missing nft or namespace fails the test.
#include "base/testing/netns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/testing/shell.h"
#include "edge/front/front.h"
#include "net/testing/tls_client.h"
#include "protocol/testing/tls_docs.h"
#include "render/nft/testing/nft_ns.h"

namespace korvel::edge::front {
namespace {
namespace fs = std::filesystem;

constexpr const char* kChild = "KORVEL_FRONT_NETNS_CHILD";

TEST(FrontNetns, RedirectedConnectionsFindTheirFront) {
  if (!std::getenv(kChild)) {
    KORVEL_SKIP_FOR(render::nft::testing::NftUnavailable());
  }
  if (!korvel::testing::InOwnNetns(kChild)) return;
  // Inside the namespace.
  korvel::testing::ShellRun set_up = korvel::testing::Shell(
      "(ip link set lo up && ip -6 addr add 2001:db8:64::c0a8:10a/128 dev lo && "
      "ip -6 addr add 2001:db8:64::c0a8:10b/128 dev lo) 2>&1");
  ASSERT_EQ(set_up.rc, 0) << set_up.out;
  const fs::path dir = fs::temp_directory_path() / ("kvE-front-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_TRUE(WriteFileDurable((dir / "redirect.nft").string(),
                               "table inet dadaze_nat {\n"
                               "  chain output {\n"
                               "    type nat hook output priority -100; policy accept;\n"
                               "    ip6 daddr { 2001:db8:64::c0a8:10a, 2001:db8:64::c0a8:10b } "
                               "tcp dport 443 redirect to :4443\n"
                               "  }\n"
                               "}\n",
                               0600));
  korvel::testing::ShellRun loaded =
      korvel::testing::Shell("nft -f " + (dir / "redirect.nft").string() + " 2>&1");
  ASSERT_EQ(loaded.rc, 0) << loaded.out;

  net::HttpServer lan(net::ServerOptions{}, net::Handler([](const net::Request& r) {
                        return net::MakeResponse(200, "text/plain", "lan saw " + r.target);
                      }));
  const uint16_t lan_port = *lan.ListenTcp("127.0.0.1:0");
  const std::string zone = "acme.korvel.test";
  const std::vector<std::string> names{"*." + zone, "t0123456789abcdef0123.tls." + zone};
  auto tls = std::make_shared<TLS>((dir / "tls.key").string());
  ASSERT_TRUE(tls->Load(json::Marshal(protocol::testing::TestTLSCA::Pending(zone, names))));
  protocol::testing::TestTLSCA ca;
  auto key = protocol::ParseTLSKey(AsBytes(*ReadFile((dir / "tls.key").string())));
  ASSERT_TRUE(tls->Load(json::Marshal(*ca.Issue(key->Public(), zone, names, "front"))));
  // The kernel's original destination; the LAN service on the test's port.
  class LANPort final : public HostRoutes {
   public:
    explicit LANPort(uint16_t port) : port_(port) {}
    std::string Upstream(const render::nft::NAT64Front&) const override {
      return "127.0.0.1:" + std::to_string(port_);
    }

   private:
    uint16_t port_;
  };
  Front f(tls);
  f.Route = std::make_shared<LANPort>(lan_port);
  f.SetFronts({{.addr = "2001:db8:64::c0a8:10a", .lan_port = 80, .upstream = "http"}});
  ASSERT_TRUE(f.Start("[::]:4443"));

  auto o = net::testing::TlsRequest(
      {.host = "2001:db8:64::c0a8:10a", .port = 443, .server_name = "app." + zone},
      "GET /x HTTP/1.1\r\nHost: app.acme.korvel.test\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(o.handshake) << o.handshake.error().text();
  EXPECT_EQ(o.leaf_cn, "front");
  EXPECT_NE(o.response.find("lan saw /x"), std::string::npos) << o.response;
  // Redirected too, but no front stands at that address: closed unanswered.
  auto none = net::testing::TlsRequest({.host = "2001:db8:64::c0a8:10b", .port = 443}, "");
  EXPECT_FALSE(none.handshake);
  // The listener reached directly has no original destination of port 443.
  auto direct = net::testing::TlsRequest({.host = "::1", .port = 4443}, "");
  EXPECT_FALSE(direct.handshake);
  (void)f.Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::edge::front
