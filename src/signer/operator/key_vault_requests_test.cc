/*
 * Drives the vault reader and its constructor against fake servers that answer from a handler and
 * record the requests they saw. The reading and failure tests fill the reader's public fields by
 * hand, because the constructor takes only https hosts under the vault suffix. The last test goes
 * through the constructor and then swaps in the fake's URL, so that the real token source takes
 * part too.
 */
#include "signer/operator/key_vault_requests.h"

#include <gtest/gtest.h>

#include "base/gotext.h"
#include "signer/escrow/azure_endpoints.h"
#include "signer/escrow/imds_token.h"
#include "signer/escrow/test_fakes.h"

namespace korvel::signer {
namespace {

using testing::Answer;
using testing::FakeServer;
using testing::FixedToken;

const Context kCtx = Context::Background();

// The vault's answer for a secret holding `value`.
std::string SecretBody(std::string_view value) {
  // The secret's value is JSON text carried as a string inside the vault's own JSON, so it has to
  // be escaped: {"v":1} travels as "{\"v\":1}". The reader decodes the two layers one after the
  // other, and the failure cases below break either of them.
  std::string quoted;
  json::AppendQuoted(quoted, value);
  return R"({"id":"https://v.vault.azure.net/secrets/ops/1","attributes":{},"value":)" + quoted +
         "}";
}

TEST(NewKeyVaultRequests, ChecksItsSettingsInOrder) {
  const std::string url_form = " isn't https://<vault>.vault.azure.net";
  const std::string secret_form = " isn't a Key Vault secret name";
  struct Case {
    std::string url, secret, client_id;
    std::string err;  // "url", "secret", an exact text, or empty for success
    // Expected VaultURL after success; rows that expect an error leave it out.
    std::string vault_url;
  };
  // A trailing slash and a fragment are dropped from the URL, while a path, query, port, user part
  // or plain http is refused. The host must end in the suffix and have a label before it, so both
  // the longer host and the bare suffix fail. A secret name may have 127 characters but not 128.
  // Rows with two bad settings pin the order: a bad URL hides a bad name, and a bad name hides an
  // empty client id.
  const std::vector<Case> cases = {
      {"https://ops.vault.azure.net", "operator-requests", "cid", "",
       "https://ops.vault.azure.net"},
      {"https://ops.vault.azure.net/", "r", "cid", "", "https://ops.vault.azure.net"},
      {"https://ops.vault.azure.net#frag", "r", "cid", "", "https://ops.vault.azure.net"},
      {"https://ops.vault.azure.net/secrets", "r", "cid", "url"},
      {"https://ops.vault.azure.net?x=1", "r", "cid", "url"},
      {"https://ops.vault.azure.net:443", "r", "cid", "url"},
      {"https://me@ops.vault.azure.net", "r", "cid", "url"},
      {"http://ops.vault.azure.net", "r", "cid", "url"},
      {"https://ops.vault.azure.net.evil.example", "r", "cid", "url"},
      {"https://vault.azure.net", "r", "cid", "url"},
      {"https://ops.vault.azure.net/%zz", "r", "cid", "url"},
      {"", "r", "cid", "url"},
      {"https://ops.vault.azure.net/x", "bad_name", "", "url"},  // the URL is checked first
      {"https://ops.vault.azure.net", std::string(127, 'a'), "cid", "",
       "https://ops.vault.azure.net"},
      {"https://ops.vault.azure.net", std::string(128, 'a'), "cid", "secret"},
      {"https://ops.vault.azure.net", "a_b", "cid", "secret"},
      {"https://ops.vault.azure.net", "a.b", "cid", "secret"},
      {"https://ops.vault.azure.net", "", "cid", "secret"},
      {"https://ops.vault.azure.net", "a/b", "", "secret"},
      {"https://ops.vault.azure.net", "r", "",
       "signer: operator_requests needs the managed identity's client_id"},
  };
  for (const Case& c : cases) {
    Result<KeyVaultRequests> got = NewKeyVaultRequests(c.url, c.secret, c.client_id);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.url << " " << c.secret << ": " << got.error().text();
      EXPECT_EQ(got->VaultURL, c.vault_url);
      EXPECT_EQ(got->Secret, c.secret);
      EXPECT_FALSE(got->HTTP);
      // The field holds the interface, so the cast both proves which source was made and gives
      // access to its settings.
      auto* imds = dynamic_cast<IMDSToken*>(got->Token.get());
      ASSERT_NE(imds, nullptr);
      EXPECT_EQ(imds->ClientID, c.client_id);
      EXPECT_EQ(imds->Resource, "https://vault.azure.net");
      // The constructor leaves the endpoint unset; the last test redirects token requests through
      // the process's Azure endpoints instead.
      EXPECT_TRUE(imds->Endpoint.empty());
      continue;
    }
    ASSERT_FALSE(got) << c.url << " " << c.secret;
    // "url" and "secret" are shorthands, expanded here with the quoted input of the row; any other
    // text is compared as it stands.
    std::string want = c.err;
    if (c.err == "url") want = "signer: operator_requests.vault_url " + Quote(c.url) + url_form;
    if (c.err == "secret")
      want = "signer: operator_requests.secret " + Quote(c.secret) + secret_form;
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST(KeyVaultRequests, ReadsTheSecret) {
  // The index i counts the requests this server has had, so the first read gets two operator
  // requests and the second a document without any.
  FakeServer vault([](const net::Request&, int i) {
    if (i == 0)
      return Answer(200, SecretBody(R"({"v":1,"requests":[
        {"id":"r1","not_after":"2026-12-20T00:00:00Z","to":"ops","op":"org-delete","args":{"org":"o1","class":"ca"}},
        {"id":"r2","not_after":"2026-12-21T10:00:00+01:00","to":"","op":"org-delete-cancel"}]})"));
    return Answer(200, SecretBody(R"({"v":1})"));
  });
  KeyVaultRequests r;
  r.VaultURL = vault.url();
  r.Secret = "operator-requests";
  r.Token = std::make_shared<FixedToken>("tok");
  Result<std::vector<OperatorRequest>> got = r.Requests(kCtx);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, "r1");
  EXPECT_EQ((*got)[0].not_after, *ParseRFC3339("2026-12-20T00:00:00Z"));
  EXPECT_EQ((*got)[0].to, "ops");
  EXPECT_EQ((*got)[0].op, "org-delete");
  ASSERT_TRUE((*got)[0].args);
  // The args stay raw JSON text, byte for byte as in the secret; whoever handles the op decodes
  // them.
  EXPECT_EQ((*got)[0].args->text, R"({"org":"o1","class":"ca"})");
  EXPECT_EQ((*got)[1].id, "r2");
  // 10:00 at offset +01:00 is 09:00 UTC, so the offset must be applied and not dropped.
  EXPECT_EQ((*got)[1].not_after, *ParseRFC3339("2026-12-21T09:00:00Z"));
  EXPECT_FALSE((*got)[1].args);

  // Read afresh each time: the secret changed in between.
  Result<std::vector<OperatorRequest>> again = r.Requests(kCtx);
  ASSERT_TRUE(again) << again.error().text();
  // A document without "requests" is a success with an empty list, not a failure.
  EXPECT_TRUE(again->empty());

  auto seen = vault.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].req.method, "GET");
  // The path names no secret version, so Key Vault answers with the current one; that is what
  // makes a changed secret visible on the next read.
  EXPECT_EQ(seen[0].req.target, "/secrets/operator-requests?api-version=7.4");
  EXPECT_EQ(seen[0].req.headers.Get("Authorization"), "Bearer tok");
}

TEST(KeyVaultRequests, Failures) {
  struct Case {
    net::Response answer;
    std::string err;
  };
  // The prefix tells which layer failed: "key vault" for the HTTP answer, "operator requests" for
  // the document inside it. An answer of {} passes the first layer with an empty value and fails
  // in the second; a missing "v" counts as version 0. The redirect is reported, not followed. In
  // the last row the padding pushes the string's closing quote past the 1 MiB cut, so the outer
  // JSON is what ends too early.
  const std::vector<Case> cases = {
      {Answer(403, "{}"), "key vault: HTTP 403"},
      {Answer(404, "{}"), "key vault: HTTP 404"},
      {Answer(302, "", {{"Location", "/elsewhere"}}), "key vault: HTTP 302"},
      {Answer(500, "{}"), "key vault: HTTP 500"},
      {Answer(200, "<html>"), "key vault: invalid character '<' looking for beginning of value"},
      {Answer(200, R"({"value":5})"),
       "key vault: json: cannot unmarshal number into field SecretAnswer.value of type string"},
      {Answer(200, SecretBody("not json")),
       "operator requests: invalid character 'o' in literal null (expecting 'u')"},
      {Answer(200, "{}"), "operator requests: unexpected end of JSON input"},
      {Answer(200, SecretBody(R"({"v":2,"requests":[]})")), "operator requests: version 2"},
      {Answer(200, SecretBody(R"({"requests":[]})")), "operator requests: version 0"},
      {Answer(200, SecretBody(R"({"v":1,"requests":[{"id":"x","not_after":"tomorrow"}]})")),
       "operator requests: parsing time \"tomorrow\" as \"2006-01-02T15:04:05Z07:00\": cannot "
       "parse \"tomorrow\" as \"2006\""},
      {Answer(200, SecretBody(std::string(1 << 20, ' ') + R"({"v":1})")),
       "key vault: unexpected end of JSON input"},  // cut at 1 MiB
  };
  for (const Case& c : cases) {
    FakeServer vault([&](const net::Request&, int) { return c.answer; });
    KeyVaultRequests r;
    r.VaultURL = vault.url();
    r.Secret = "s";
    r.Token = std::make_shared<FixedToken>("tok");
    Result<std::vector<OperatorRequest>> got = r.Requests(kCtx);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().text(), c.err);
  }
}

TEST(KeyVaultRequests, TokenAndTransportFailuresUnchanged) {
  FakeServer vault([](const net::Request&, int) { return Answer(200); });
  KeyVaultRequests r;
  r.VaultURL = vault.url();
  r.Secret = "s";
  r.Token = std::make_shared<FixedToken>(Fail("IMDS: HTTP 400"));
  EXPECT_EQ(r.Requests(kCtx).error().text(), "IMDS: HTTP 400");
  // The token is fetched first, so without one the vault is never contacted.
  EXPECT_EQ(vault.count(), 0u);

  std::string gone_url;
  {
    // Leaving the block destroys the server, which leaves a URL that nobody answers.
    FakeServer gone([](const net::Request&, int) { return Answer(200); });
    gone_url = gone.url();
  }
  r.VaultURL = gone_url;
  r.Token = std::make_shared<FixedToken>("tok");
  const std::string err = r.Requests(kCtx).error().text();
  // Only the start is compared, because the rest is the transport's own wording.
  EXPECT_TRUE(err.starts_with("Get \"" + gone_url + "/secrets/s?api-version=7.4\": ")) << err;
}

TEST(KeyVaultRequests, ManagedIdentityTokenIsCachedAcrossReads) {
  FakeServer imds([](const net::Request&, int) {
    return Answer(
        200,
        R"({"access_token":"mi-tok","expires_on":"4000000000","resource":"https://vault.azure.net/"})");
  });
  FakeServer vault([](const net::Request&, int) { return Answer(200, SecretBody(R"({"v":1})")); });
  // The endpoints are shared by the whole process, so the old ones are kept and put back after the
  // reads.
  AzureEndpoints saved = Azure(), test = saved;
  test.imds_token_url = imds.url() + "/metadata/identity/oauth2/token";
  SetAzureEndpoints(test);
  Result<KeyVaultRequests> r = NewKeyVaultRequests("https://ops.vault.azure.net", "s", "cid");
  ASSERT_TRUE(r);
  // Replaced after construction, since the constructor would refuse the fake's URL.
  r->VaultURL = vault.url();
  EXPECT_TRUE(r->Requests(kCtx));
  EXPECT_TRUE(r->Requests(kCtx));
  SetAzureEndpoints(saved);
  // Two reads cost one token request: expires_on is in Unix seconds and lies in 2096, so the token
  // is still good for the second read.
  ASSERT_EQ(imds.count(), 1u);
  EXPECT_EQ(imds.seen()[0].req.query,
            "api-version=2018-02-01&client_id=cid&resource=https%3A%2F%2Fvault.azure.net");
  ASSERT_EQ(vault.count(), 2u);
  EXPECT_EQ(vault.seen()[1].req.headers.Get("Authorization"), "Bearer mi-tok");
}

}  // namespace
}  // namespace korvel::signer
