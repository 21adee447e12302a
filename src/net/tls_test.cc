// TLS 1.3 with client certificates between HttpServer and HttpClient, with
// certificates made here: a CA, a server certificate for 127.0.0.1, a client
// certificate from that CA and one from an unrelated CA.
#include <gtest/gtest.h>

#include "net/client.h"
#include "net/server.h"
#include "net/test_certs.h"

namespace korvel::net {
namespace {

using testing::Issue;
using testing::Issued;

// Two separate trust trees: ca_ signs the server and the ordinary client and is the one root both
// sides are given, while other_ca_ is handed to neither, which makes stranger_ well formed but
// unknown.
class Tls : public ::testing::Test {
 protected:
  // Each CA is issued before its leaves, because a leaf needs its issuer's finished certificate
  // and key.
  void SetUp() override {
    Issue(ca_, "test CA", nullptr, true);
    // The client dials by address, so the server certificate must carry an IP name; a DNS name
    // would not match 127.0.0.1.
    Issue(server_, "server", &ca_, false, "IP:127.0.0.1");
    Issue(client_, "control", &ca_, false, "DNS:control");
    Issue(other_ca_, "other CA", nullptr, true);
    Issue(stranger_, "stranger", &other_ca_, false, "DNS:stranger");
  }

  // With require false the client CA is still set, so a client may stay anonymous or present a
  // certificate that the server can check.
  TlsConfig ServerTls(bool require) const {
    return {.cert_pem = server_.cert_pem,
            .key_pem = server_.key_pem,
            .client_ca_pem = ca_.cert_pem,
            .require_client_cert = require};
  }

  // Makes one request as the given identity, or with no certificate when who is null. A new client
  // per call means no connection opened under another identity is reused. In TLS 1.3 the client
  // can finish its handshake before the server has judged its certificate, so a refusal may show
  // only when the response is read; the tests therefore judge the result of the whole request.
  Result<Response> CallAs(uint16_t port, const Issued* who) const {
    ClientOptions o{.base_url = "https://127.0.0.1:" + std::to_string(port)};
    o.tls.ca_pem = ca_.cert_pem;
    o.tls.min_tls13 = true;
    if (who) {
      o.tls.cert_pem = who->cert_pem;
      o.tls.key_pem = who->key_pem;
    }
    HttpClient client(o);
    ClientRequest req;
    req.path = "/who";
    return client.Do(Context::Background(), req);
  }

  // Echoes the chain the server recorded for the peer, which lets a test see the server's view
  // through the response body.
  static Response Peer(const Request& r) {
    return MakeResponse(200, "text/plain", r.tls_peer_chain_pem);
  }

  Issued ca_, server_, client_, other_ca_, stranger_;
};

TEST_F(Tls, RequiredClientCertificate) {
  HttpServer srv({}, Handler(Peer));
  // Port 0 lets the system pick a free port; the result holds the port actually bound.
  auto port = srv.ListenTls("127.0.0.1:0", ServerTls(true));
  ASSERT_TRUE(port) << port.error().text();

  auto ok = CallAs(*port, &client_);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  // The chain as the client sent it: its own certificate first.
  EXPECT_TRUE(ok->body.starts_with(client_.cert_pem)) << ok->body;

  EXPECT_FALSE(CallAs(*port, nullptr));     // no certificate
  EXPECT_FALSE(CallAs(*port, &stranger_));  // a certificate from another CA
}

TEST_F(Tls, OptionalClientCertificate) {
  HttpServer srv({}, Handler(Peer));
  auto port = srv.ListenTls("127.0.0.1:0", ServerTls(false));
  ASSERT_TRUE(port) << port.error().text();
  auto anonymous = CallAs(*port, nullptr);
  ASSERT_TRUE(anonymous) << anonymous.error().text();
  // An empty body shows that the server recorded no peer chain, not merely that it let the request
  // through.
  EXPECT_EQ(anonymous->body, "");
  auto known = CallAs(*port, &client_);
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_TRUE(known->body.starts_with(client_.cert_pem)) << known->body;
}

TEST_F(Tls, ClientRefusesAServerItDoesNotTrust) {
  HttpServer srv({}, Handler(Peer));
  TlsConfig cfg = ServerTls(false);
  // The server now presents a leaf from other_ca_, which the client does not hold. Client
  // certificates are optional here and client_ is a good one, so the refusal has to come from the
  // client's side.
  cfg.cert_pem = stranger_.cert_pem;
  cfg.key_pem = stranger_.key_pem;
  auto port = srv.ListenTls("127.0.0.1:0", cfg);
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_FALSE(CallAs(*port, &client_));
}

TEST_F(Tls, RequiredClientNameIsMatchedExactly) {
  // The four extra leaves all come from ca_, so their chains verify and only the name rule can
  // tell them apart.
  Issued other_name, cn_only, wildcard, two_names;
  Issue(other_name, "intruder", &ca_, false, "DNS:intruder");
  Issue(cn_only, "control", &ca_, false);  // the name only as the common name
  Issue(wildcard, "w", &ca_, false, "DNS:*.control");
  Issue(two_names, "t", &ca_, false, "DNS:spare,DNS:control");
  HttpServer srv({}, Handler(Peer));
  TlsConfig cfg = ServerTls(true);
  cfg.required_client_dns = "control";
  auto port = srv.ListenTls("127.0.0.1:0", cfg);
  ASSERT_TRUE(port) << port.error().text();

  struct Case {
    const char* name;
    const Issued* who;
    bool ok;
  } cases[] = {{"the name", &client_, true},         {"one of two names", &two_names, true},
               {"another name", &other_name, false}, {"common name only", &cn_only, false},
               {"wildcard", &wildcard, false},       {"unknown CA", &stranger_, false}};
  // The cases share one server, so a refused client must not keep it from serving the next one.
  for (const Case& c : cases) {
    auto r = CallAs(*port, c.who);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
  }

  // Absent, only the chain counts.
  HttpServer any({}, Handler(Peer));
  // This server sets no required name, so the same "intruder" certificate refused above is now
  // accepted.
  auto any_port = any.ListenTls("127.0.0.1:0", ServerTls(true));
  ASSERT_TRUE(any_port);
  EXPECT_TRUE(CallAs(*any_port, &other_name));
}

TEST_F(Tls, BadConfigurationIsRefusedAtListen) {
  HttpServer srv({}, Handler(Peer));
  // Each configuration starts from a working one and is then spoiled: a key from another
  // certificate, unreadable PEM, a required certificate with no CA to check it, and a required
  // name with no CA.
  TlsConfig mismatched = ServerTls(true);
  mismatched.key_pem = client_.key_pem;
  TlsConfig garbage = ServerTls(true);
  garbage.cert_pem = "not a certificate";
  TlsConfig no_ca = ServerTls(true);
  no_ca.client_ca_pem.clear();
  TlsConfig name_without_ca = ServerTls(false);
  name_without_ca.client_ca_pem.clear();
  name_without_ca.required_client_dns = "control";
  for (const TlsConfig& cfg : {mismatched, garbage, no_ca, name_without_ca}) {
    auto port = srv.ListenTls("127.0.0.1:0", cfg);
    EXPECT_FALSE(port);
    // error() is read only when there is one; a listen that wrongly succeeds is already reported
    // by the line above.
    if (!port) {
      EXPECT_TRUE(port.error().text().starts_with("net: tls: ")) << port.error().text();
    }
  }
}

}  // namespace
}  // namespace korvel::net
