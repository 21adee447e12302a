// The ACME request layer against pebble: the account made and found again,
// POST-as-GET of it, a stale nonce tried once more with the refusal's nonce,
// and a problem document.
#include "acme/client.h"

#include <gtest/gtest.h>

#include "acme/test_pebble.h"

namespace korvel::acme {
namespace {

TEST(ACMEClient, AccountNoncesAndProblems) {
  testing::Pebble pebble;
  pebble.Start("127.0.0.1:1");
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const Context ctx = Context::Background();
  auto key = crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  ASSERT_TRUE(key);
  std::shared_ptr<const net::HttpClient> http(std::move(pebble.http));
  auto make = [&](Client& c) {
    c.DirectoryURL = pebble.directory;
    c.HTTP = http;
    c.Key = *key;
  };
  Client c;
  make(c);

  auto url = c.Register(ctx);
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_NE(url->find("/my-account/"), std::string::npos) << *url;
  // The same key finds the same account.
  Client again;
  make(again);
  EXPECT_EQ(again.Register(ctx).value(), *url);

  // POST-as-GET of the account, signed by its URL, after a stale nonce.
  c.addNonce("stale-nonce");
  auto acct = c.post(ctx, *url, std::nullopt);
  ASSERT_TRUE(acct) << acct.error().text();
  EXPECT_EQ(acct->status, 200);
  EXPECT_NE(acct->body.find("\"status\": \"valid\""), std::string::npos) << acct->body;

  // An order without identifiers: a problem other than badNonce, not retried.
  auto missing = c.post(ctx, c.directory(ctx).value().newOrder, R"({"identifiers":[]})");
  ASSERT_FALSE(missing) << missing->status << " " << missing->body;
  const Problem* p = As<Problem>(missing.error());
  ASSERT_NE(p, nullptr) << missing.error().text();
  EXPECT_NE(p->type, kBadNonce);
  EXPECT_TRUE(missing.error().text().starts_with("acme: " + p->type + ": "))
      << missing.error().text();
}

}  // namespace
}  // namespace korvel::acme
