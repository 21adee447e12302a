// The choosing TLS listener of net/server through a bare client: the
// certificate follows the server name and the connection's tag, the accept
// hook closes or tags connections, TLS 1.2 is served, ALPN offers only what
// the server speaks, and a silent client holds up no other handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "net/server.h"
#include "net/test_certs.h"
#include "net/testing/tls_client.h"

namespace korvel::net::testing {
namespace {

// Gives each test a CA and two leaves for different wildcard names. `ida` is loaded with the leaf
// followed by the CA and `idb` with the leaf alone, so both shapes of chain are used.
struct SelectFixture : ::testing::Test {
  void SetUp() override {
    // The CA has to be issued first, as the leaves are signed with its key and take their issuer
    // name from its certificate.
    Issue(ca, "ca", nullptr, true);
    Issue(a, "zone-a", &ca, false, "DNS:*.a.example");
    Issue(b, "zone-b", &ca, false, "DNS:*.b.example");
    ida = *TlsIdentity::FromPEM(a.cert_pem + ca.cert_pem, a.key_pem);
    idb = *TlsIdentity::FromPEM(b.cert_pem, b.key_pem);
  }
  Issued ca, a, b;
  std::shared_ptr<const TlsIdentity> ida, idb;
};

TEST_F(SelectFixture, ChoosesPerHandshake) {
  std::atomic<int> accepted{0};
  HttpServer srv({}, Handler([](const Request& r) {
                   return MakeResponse(200, "text/plain", "tag=" + r.conn_tag);
                 }));
  TlsSelectConfig cfg{
      .accept = [&](int fd, std::string_view remote) -> std::optional<std::string> {
        ++accepted;
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
        // This string becomes the connection's tag. `choose` gets it by reference and may extend
        // it, so for x.a.example the handler sees "front" + "/a", while x.b.example leaves it as
        // "front".
        return std::string("front");
      },
      .choose = [&](std::string_view name,
                    std::string& tag) -> Result<std::shared_ptr<const TlsIdentity>> {
        if (name == "x.a.example") {
          tag += "/a";
          return ida;
        }
        if (name == "x.b.example") return idb;
        // A name without a certificate, or no name at all, must fail the handshake instead of
        // falling back to some default identity.
        return Fail("no certificate yet");
      }};
  auto port = srv.ListenTlsSelect("127.0.0.1:0", cfg);
  ASSERT_TRUE(port) << port.error().text();
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, sni;
    // 0 skips the version check at the end of the loop.
    int max_version;
    std::vector<std::string> alpn;
    bool ok;
    std::string cn, alpn_chosen, body;
  } cases[] = {
      {"a", "x.a.example", 0, {"h2", "http/1.1"}, true, "zone-a", "http/1.1", "tag=front/a"},
      {"b over 1.2", "x.b.example", TLS1_2_VERSION, {}, true, "zone-b", "", "tag=front"},
      {"only h2 offered", "x.b.example", 0, {"h2"}, true, "zone-b", "", "tag=front"},
      {"unknown", "x.c.example", 0, {}, false, "", "", ""},
      {"no name", "", 0, {}, false, "", "", ""},
  };
  for (const auto& c : cases) {
    TlsOutcome o = TlsRequest(
        {.port = *port, .server_name = c.sni, .alpn = c.alpn, .max_version = c.max_version}, get);
    EXPECT_EQ(static_cast<bool>(o.handshake), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(o.leaf_cn, c.cn) << c.name;
    // When the client offers only h2 there is no protocol in common; the handshake still succeeds,
    // with none chosen, and the request is served.
    EXPECT_EQ(o.alpn, c.alpn_chosen) << c.name;
    EXPECT_NE(o.response.find(c.body), std::string::npos) << c.name << o.response;
    if (c.max_version) {
      EXPECT_EQ(o.version, c.max_version) << c.name;
    }
  }
  // One call for each of the five cases. The two that fail count too, because the hook runs before
  // a certificate is chosen.
  EXPECT_EQ(accepted.load(), 5);
}

TEST_F(SelectFixture, HookClosesAndSilentClientsWaitAlone) {
  HttpServer srv({.header_timeout = std::chrono::milliseconds(3000)},
                 Handler([](const Request&) { return MakeResponse(200, "text/plain", "ok"); }));
  // Atomic because the test changes it while the server's hook may be reading it on another
  // thread.
  std::atomic<bool> refuse{true};
  auto port = srv.ListenTlsSelect(
      "127.0.0.1:0",
      {.accept = [&](int, std::string_view) -> std::optional<std::string> {
         // No value closes the connection before any handshake, whereas the empty string below is
         // a valid tag that lets it through.
         if (refuse) return std::nullopt;
         return std::string();
       },
       .choose = [&](std::string_view, std::string&) -> Result<std::shared_ptr<const TlsIdentity>> {
         return ida;
       }});
  ASSERT_TRUE(port);
  TlsOutcome o = TlsRequest({.port = *port, .server_name = "x.a.example"}, "");
  EXPECT_FALSE(o.handshake);
  refuse = false;
  // A client that connects and sends nothing: every other handshake still
  // completes at once.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Taken after the silent client has connected, so all three handshakes run while it is pending.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    TlsOutcome ok = TlsRequest(
        {.port = *port, .server_name = "x.a.example", .timeout = std::chrono::milliseconds(2000)},
        "");
    EXPECT_TRUE(ok.handshake) << i;
  }
  // The bound covers the three handshakes together and is half the 3 s header time-out, so
  // queueing behind the silent client until that ran out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  ::close(silent);
}

TEST(TlsIdentity, RefusesAMismatchedKey) {
  Issued x, y;
  Issue(x, "x", nullptr, false, "DNS:x");
  Issue(y, "y", nullptr, false, "DNS:y");
  // Both halves are well formed on their own, each from its own self-signed certificate; only the
  // pairing is wrong.
  auto id = TlsIdentity::FromPEM(x.cert_pem, y.key_pem);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "net: tls: private key does not match certificate");
  EXPECT_EQ(TlsIdentity::FromPEM("", x.key_pem).error().text(),
            "net: tls: certificate: no certificate in the chain");
}

}  // namespace
}  // namespace korvel::net::testing
