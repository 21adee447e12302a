/*
 * Drives the blob store client against in-process fake HTTP servers, then against the Azurite
 * emulator. The fakes answer with scripted statuses and bodies and keep what they received, so a
 * test runs Put, Get or List and then compares exact request targets, headers, error texts and
 * request counts. The constructor functions are checked for the container URLs they accept and for
 * the token source they attach. The emulator fixture is started once and shared, while each test
 * gets a fresh container; those tests check create-only writes, races and the escrow check against
 * real blob semantics.
 */
#include "signer/escrow/blob_escrow.h"

#include <gtest/gtest.h>

#include "base/gotext.h"
#include "signer/custody/errors.h"
#include "signer/escrow/azure_endpoints.h"
#include "signer/escrow/escrow_check.h"
#include "signer/escrow/imds_token.h"
#include "signer/escrow/test_azurite.h"
#include "signer/escrow/test_fakes.h"

namespace korvel::signer {
namespace {

using testing::Answer;
using testing::FakeServer;
using testing::FixedToken;

// Builds a listing answer in the shape the listing reader looks for: Blobs/Blob/Name entries and a
// NextMarker beside Blobs. Names and marker go in unescaped, so a caller must pass text without
// "&" or "<".
std::string Page(const std::vector<std::string>& names, const std::string& next) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs>";
  for (const auto& n : names) xml += "<Blob><Name>" + n + "</Name></Blob>";
  return xml + "</Blobs><NextMarker>" + next + "</NextMarker></EnumerationResults>";
}

const Context kCtx = Context::Background();

// Both stores write to the same server one after the other, so seen[0] is the SAS request and
// seen[1] the bearer token request.
TEST(AzureBlobEscrow, PutSendsACreateOnlyRequest) {
  FakeServer srv([](const net::Request&, int) { return Answer(201); });
  // The URL ends in a slash and the SAS starts with "?", yet the target checked below has one of
  // each: "/c/" and "sk_ca_1.escrow.json" join without a doubled slash. The "%2B" must arrive as
  // it was given; encoding it again would make "%252B" and change the signature value.
  AzureBlobEscrow sas(srv.url() + "/c/", "?sv=1&sig=x%2B");
  ASSERT_TRUE(sas.Put(kCtx, "sk_ca_1.escrow.json", AsBytes(R"({"v":1})")));
  AzureBlobEscrow both(srv.url() + "/c", std::make_shared<FixedToken>("tok"));
  both.SAS = "sv=1&sig=x";
  ASSERT_TRUE(both.Put(kCtx, "n", AsBytes("b")));

  auto seen = srv.seen();
  // Stops the test here if a request is absent, since the lines below index into the list.
  ASSERT_EQ(seen.size(), 2u);
  const net::Request& r = seen[0].req;
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/c/sk_ca_1.escrow.json?sv=1&sig=x%2B");
  EXPECT_EQ(r.body, R"({"v":1})");
  EXPECT_EQ(r.headers.Get("x-ms-version"), "2023-11-03");
  EXPECT_EQ(r.headers.Get("x-ms-blob-type"), "BlockBlob");
  // This header makes the write create-only: with "*" an HTTP server must refuse the PUT when the
  // target already exists. Without it a second Put would replace the first object.
  EXPECT_EQ(r.headers.Get("If-None-Match"), "*");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // The SAS in the query is the whole credential, so no second one may travel in the headers.
  EXPECT_FALSE(r.headers.Has("Authorization"));
  // Beside a token source the SAS is never sent.
  EXPECT_EQ(seen[1].req.target, "/c/n");
  EXPECT_EQ(seen[1].req.headers.Get("Authorization"), "Bearer tok");
}

// Runs Put and Get against the same answer, because the two read a status differently: 201 is
// success for Put and an error for Get, and 200 the other way round.
TEST(AzureBlobEscrow, StatusesAndFailures) {
  struct Case {
    int status;
    std::string code;
    std::string put_err, get_err;  // empty: success
  };
  // Put turns 409 and 412 into the one create-only error whatever the error code says, while Get
  // reports them as plain HTTP failures. The part in parentheses comes from the x-ms-error-code
  // header and is left out when the header is absent.
  const std::vector<Case> cases = {
      {201, "", "", "escrow: azure: HTTP 201"},
      {200, "", "escrow: azure: HTTP 200", ""},
      {409, "BlobAlreadyExists", "escrow: object already exists (create-only)",
       "escrow: azure: HTTP 409 (BlobAlreadyExists)"},
      {412, "", "escrow: object already exists (create-only)", "escrow: azure: HTTP 412"},
      {403, "AuthorizationFailure", "escrow: azure: HTTP 403 (AuthorizationFailure)",
       "escrow: azure: HTTP 403 (AuthorizationFailure)"},
      {500, "", "escrow: azure: HTTP 500", "escrow: azure: HTTP 500"},
      {302, "", "escrow: azure: HTTP 302", "escrow: azure: HTTP 302"},
  };
  for (const Case& c : cases) {
    // The handler reads the current case by reference, which holds because the server lives and
    // dies within one turn of the loop.
    FakeServer srv([&](const net::Request&, int) {
      net::Response r = Answer(c.status, "body");
      if (!c.code.empty()) r.headers.Set("x-ms-error-code", c.code);
      // With a Location the 302 is a redirect an HTTP client could follow; the client must report
      // the status instead.
      if (c.status == 302) r.headers.Set("Location", "/elsewhere");
      return r;
    });
    AzureBlobEscrow store(srv.url() + "/c", "sig=x");
    Status put = store.Put(kCtx, "n", AsBytes("x"));
    EXPECT_EQ(put ? "" : put.error().text(), c.put_err) << c.status;
    // The text alone isn't enough: EscrowCheck recognises a refused overwrite by this error's
    // identity, through Is.
    if (c.status == 409 || c.status == 412) {
      EXPECT_TRUE(Is(put.error(), kErrEscrowExists));
    }
    Result<Bytes> get = store.Get(kCtx, "n");
    EXPECT_EQ(get ? "" : get.error().text(), c.get_err) << c.status;
    if (get) {
      EXPECT_EQ(AsText(*get), "body");
    }
    // One request for Put and one for Get. A retry after the 500 or a followed redirect would
    // raise the count.
    EXPECT_EQ(srv.count(), 2u);
  }
}

// The server would answer 201 to whatever reached it, so the closing count of 0 shows that both
// kinds of refusal happen before a request is sent.
TEST(AzureBlobEscrow, RefusalsBeforeTheStore) {
  FakeServer srv([](const net::Request&, int) { return Answer(201); });
  // The token source itself fails, and Put, Get and List wrap its error with the same prefix.
  AzureBlobEscrow bad_token(srv.url() + "/c", std::make_shared<FixedToken>(Fail("IMDS: HTTP 400")));
  EXPECT_EQ(bad_token.Put(kCtx, "n", AsBytes("x")).error().text(),
            "escrow: azure: managed identity: IMDS: HTTP 400");
  EXPECT_EQ(bad_token.Get(kCtx, "n").error().text(),
            "escrow: azure: managed identity: IMDS: HTTP 400");
  EXPECT_EQ(bad_token.List(kCtx).error().text(), "escrow: azure: managed identity: IMDS: HTTP 400");
  AzureBlobEscrow store(srv.url() + "/c", "sig=x");
  // A slash would add a path segment and a question mark would start the query, so such names
  // would address something other than one blob in the container. The third name is 201 characters
  // long.
  for (const std::string& name :
       std::vector<std::string>{"", "a/b", std::string(201, 'x'), "a?b"}) {
    EXPECT_EQ(store.Put(kCtx, name, AsBytes("x")).error().text(),
              "escrow: bad name " + Quote(name));
    EXPECT_EQ(store.Get(kCtx, name).error().text(), "escrow: bad name " + Quote(name));
  }
  EXPECT_EQ(srv.count(), 0u);
}

// The three operations word a failed connection differently: Put adds "escrow: azure:", Get passes
// the client's text on as it is, and List adds "escrow: azure: list:".
TEST(AzureBlobEscrow, TransportFailures) {
  std::string url;
  {
    // The server is destroyed at the end of this block, so its URL is copied out first and
    // afterwards points at a port where it no longer listens.
    FakeServer gone([](const net::Request&, int) { return Answer(201); });
    url = gone.url() + "/c";
  }
  AzureBlobEscrow store(url, "sig=x");
  const std::string put = store.Put(kCtx, "n", AsBytes("x")).error().text();
  // Just the start is compared, because the rest is the system's own wording of the connection
  // failure.
  EXPECT_TRUE(put.starts_with("escrow: azure: Put \"" + url + "/n?sig=x\": ")) << put;
  const std::string get = store.Get(kCtx, "n").error().text();
  EXPECT_TRUE(get.starts_with("Get \"" + url + "/n?sig=x\": ")) << get;
  const std::string list = store.List(kCtx).error().text();
  EXPECT_TRUE(list.starts_with("escrow: azure: list: Get \"" + url +
                               "?comp=list&maxresults=5000&restype=container&sig=x\": "))
      << list;
}

// The body has 1048576 + 5 = 1048581 bytes. Get succeeds and returns the first 1048576 of them.
TEST(AzureBlobEscrow, GetCutsAtOneMebibyte) {
  FakeServer srv(
      [](const net::Request&, int) { return Answer(200, std::string((1 << 20) + 5, 'x')); });
  Result<Bytes> got = AzureBlobEscrow(srv.url() + "/c", "").Get(kCtx, "n");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), size_t(1) << 20);
}

// Three pages are chained by their markers: no marker, then "p 2+", then "p3". The names arrive as
// m, z, "not/a valid name", a, b and must come back sorted across the pages, not page by page.
TEST(AzureBlobEscrow, ListFollowsMarkersAndSorts) {
  FakeServer srv([](const net::Request& r, int) {
    auto marker = net::QueryParam(r, "marker");
    // The first page starts with a UTF-8 byte order mark, which the listing reader passes over as
    // text before the root.
    if (!marker) return Answer(200, "\xEF\xBB\xBF" + Page({"m", "z"}, "p 2+"));
    // The marker is compared after decoding, so this branch is reached only if the space and the
    // plus survived the trip through the query. The slash in the first name would be refused by
    // Put, yet List returns the name unchanged.
    if (*marker == "p 2+") return Answer(200, Page({"not/a valid name", "a"}, "p3"));
    return Answer(200, Page({"b"}, ""));
  });
  AzureBlobEscrow store(srv.url() + "/c/", "?sig=x");
  Result<std::vector<std::string>> got = store.List(kCtx);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "b", "m", "not/a valid name", "z"}));
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 3u);
  // The query's keys stand in alphabetical order with the SAS's own parameters merged in, and the
  // slash after the container is gone.
  EXPECT_EQ(seen[0].req.target, "/c?comp=list&maxresults=5000&restype=container&sig=x");
  // In the query the space of "p 2+" becomes "+" and its plus becomes "%2B". Left bare, the plus
  // would be read back as a space and name another page.
  EXPECT_EQ(seen[1].req.target,
            "/c?comp=list&marker=p+2%2B&maxresults=5000&restype=container&sig=x");
  EXPECT_EQ(seen[0].req.headers.Get("x-ms-version"), "2023-11-03");
}

// The expected request count tells a failure on the first page from one that comes after following
// markers.
TEST(AzureBlobEscrow, ListFailures) {
  struct Case {
    net::Response answer;
    std::string err;
    size_t requests;
  };
  // The first answer names a further page every time, so List gives up after 100 requests and
  // returns an error, not the names so far. The 404 has a broken body but reports its status, so
  // the status is judged before the XML. The last body is 3 + 16777216 + 4 bytes long; the cut
  // removes the closing tag, hence an end of input at byte 16777216.
  const std::vector<Case> cases = {
      {Answer(200, Page({"a"}, "again")), "escrow: azure: list: more than 100 pages", 100},
      {Answer(403, "", {{"x-ms-error-code", "AuthenticationFailed"}}),
       "escrow: azure: HTTP 403 (AuthenticationFailed)", 1},
      {Answer(404, "<not xml"), "escrow: azure: HTTP 404", 1},
      {Answer(200, "<R><Blobs>"), "escrow: azure: list: xml: unexpected end of input at byte 10",
       1},
      {Answer(200, "<R>" + std::string(16 << 20, ' ') + "</R>"),
       "escrow: azure: list: xml: unexpected end of input at byte 16777216", 1},  // cut at 16 MiB
  };
  for (const Case& c : cases) {
    FakeServer srv([&](const net::Request&, int) { return c.answer; });
    Result<std::vector<std::string>> got = AzureBlobEscrow(srv.url() + "/c", "sig=x").List(kCtx);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().text(), c.err);
    EXPECT_EQ(srv.count(), c.requests) << c.err;
  }
}

// In the table "form" stands for the common refusal, the quoted URL followed by the expected form;
// other texts are compared as they are, and no text means the URL is accepted.
TEST(NewAzureVaultContainer, ChecksTheURL) {
  const std::string form = " isn't https://<account>.blob.core.windows.net/<container>";
  struct Case {
    std::string url, err;
  };
  // The scheme may be in capitals and one trailing slash is allowed. A port is refused even when
  // it is 443, the default for https, and so are a query, a fragment, user info, a second path
  // segment and a host with something after "windows.net". The broken escape "%zz" fails while the
  // URL is parsed and so has a text of its own.
  const std::vector<Case> cases = {
      {"https://acct.blob.core.windows.net/escrow", ""},
      {"https://acct.blob.core.windows.net/escrow/", ""},
      {"HTTPS://acct.blob.core.windows.net/escrow", ""},
      {"http://acct.blob.core.windows.net/escrow", "form"},
      {"https://acct.blob.core.windows.net:443/escrow", "form"},
      {"https://acct.blob.core.windows.net/escrow?sv=1", "form"},
      {"https://acct.blob.core.windows.net/escrow#x", "form"},
      {"https://user@acct.blob.core.windows.net/escrow", "form"},
      {"https://acct.blob.core.windows.net", "form"},
      {"https://acct.blob.core.windows.net/", "form"},
      {"https://acct.blob.core.windows.net/a/b", "form"},
      {"https://blob.core.windows.net/escrow", "form"},
      {"https://acct.blob.core.windows.net.evil.example/escrow", "form"},
      {"acct.blob.core.windows.net/escrow", "form"},
      {"https://acct.blob.core.windows.net/%zz",
       "escrow: container URL \"https://acct.blob.core.windows.net/%zz\": mismatch"},
  };
  for (const Case& c : cases) {
    Result<AzureBlobEscrow> got = NewAzureVaultContainer(c.url, "cid");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().text();
      // The URL is stored as given, including a trailing slash; the slash is dropped when a
      // request is built.
      EXPECT_EQ(got->ContainerURL, c.url);
      EXPECT_TRUE(got->SAS.empty());
      EXPECT_FALSE(got->HTTP);
      // Token is held through its base type, so the cast both checks that the managed identity
      // source was chosen and gives access to its fields. Another type would yield null, which the
      // next line catches before the fields are read.
      auto* imds = dynamic_cast<IMDSToken*>(got->Token.get());
      ASSERT_NE(imds, nullptr);
      EXPECT_EQ(imds->ClientID, "cid");
      // Endpoint and Resource stay unset at construction, though the request in the next test
      // carries a resource: the defaults are filled in when a token is fetched.
      EXPECT_TRUE(imds->Endpoint.empty());
      EXPECT_TRUE(imds->Resource.empty());
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().text(),
                c.err == "form" ? "escrow: container URL " + Quote(c.url) + form : c.err);
    }
  }
  // A well-formed URL isn't enough, since the managed identity is selected by its client id.
  EXPECT_EQ(NewAzureVaultContainer("https://acct.blob.core.windows.net/escrow", "").error().text(),
            "escrow: the container URL needs the managed identity's client_id");
}

// Follows a token from the constructed store to the identity endpoint, replaced here by a fake
// server through the process-wide endpoint table.
TEST(NewAzureVaultContainer, TokenComesFromThePlatformEndpoint) {
  FakeServer imds([](const net::Request&, int) {
    // The expiry is a quoted number of Unix seconds; 4000000000 falls in 2096, so the token is far
    // from expired.
    return Answer(
        200,
        R"({"access_token":"tok","expires_on":"4000000000","resource":"https://storage.azure.com/"})");
  });
  // The copy in saved restores the table after the call. Other tests in this process read the same
  // table.
  AzureEndpoints saved = Azure(), test = saved;
  test.imds_token_url = imds.url() + "/metadata/identity/oauth2/token";
  SetAzureEndpoints(test);
  Result<AzureBlobEscrow> store =
      NewAzureVaultContainer("https://a.blob.core.windows.net/c", "cid");
  ASSERT_TRUE(store);
  Result<std::string> tok = store->Token->Token(kCtx);
  // Restored before the token is asserted on, because a failing ASSERT returns from the test at
  // once and would leave the fake address in place.
  SetAzureEndpoints(saved);
  ASSERT_TRUE(tok) << tok.error().text();
  EXPECT_EQ(*tok, "tok");
  EXPECT_EQ(imds.seen().at(0).req.query,
            "api-version=2018-02-01&client_id=cid&resource=https%3A%2F%2Fstorage.azure.com%2F");
}

// The base URL ends in two slashes, and both are dropped before a container name is joined on.
TEST(NewAzureVaultContainers, OnePerNameInOrder) {
  Result<std::vector<AzureBlobEscrow>> got =
      NewAzureVaultContainers("https://acct.blob.core.windows.net//", "cid", {"audit", "registry"});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ContainerURL, "https://acct.blob.core.windows.net/audit");
  EXPECT_EQ((*got)[1].ContainerURL, "https://acct.blob.core.windows.net/registry");
  // Compares pointers: the two stores have separate token sources, even though the client id is
  // the same.
  EXPECT_NE((*got)[0].Token, (*got)[1].Token);

  // One bad name fails the whole call, although "audit" before it and "x" after it are fine. The
  // error quotes the joined URL that was refused.
  Result<std::vector<AzureBlobEscrow>> bad =
      NewAzureVaultContainers("https://acct.blob.core.windows.net", "cid", {"audit", "a/b", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "escrow: container URL \"https://acct.blob.core.windows.net/a/b\" isn't "
            "https://<account>.blob.core.windows.net/<container>");
}

// The real service's semantics, on the emulator.
class AzuriteTest : public ::testing::Test {
 protected:
  // Releases the emulator after the suite's last test instead of leaving it to static destruction
  // at process exit.
  static void TearDownTestSuite() { az_.reset(); }
  void SetUp() override {
    // The first test to run starts the emulator. A reason left in why_ keeps later tests from
    // trying to start it again.
    if (!az_ && why_.empty()) az_ = testing::Azurite::Start(&why_);
    if (!az_) {
      // Under CI an absent emulator is a failure, so these tests can't drop out unnoticed;
      // elsewhere they are skipped. Both macros return from SetUp, so the lines below run only
      // with an emulator.
      if (std::getenv("CI")) FAIL() << "azurite is needed under CI: " << why_;
      GTEST_SKIP() << why_;
    }
    // The counter outlives the fixture objects, so the containers are escrow1, escrow2 and so on,
    // and no test sees another's blobs.
    static int n = 0;
    Result<std::string> url = az_->CreateContainer("escrow" + std::to_string(++n));
    ASSERT_TRUE(url) << url.error().text();
    store_ = AzureBlobEscrow(*url, az_->sas());
  }
  // Static because GoogleTest builds a new fixture object for every test, while the emulator has
  // to last for the suite.
  static inline std::unique_ptr<testing::Azurite> az_;
  static inline std::string why_;
  AzureBlobEscrow store_;
};

// The names are written out of order to show that List sorts by byte value: "A.json" comes first
// because capitals precede small letters. Reading A.json after the refused second Put shows that
// its first content is still there.
TEST_F(AzuriteTest, CreateOnlyPutGetAndList) {
  for (const char* n : {"sk_ca_b.escrow.json", "A.json", "sk_ca_a.escrow.json"})
    ASSERT_TRUE(store_.Put(kCtx, n, AsBytes(std::string("content of ") + n)));
  Status again = store_.Put(kCtx, "A.json", AsBytes("other"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrEscrowExists)) << again.error().text();
  Result<Bytes> got = store_.Get(kCtx, "A.json");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(AsText(*got), "content of A.json");
  Result<std::vector<std::string>> names = store_.List(kCtx);
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names,
            (std::vector<std::string>{"A.json", "sk_ca_a.escrow.json", "sk_ca_b.escrow.json"}));
  EXPECT_EQ(store_.Get(kCtx, "missing.json").error().text(),
            "escrow: azure: HTTP 404 (BlobNotFound)");

  AzureBlobEscrow unsigned_store(store_.ContainerURL, "");
  EXPECT_EQ(unsigned_store.Get(kCtx, "A.json").error().text(),
            "escrow: azure: HTTP 403 (AuthorizationFailure)");
}

// Six writers race for one name: one succeeds and the other five are refused. A check for
// existence followed by a plain write would let several through.
TEST_F(AzuriteTest, ConcurrentWritersGetOneSuccess) {
  EXPECT_EQ(testing::RacePuts(store_, 6), std::make_pair(1, 5));
}

TEST_F(AzuriteTest, EscrowCheckProvesCreateOnly) {
  // This is 2026-12-13T23:14:37Z, which must show up as Unix seconds in the object name and as RFC
  // 3339 text in the body.
  const Time now = FromUnixSeconds(1797203677);
  EscrowCheckOutcome out = EscrowCheck(kCtx, &store_, "signer.example", now);
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(*out.check, (EscrowCheckResult{.object = "probe-signer-example-1797203677.json",
                                           .created = true,
                                           .overwrite_refused = true}));
  Result<Bytes> probe = store_.Get(kCtx, out.check->object);
  ASSERT_TRUE(probe) << probe.error().text();
  // The body is still that of the first write, not {"probe":"overwrite"}. The host has its dot
  // replaced here just as in the object name.
  EXPECT_EQ(AsText(*probe),
            R"({"probe":true,"host":"signer-example","ts":"2026-12-13T23:14:37Z"})");
}

}  // namespace
}  // namespace korvel::signer
