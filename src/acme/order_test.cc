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
    txt.Add = [this](const Context& ctx, std::string_view name, std::string_view value,
                     std::string_view tag) {
      tags.insert(std::string(tag));
      const std::string label = Label(name);
      values[label].insert(std::string(value));
      ++adds;
      return backend->SetRRSet(ctx, kZone, label, "TXT", 60,
                               {values[label].begin(), values[label].end()});
    };
    txt.Remove = [this](const Context& ctx, std::string_view name, std::string_view value,
                        std::string_view) {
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
  std::set<std::string> tags;
};

TEST_F(OrderTest, IssuedThroughPowerDNSThenCleanedUp) {
  const std::vector<std::string> names{"*.z.example.test", "z.example.test"};
  auto ordered = Order(ctx, c, names, testing::CSR(names), txt);
  ASSERT_TRUE(ordered) << ordered.error().text();
  const std::string& chain = ordered->chain_pem;
  auto leaf = crypto::ReadCertPEM(chain);
  ASSERT_TRUE(leaf) << leaf.error().text();
  std::vector<std::string> got = leaf->dns_names;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"*.z.example.test", "z.example.test"}));
  EXPECT_EQ(adds, 2);
  EXPECT_EQ(pdns->Dig("_acme-challenge.z.example.test", "TXT").value(), "");
  // Both values went out under the order's own tag.
  EXPECT_EQ(tags, std::set<std::string>{OrderTag(ordered->order_url)});
  EXPECT_EQ(OrderTag(ordered->order_url).size(), 6u + 32u);
  EXPECT_EQ(crypto::CountPEMCertificates(chain), 2);

  // Revoked, then again: "alreadyRevoked" counts as done.
  ASSERT_TRUE(Revoke(ctx, c, chain, 5));
  EXPECT_TRUE(Revoke(ctx, c, chain, 1));
  // The authority did answer the second one with that problem.
  auto der = crypto::DecodePEM(chain, "CERTIFICATE");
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
  EXPECT_EQ(bad.error().text(), "acme: names start with the zone's wildcard");
  EXPECT_EQ(adds, 0);
}

TEST_F(OrderTest, CancelledMidOrderLeavesNothingServed) {
  auto [cctx, cancel] = ctx.WithCancel();
  auto add = txt.Add;
  txt.Add = [&](const Context& ctx, std::string_view name, std::string_view value,
                std::string_view tag) {
    Status st = add(ctx, name, value, tag);
    cancel();  // the caller gives up once the values are out
    return st;
  };
  const std::vector<std::string> names{"*.z.example.test", "z.example.test"};
  auto chain = Order(cctx, c, names, testing::CSR(names), txt);
  ASSERT_FALSE(chain);
  EXPECT_GE(adds, 1);
  EXPECT_EQ(pdns->Dig("_acme-challenge.z.example.test", "TXT").value(), "");
}

// What a wrong value at one name, or a failed write of the second value,
// makes of an order: only the wildcard's refusal holds the zone, and every
// value written is gone afterwards.
TEST_F(OrderTest, FailuresAndTheirWords) {
  struct Case {
    std::string bad;  // the name whose value goes wrong
    bool write_fails;
    std::string prefix;
    bool zone_refused;
  };
  const std::vector<Case> cases{
      {"*.z.example.test", false, "acme: authorization: acme: urn:ietf:params:acme:error:", true},
      {"dev.tls.z.example.test", false,
       "acme: authorization: acme: urn:ietf:params:acme:error:", false},
      {"dev.tls.z.example.test", true, "acme: publish the challenge: down", false},
  };
  const std::vector<std::string> names{"*.z.example.test", "dev.tls.z.example.test"};
  auto add = txt.Add;
  auto remove = txt.Remove;
  for (const Case& tc : cases) {
    // A fresh account each time: pebble may reuse an authorization an
    // earlier case validated even when told not to (about one name in a
    // hundred), which would skip the spoiled challenge.
    c.Key = crypto::PrivateKey::Generate(crypto::KeyType::kP256).value();
    ASSERT_TRUE(c.Register(ctx));
    txt.Remove = [&](const Context& ctx, std::string_view name, std::string_view value,
                     std::string_view tag) -> Status {
      const bool spoiled = name == tc.bad && !tc.write_fails;
      return remove(ctx, name, spoiled ? "wrong-value" : value, tag);
    };
    txt.Add = [&](const Context& ctx, std::string_view name, std::string_view value,
                  std::string_view tag) -> Status {
      if (name != tc.bad) return add(ctx, name, value, tag);
      if (tc.write_fails) {
        (void)add(ctx, name, value, tag);  // written, but the writer reports a failure
        return Fail("down");
      }
      return add(ctx, name, "wrong-value", tag);
    };
    auto got = Order(ctx, c, names, testing::CSR(names), txt);
    ASSERT_FALSE(got) << tc.bad;
    EXPECT_TRUE(got.error().text().starts_with(tc.prefix)) << got.error().text();
    EXPECT_EQ(Is(got.error(), kErrAuthorization), tc.zone_refused) << got.error().text();
    if (!tc.write_fails) {
      EXPECT_NE(As<Problem>(got.error()), nullptr) << got.error().text();
    }
    for (const auto& [label, held] : values) EXPECT_TRUE(held.empty()) << label;
    EXPECT_EQ(pdns->Dig("_acme-challenge.z.example.test", "TXT").value(), "");
    EXPECT_EQ(pdns->Dig("_acme-challenge.dev.tls.z.example.test", "TXT").value(), "");
  }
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
