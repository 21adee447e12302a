#include "signer/escrow/imds_token.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "signer/escrow/azure_endpoints.h"
#include "signer/escrow/test_fakes.h"

namespace korvel::signer {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeServer;

constexpr std::string_view kStorage = "https://storage.azure.com/";
const Time kExpiry = FromUnixSeconds(1800000000);

std::string TokenBody(std::string_view token, std::string_view resource = kStorage,
                      std::string_view expires_on = "1800000000") {
  return fmt::format(
      R"({{"access_token":"{}","expires_on":"{}","resource":"{}","token_type":"Bearer"}})", token,
      expires_on, resource);
}

std::shared_ptr<IMDSToken> Source(const FakeServer& srv, Time* now) {
  auto t = std::make_shared<IMDSToken>("cid");
  t->Endpoint = srv.url() + "/metadata/identity/oauth2/token";
  t->Clock = [now] { return *now; };
  return t;
}

TEST(IMDSToken, AsksAsTheServiceExpects) {
  FakeServer srv([](const net::Request&, int) { return Answer(200, TokenBody("t1")); });
  Time now = kExpiry - 1h;
  auto with_id = Source(srv, &now);
  Result<std::string> got = with_id->Token(Context::Background());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "t1");

  // The platform's endpoint and the default resource; no client_id when unset.
  AzureEndpoints saved = Azure(), test = saved;
  test.imds_token_url = srv.url() + "/metadata/identity/oauth2/token";
  SetAzureEndpoints(test);
  IMDSToken plain;
  plain.Clock = [&] { return now; };
  ASSERT_TRUE(plain.Token(Context::Background()));
  IMDSToken vault("cid", "https://vault.azure.net");
  vault.Clock = plain.Clock;
  EXPECT_EQ(vault.Token(Context::Background()).error().text(),
            "IMDS: token for \"https://storage.azure.com/\", not \"https://vault.azure.net\"");
  SetAzureEndpoints(saved);

  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].req.method, "GET");
  EXPECT_EQ(seen[0].req.target,
            "/metadata/identity/oauth2/token?api-version=2018-02-01&client_id=cid&resource=https%"
            "3A%2F%2Fstorage.azure.com%2F");
  EXPECT_EQ(seen[0].req.headers.Get("Metadata"), "true");
  EXPECT_EQ(seen[1].req.target,
            "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=https%3A%2F%2Fstorage."
            "azure.com%2F");
  EXPECT_EQ(seen[2].req.target,
            "/metadata/identity/oauth2/token?api-version=2018-02-01&client_id=cid&resource=https%"
            "3A%2F%2Fvault.azure.net");
}

TEST(IMDSToken, ReusedUntilFiveMinutesBeforeExpiry) {
  FakeServer srv(
      [](const net::Request&, int i) { return Answer(200, TokenBody("t" + std::to_string(i))); });
  Time now = kExpiry - 1h;
  auto src = Source(srv, &now);
  const Context ctx = Context::Background();
  EXPECT_EQ(*src->Token(ctx), "t0");
  now = kExpiry - 6min;
  EXPECT_EQ(*src->Token(ctx), "t0");
  now = kExpiry - 5min - 1us;
  EXPECT_EQ(*src->Token(ctx), "t0");
  EXPECT_EQ(srv.count(), 1u);
  now = kExpiry - 5min;  // not before the margin any more
  EXPECT_EQ(*src->Token(ctx), "t1");
  now = kExpiry - 4min;
  EXPECT_EQ(*src->Token(ctx), "t2");
  EXPECT_EQ(srv.count(), 3u);
}

TEST(IMDSToken, FailureLeavesTheCache) {
  std::atomic<int> status = 200;
  FakeServer srv([&](const net::Request&, int) { return Answer(status, TokenBody("old")); });
  Time now = kExpiry - 1h;
  auto src = Source(srv, &now);
  ASSERT_TRUE(src->Token(Context::Background()));
  status = 400;
  now = kExpiry - 4min;
  EXPECT_EQ(src->Token(Context::Background()).error().text(), "IMDS: HTTP 400");
  now = kExpiry - 6min;
  EXPECT_EQ(*src->Token(Context::Background()), "old");
  EXPECT_EQ(srv.count(), 2u);
}

TEST(IMDSToken, RetriesOnlyTransportErrors429And5xx) {
  struct Case {
    std::vector<int> statuses;  // answers in turn; 200 gives a token
    size_t requests;
    std::string err;  // empty: success
  };
  const std::vector<Case> cases = {
      {{503, 503, 503}, 3, "IMDS: HTTP 503"},
      {{500, 200}, 2, ""},
      {{429, 502, 200}, 3, ""},
      {{400}, 1, "IMDS: HTTP 400"},
      {{404}, 1, "IMDS: HTTP 404"},
      {{499}, 1, "IMDS: HTTP 499"},
      {{302}, 1, "IMDS: HTTP 302"},  // a redirect is not followed
  };
  for (const Case& c : cases) {
    FakeServer srv([&](const net::Request&, int i) {
      int st = c.statuses[std::min<size_t>(i, c.statuses.size() - 1)];
      net::Response r = Answer(st, st == 200 ? TokenBody("tok") : "{}");
      if (st == 302) r.headers.Set("Location", "/elsewhere");
      return r;
    });
    Time now = kExpiry - 1h;
    auto src = Source(srv, &now);
    Result<std::string> got = src->Token(Context::Background());
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.statuses[0] << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.statuses[0];
      EXPECT_EQ(got.error().text(), c.err);
    }
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), c.requests) << c.statuses[0];
    for (const auto& s : seen) EXPECT_EQ(s.req.path, "/metadata/identity/oauth2/token");
    if (seen.size() >= 2) {
      EXPECT_GE(seen[1].at - seen[0].at, 500ms);
    }
    if (seen.size() == 3) {
      EXPECT_GE(seen[2].at - seen[1].at, 1000ms);
    }
  }
}

TEST(IMDSToken, TransportFailuresAreRetriedAndReturnedUnchanged) {
  std::string endpoint;
  {
    FakeServer gone([](const net::Request&, int) { return Answer(200); });
    endpoint = gone.url() + "/token";
  }
  IMDSToken src("cid");
  src.Endpoint = endpoint;
  auto start = std::chrono::steady_clock::now();
  Result<std::string> got = src.Token(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(got.error().text().starts_with("Get \"" + endpoint + "?api-version=2018-02-01&"))
      << got.error().text();
}

TEST(IMDSToken, ContextEndsTheWait) {
  FakeServer srv([](const net::Request&, int) { return Answer(503); });
  Time now = kExpiry - 1h;
  auto src = Source(srv, &now);
  Context ctx = Context::Background().WithTimeout(200ms);
  Result<std::string> got = src->Token(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(kErrDeadlineExceeded)) << got.error().text();
  EXPECT_EQ(srv.count(), 1u);

  auto [cctx, cancel] = Context::Background().WithCancel();
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  got = src->Token(cctx);
  later.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(kErrCanceled)) << got.error().text();
}

TEST(IMDSToken, RefusesAnswersItCannotUse) {
  struct Case {
    std::string body, err;
  };
  const std::vector<Case> cases = {
      {"not json", "IMDS: no access_token in the response"},
      {TokenBody(""), "IMDS: no access_token in the response"},
      {R"({"access_token":"t","expires_on":1800000000,"resource":"https://storage.azure.com/"})",
       "IMDS: no access_token in the response"},
      {"{\"access_token\":\"" + std::string(70000, 'a') + "\"}",
       "IMDS: no access_token in the response"},  // cut at 64 KiB
      {TokenBody("t", "https://storage.azure.com.evil/"),
       "IMDS: token for \"https://storage.azure.com.evil/\", not \"https://storage.azure.com/\""},
      {TokenBody("t", ""), "IMDS: token for \"\", not \"https://storage.azure.com/\""},
      {TokenBody("t", kStorage, "soon"), "IMDS: bad expires_on"},
      {TokenBody("t", kStorage, ""), "IMDS: bad expires_on"},
      {TokenBody("t", kStorage, "1.8e9"), "IMDS: bad expires_on"},
      {TokenBody("t", kStorage, "99999999999999999999"), "IMDS: bad expires_on"},
      {TokenBody("t", "https://storage.azure.com"), ""},  // only a trailing "/" differs
      {TokenBody("t", kStorage, "+1800000000"), ""},
  };
  for (const Case& c : cases) {
    FakeServer srv([&](const net::Request&, int) { return Answer(200, c.body); });
    Time now = kExpiry - 1h;
    auto src = Source(srv, &now);
    Result<std::string> got = src->Token(Context::Background());
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.body << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.body.substr(0, 100);
      EXPECT_EQ(got.error().text(), c.err);
    }
    EXPECT_EQ(srv.count(), 1u) << c.body.substr(0, 100);  // none of these is retried
  }
}

}  // namespace
}  // namespace korvel::signer
