// The probe against loopback TLS servers: the served leaf's end of validity,
// and a leaf whose end does not read as a time.
#include "net/tlsprobe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/server.h"
#include "net/test_certs.h"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
using testing::Issue;
using testing::Issued;

// Serves leaf over TLS on a loopback port of its own.
Result<uint16_t> Serve(const Issued& leaf, std::unique_ptr<HttpServer>& srv) {
  srv = std::make_unique<HttpServer>(
      ServerOptions{}, [](const Request&) { return MakeResponse(200, "text/plain", ""); });
  return srv->ListenTls("127.0.0.1:0", {.cert_pem = leaf.cert_pem, .key_pem = leaf.key_pem});
}

Result<ServedCert> Probe(uint16_t port, const Issued& ca) {
  return ProbeTLS(Context::Background(), "localhost", std::to_string(port), 5s, ca.cert_pem,
                  [](Time end) { return end - 1h; });
}

TEST(TLSProbe, ReadsTheLeafsNotAfter) {
  Issued ca, leaf;
  Issue(ca, "Test CA", nullptr, true);
  Issue(leaf, "localhost", &ca, false, "DNS:localhost");
  std::unique_ptr<HttpServer> srv;
  auto port = Serve(leaf, srv);
  ASSERT_TRUE(port) << port.error().text();
  auto got = Probe(*port, ca);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_GT(got->not_after, Now() + 23h);
  EXPECT_LT(got->not_after, Now() + 25h);
  EXPECT_TRUE(got->verified) << got->verified.error().text();
}

// Month 13: the handshake completes (the library's verification is off), so
// only the conversion can refuse; a probe that went on would verify at, and
// report, a time it made up.
TEST(TLSProbe, RefusesALeafWhoseNotAfterIsNoTime) {
  Issued ca, leaf;
  Issue(ca, "Test CA", nullptr, true);
  Issue(leaf, "localhost", &ca, false, "DNS:localhost");
  ASSERT_EQ(ASN1_STRING_set(X509_getm_notAfter(leaf.cert), "271340000000Z", 13), 1);
  ASSERT_GT(X509_sign(leaf.cert, ca.key, EVP_sha256()), 0);
  leaf.cert_pem = testing::Pem([](BIO* b, X509* c) { PEM_write_bio_X509(b, c); }, leaf.cert);
  std::unique_ptr<HttpServer> srv;
  auto port = Serve(leaf, srv);
  ASSERT_TRUE(port) << port.error().text();
  auto got = Probe(*port, ca);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "tls probe: the leaf's not-after: crypto: not a valid ASN.1 time");
}

}  // namespace
}  // namespace korvel::net
