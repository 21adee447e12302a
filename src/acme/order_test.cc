// One order against pebble whose dns-01 checks go to a real PowerDNS: the
// challenge values written there, validated, the chain issued, the values
// gone afterwards; and a caller cancelled mid-order leaves nothing served.
#include "acme/order.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "acme/test_pebble.h"
#include "crypto/cert.h"
#include "crypto/pem.h"
#include "dnsauth/powerdns.h"
#include "dnsauth/testing/pdns.h"

namespace korvel::acme {
namespace {

constexpr std::string_view kZone = "z.example.test";

// The challenge label of a name in the zone (a wildcard shares its base's).
std::string Label(std::string_view name) {
  std::string base(name.starts_with("*.") ? name.substr(2) : name);
  if (base == kZone) return "_acme-challenge";
  return "_acme-challenge." + base.substr(0, base.size() - kZone.size() - 1);
}

class OrderTest : public ::testing::Test {
 protected:
  virtual int AuthzReuse() const { return 0; }
  void SetUp() override {
    auto p = dnsauth::testing::PowerDNSServer::Start();
    if (!p) {
      if (std::getenv("CI")) FAIL() << p.error().text();
      GTEST_SKIP() << p.error().text();
    }
    pdns = std::move(*p);
    backend = std::make_unique<dnsauth::PowerDNS>(
        dnsauth::PowerDNS::Options{.URL = pdns->api_url, .Key = pdns->api_key});
    ASSERT_TRUE(backend->EnsureZone(ctx, kZone, {"ns1.z.example.test"}));
    pebble.Start(fmt::format("127.0.0.1:{}", pdns->dns_port), AuthzReuse());
    if (IsSkipped() || HasFatalFailure()) return;
    http = std::move(pebble.http);
    c.DirectoryURL = pebble.directory;
    c.HTTP = http;
    c.Key = crypto::PrivateKey::Generate(crypto::KeyType::kP256).value();
    ASSERT_TRUE(c.Register(ctx));
    // The challenge label of a name in the zone, every value it holds.
    txt.Add = [this](const Context& ctx, std::string_view name, std::string_view value) {
      const std::string label = Label(name);
      values[label].insert(std::string(value));
      ++adds;
      return backend->SetRRSet(ctx, kZone, label, "TXT", 60,
                               {values[label].begin(), values[label].end()});
    };
    txt.Remove = [this](const Context& ctx, std::string_view name, std::string_view value) {
      const std::string label = Label(name);
      values[label].erase(std::string(value));
      return backend->SetRRSet(ctx, kZone, label, "TXT", 60,
                               {values[label].begin(), values[label].end()});
    };
  }

  Context ctx = Context::Background();
  std::unique_ptr<dnsauth::testing::PowerDNSServer> pdns;
  std::unique_ptr<dnsauth::PowerDNS> backend;
  testing::Pebble pebble;
  std::shared_ptr<const net::HttpClient> http;
  Client c;
  TXTWriter txt;
  std::map<std::string, std::set<std::string>> values;
  int adds = 0;
};

TEST_F(OrderTest, IssuedThroughPowerDNSThenCleanedUp) {
  const std::vector<std::string> names{"*.z.example.test", "z.example.test"};
  auto chain = Order(ctx, c, names, testing::CSR(names), txt);
  ASSERT_TRUE(chain) << chain.error().text();
  auto leaf = crypto::ReadCertPEM(*chain);
  ASSERT_TRUE(leaf) << leaf.error().text();
  std::vector<std::string> got = leaf->dns_names;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"*.z.example.test", "z.example.test"}));
  EXPECT_EQ(adds, 2);
  EXPECT_EQ(pdns->Dig("_acme-challenge.z.example.test", "TXT").value(), "");

  // Revoked, then again: "alreadyRevoked" counts as done.
  ASSERT_TRUE(Revoke(ctx, c, *chain, 5));
  EXPECT_TRUE(Revoke(ctx, c, *chain, 1));
  // The authority did answer the second one with that problem.
  auto der = crypto::DecodePEM(*chain, "CERTIFICATE");
  ASSERT_TRUE(der);
  auto raw = c.post(ctx, c.directory(ctx).value().revokeCert,
                    fmt::format(R"({{"certificate":"{}","reason":5}})", B64UrlEncode(der->bytes)));
  ASSERT_FALSE(raw);
  ASSERT_NE(As<Problem>(raw.error()), nullptr);
  EXPECT_EQ(As<Problem>(raw.error())->type, kAlreadyRevoked);
  EXPECT_FALSE(Revoke(ctx, c, "no certificate", 5));

  // Names not led by the wildcard: refused before any request.
  adds = 0;
  auto bad = Order(ctx, c, {"z.example.test"}, testing::CSR({"z.example.test"}), txt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "acme: an order's names are led by the zone's wildcard");
  EXPECT_EQ(adds, 0);
}

TEST_F(OrderTest, CancelledMidOrderLeavesNothingServed) {
  auto [cctx, cancel] = ctx.WithCancel();
  auto add = txt.Add;
  txt.Add = [&](const Context& ctx, std::string_view name, std::string_view value) {
    Status st = add(ctx, name, value);
    cancel();  // the caller gives up once the values are out
    return st;
  };
  const std::vector<std::string> names{"*.z.example.test", "z.example.test"};
  auto chain = Order(cctx, c, names, testing::CSR(names), txt);
  ASSERT_FALSE(chain);
  EXPECT_GE(adds, 1);
  EXPECT_EQ(pdns->Dig("_acme-challenge.z.example.test", "TXT").value(), "");
}

// pebble reusing every valid authorization: the second order publishes
// nothing and answers no challenge.
class ReusedAuthzTest : public OrderTest {
 protected:
  int AuthzReuse() const override { return 100; }
};

TEST_F(ReusedAuthzTest, ValidAuthorizationsSkipped) {
  const std::vector<std::string> names{"*.z.example.test", "z.example.test"};
  ASSERT_TRUE(Order(ctx, c, names, testing::CSR(names), txt));
  EXPECT_EQ(adds, 2);
  auto again = Order(ctx, c, names, testing::CSR(names), txt);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(adds, 2);
}

}  // namespace
}  // namespace korvel::acme
