// The PowerDNS backend against a real PowerDNS server (sqlite, DNSSEC on),
// what it serves read back with dig; retries against an in-test server.
#include "dnsauth/powerdns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <functional>

#include "dnsauth/testing/pdns.h"
#include "net/client.h"
#include "net/server.h"

namespace korvel::dnsauth {
namespace {

class PowerDNSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testing::PowerDNSServer::Start();
    if (!s) {
      start_error_ = s.error().text();
      return;
    }
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) {
      if (std::getenv("CI")) FAIL() << start_error_;
      GTEST_SKIP() << start_error_;
    }
  }

  PowerDNS::Options Opts() {
    return {.URL = server_->api_url + "/", .Key = server_->api_key, .Now = [this] { return now; }};
  }
  // A straight call of the API, as an operator would make it.
  net::Response API(std::string method, std::string path, std::string body = "") {
    net::HttpClient http(net::ClientOptions{.no_proxy = true});
    net::ClientRequest r{.method = std::move(method),
                         .path = server_->api_url + "/api/v1/servers/localhost" + path,
                         .body = std::move(body)};
    r.headers.Set("X-API-Key", server_->api_key);
    auto resp = http.Do(Context::Background(), r);
    EXPECT_TRUE(resp) << resp.error().text();
    return resp ? *resp : net::Response{};
  }
  boost::json::value ZoneJSON(const std::string& zone) {
    net::Response r = API("GET", "/zones/" + zone);
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body);
  }
  std::string Dig(std::string_view name, std::string_view type) {
    auto out = server_->Dig(name, type);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : "";
  }

  Context ctx = Context::Background();
  Time now = FromUnixMilli(1'800'000'000'000);
  static inline std::unique_ptr<testing::PowerDNSServer> server_;
  static inline std::string start_error_;
};

TEST_F(PowerDNSTest, ZoneMadeSignedThenTrustedForFiveMinutes) {
  PowerDNS p(Opts());
  const std::vector<std::string> ns{"NS1.Example.Test", "ns2.example.test."};
  ASSERT_TRUE(p.EnsureZone(ctx, "made.example.test", ns));
  boost::json::value z = ZoneJSON("made.example.test.");
  EXPECT_EQ(z.at("kind").as_string(), "Native");
  EXPECT_TRUE(z.at("dnssec").as_bool());
  EXPECT_EQ(Dig("made.example.test", "NS"), "ns1.example.test.\nns2.example.test.\n");

  // Deleted behind its back: within the 5 minutes nothing is asked, after
  // them the zone is checked and made again.
  ASSERT_EQ(API("DELETE", "/zones/made.example.test.").status, 204);
  now += std::chrono::minutes(4);
  ASSERT_TRUE(p.EnsureZone(ctx, "made.example.test", ns));
  EXPECT_EQ(API("GET", "/zones/made.example.test.").status, 404);
  // Other name servers are checked at once.
  ASSERT_TRUE(p.EnsureZone(ctx, "made.example.test", {"ns3.example.test"}));
  EXPECT_EQ(Dig("made.example.test", "NS"), "ns3.example.test.\n");
  ASSERT_EQ(API("DELETE", "/zones/made.example.test.").status, 204);
  now += std::chrono::minutes(5);
  ASSERT_TRUE(p.EnsureZone(ctx, "made.example.test", {"ns3.example.test"}));
  EXPECT_EQ(API("GET", "/zones/made.example.test.").status, 200);
}

TEST_F(PowerDNSTest, ExistingZonesCheckedAndRepaired) {
  PowerDNS p(Opts());
  // Native without DNSSEC and with other name servers at a TTL of 1234.
  ASSERT_EQ(
      API("POST", "/zones",
          R"({"kind":"Native","name":"fix.example.test.","nameservers":["old.example.test."]})")
          .status,
      201);
  ASSERT_EQ(
      API("PATCH", "/zones/fix.example.test.",
          R"({"rrsets":[{"changetype":"REPLACE","name":"fix.example.test.","type":"NS","ttl":1234,)"
          R"("records":[{"content":"old.example.test.","disabled":false}]}]})")
          .status,
      204);
  // One server named twice is written once; order makes no difference.
  ASSERT_TRUE(p.EnsureZone(ctx, "fix.example.test",
                           {"b.example.test", "a.example.test", "B.example.test."}));
  boost::json::value z = ZoneJSON("fix.example.test.");
  EXPECT_TRUE(z.at("dnssec").as_bool());
  bool seen = false;
  for (const auto& rr : z.at("rrsets").as_array()) {
    if (rr.at("type").as_string() != "NS") continue;
    seen = true;
    EXPECT_EQ(rr.at("ttl").as_int64(), 1234);
    EXPECT_EQ(rr.at("records").as_array().size(), 2u);
  }
  EXPECT_TRUE(seen);

  // A zone of another kind is refused and left as it is.
  ASSERT_EQ(
      API("POST", "/zones",
          R"({"kind":"Master","name":"hand.example.test.","nameservers":["x.example.test."]})")
          .status,
      201);
  Status st = p.EnsureZone(ctx, "hand.example.test", {"ns1.example.test"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "powerdns: zone hand.example.test exists as kind \"Master\", not Native: refused (fix "
            "it by hand)");
  boost::json::value h = ZoneJSON("hand.example.test.");
  EXPECT_FALSE(h.at("dnssec").as_bool());
  EXPECT_EQ(h.at("kind").as_string(), "Master");
  // A failed check isn't remembered: the next call checks again.
  EXPECT_FALSE(p.EnsureZone(ctx, "hand.example.test", {"ns1.example.test"}));
}

TEST_F(PowerDNSTest, RecordSetsAndDS) {
  PowerDNS p(Opts());
  const std::string zone = "rr.example.test";
  ASSERT_TRUE(p.EnsureZone(ctx, zone, {"ns1.example.test"}));

  // TXT values round-trip whatever they hold: quotes, backslashes and
  // bytes outside printable ASCII.
  const std::vector<std::string> txt{"plain", "a \"quoted\" word", "back\\slash", "caf\xc3\xa9"};
  ASSERT_TRUE(p.SetRRSet(ctx, zone, "_acme-challenge", "TXT", 60, txt));
  EXPECT_EQ(Dig("_acme-challenge.rr.example.test", "TXT"),
            "\"a \\\"quoted\\\" word\"\n\"back\\\\slash\"\n\"caf\\195\\169\"\n\"plain\"\n");
  EXPECT_EQ(QuoteTXT("x\"\\\x01\xff"), "\"x\\\"\\\\\\001\\255\"");

  // "@" and "" name the apex; no values deletes.
  ASSERT_TRUE(p.SetRRSet(ctx, zone, "@", "AAAA", 300, {"fd14::1"}));
  EXPECT_EQ(Dig("rr.example.test", "AAAA"), "fd14::1\n");
  ASSERT_TRUE(p.SetRRSet(ctx, zone, "", "AAAA", 300, {}));
  EXPECT_EQ(Dig("rr.example.test", "AAAA"), "");
  ASSERT_TRUE(p.SetRRSet(ctx, zone, "_acme-challenge", "TXT", 60, {}));
  EXPECT_EQ(Dig("_acme-challenge.rr.example.test", "TXT"), "");

  Status bad = p.SetRRSet(ctx, zone, "www", "AAAA", 300, {"not an address"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("powerdns: rr.example.test www/AAAA: HTTP 422: "))
      << bad.error().text();

  // DS: digest type 2 only, of the active CSK.
  auto ds = p.DS(ctx, zone);
  ASSERT_TRUE(ds) << ds.error().text();
  ASSERT_EQ(ds->size(), 1u);
  EXPECT_TRUE((*ds)[0].starts_with((*ds)[0].substr(0, (*ds)[0].find(' ')) + " 13 2 ")) << (*ds)[0];
  auto digs = Dig("rr.example.test", "DNSKEY");
  EXPECT_NE(digs.find("257 3 13"), std::string::npos) << digs;

  // A zone whose only key is published but inactive has no active key.
  ASSERT_EQ(
      API("POST", "/zones",
          R"({"kind":"Native","name":"idle.example.test.","nameservers":["ns1.example.test."]})")
          .status,
      201);
  ASSERT_EQ(
      API("POST", "/zones/idle.example.test./cryptokeys",
          R"({"active":false,"published":true,"keytype":"csk","algorithm":"ECDSAP256SHA256"})")
          .status,
      201);
  auto none = p.DS(ctx, "idle.example.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "powerdns: zone idle.example.test has no active signing key");
}

// The texts name the zone as the caller wrote it, without the final dot the
// API's paths carry, whether or not the caller wrote one.
TEST(PowerDNSTexts, TheZoneWithoutItsFinalDot) {
  net::HttpServer srv(net::ServerOptions{}, [&](const net::Request&) {
    return net::MakeResponse(400, "text/plain", "no");
  });
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  PowerDNS p({.URL = "http://127.0.0.1:" + std::to_string(*port), .Key = "k"});
  const Context ctx = Context::Background();
  struct Case {
    std::string zone;
    std::function<Status(std::string_view)> call;
    std::string text;
  } cases[] = {
      {"acme.zone.example", [&](std::string_view z) { return p.EnsureZone(ctx, z, {"ns1.test"}); },
       "powerdns: create zone acme.zone.example: HTTP 400: no"},
      {"acme.zone.example.", [&](std::string_view z) { return p.EnsureZone(ctx, z, {"ns1.test"}); },
       "powerdns: create zone acme.zone.example: HTTP 400: no"},
      {"acme.zone.example",
       [&](std::string_view z) -> Status {
         auto ds = p.DS(ctx, z);
         if (ds) return Ok();
         return std::unexpected(ds.error());
       },
       "powerdns: zone acme.zone.example: cryptokeys: HTTP 400: no"},
      {"acme.zone.example.",
       [&](std::string_view z) { return p.SetRRSet(ctx, z, "www", "A", 60, {"192.0.2.1"}); },
       "powerdns: acme.zone.example www/A: HTTP 400: no"},
  };
  for (const Case& c : cases) {
    Status st = c.call(c.zone);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().text(), c.text);
  }
}

// Server errors are tried three times in all, 100 and 200 ms apart; other
// statuses never again.
TEST(PowerDNSRetry, FiveHundredsThriceOthersOnce) {
  std::atomic<int> hits{0};
  std::atomic<int> status{502};
  net::HttpServer srv(net::ServerOptions{}, [&](const net::Request&) {
    ++hits;
    return net::MakeResponse(status, "text/plain", "busy");
  });
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  PowerDNS p({.URL = "http://127.0.0.1:" + std::to_string(*port), .Key = "k"});
  auto start = std::chrono::steady_clock::now();
  Status st = p.Ping(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "powerdns: HTTP 502");
  EXPECT_EQ(hits, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  for (int s : {404, 409}) {
    hits = 0;
    status = s;
    EXPECT_FALSE(p.Ping(Context::Background()));
    EXPECT_EQ(hits, 1) << s;
  }
  srv.Close();
}

}  // namespace
}  // namespace korvel::dnsauth
