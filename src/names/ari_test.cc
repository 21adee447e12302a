// The ARI certificate id against RFC 9773's example, and the chain's leaf.
#include "names/ari.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <mutex>

#include "acme/test_pebble.h"
#include "net/server.h"
#include "net/test_certs.h"

namespace korvel::names {
namespace {

// A leaf whose authority key id and serial are given, as hex.
std::string LeafWith(const char* issuer_key_id, const char* serial_hex, bool with_aki = true) {
  // Issues an ordinary leaf, swaps its key id and serial, then signs it again with the CA key.
  // Signing must come last, since the signature covers both changed fields.
  net::testing::Issued ca, leaf;
  net::testing::Issue(ca, "CA", nullptr, true);
  net::testing::Issue(leaf, "leaf", &ca, false, "DNS:b.example,DNS:a.example");
  // The authority key id as given, or none.
  const int at = X509_get_ext_by_NID(leaf.cert, NID_authority_key_identifier, -1);
  // X509_delete_ext hands the removed extension to the caller, who must free it.
  X509_EXTENSION_free(X509_delete_ext(leaf.cert, at));
  if (with_aki) {
    long len = 0;
    // OPENSSL_hexstr2buf accepts colons between bytes, so ids can be written as "01:02". The octet
    // string takes a copy, so this buffer is freed separately.
    unsigned char* id = OPENSSL_hexstr2buf(issuer_key_id, &len);
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    akid->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(akid->keyid, id, static_cast<int>(len));
    // Encodes akid into a new extension, so the structure still belongs to this function and is
    // freed next.
    X509_add1_ext_i2d(leaf.cert, NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(akid);
    OPENSSL_free(id);
  }
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, serial_hex);
  // Writes into the certificate's own serial, which X509_get_serialNumber exposes by pointer, so
  // nothing has to be set back.
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(leaf.cert));
  BN_free(bn);
  X509_sign(leaf.cert, ca.key, EVP_sha256());
  // The leaf goes first and the CA after it, which makes the result a chain from which leafOf must
  // take the first certificate.
  return net::testing::Pem([](BIO* b, X509* c) { PEM_write_bio_X509(b, c); }, leaf.cert) +
         ca.cert_pem;
}

TEST(ARI, CertIDAndLeaf) {
  // RFC 9773's example: key id 69:88:5B:..., serial 0x87654321 (its DER gains a zero byte).
  const std::string chain =
      LeafWith("69:88:5B:6B:87:46:40:41:E1:B3:7B:84:7B:A0:AE:2C:DE:01:C8:D4", "87654321");
  auto leaf = leafOf(chain);
  ASSERT_TRUE(leaf) << leaf.error().text();
  EXPECT_EQ(leaf->dns_names, (std::vector<std::string>{"b.example", "a.example"}));
  EXPECT_FALSE(leaf->spki.empty());
  // The part after the dot is the five bytes 00 87 65 43 21, seven characters without padding.
  EXPECT_EQ(ARICertID(*leaf).value(), "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
  // A serial without its top bit set gets no zero byte.
  auto small = leafOf(LeafWith("01:02", "7f01"));
  ASSERT_TRUE(small);
  // Key id 01 02 encodes to AQI and serial 7F 01 to fwE. The server in the next test expects this
  // same id in its path.
  EXPECT_EQ(ARICertID(*small).value(), "AQI.fwE");

  auto no_aki = leafOf(LeafWith("01:02", "05", false));
  ASSERT_TRUE(no_aki);
  EXPECT_EQ(ARICertID(*no_aki).error().text(), "acme: the cert has no AKI");
  EXPECT_EQ(leafOf("").error().text(), "acme: empty chain");
  // Text without a PEM marker gives the same error as no text at all.
  EXPECT_EQ(leafOf("no pem here").error().text(), "acme: empty chain");
}

// An authority's directory and ARI endpoint in the test.
TEST(ARI, RenewalWindowAndDue) {
  auto leaf = leafOf(LeafWith("01:02", "7f01"));
  ASSERT_TRUE(leaf);
  std::string directory_body, window_body;
  int directory_status = 200;
  std::vector<std::string> paths;
  std::mutex mu;
  // The handler reads the bodies and the status by reference, so the test changes the replies by
  // assigning to them between calls. A window request with any id but the expected one gets 404
  // and fails the fetch.
  net::HttpServer srv(net::ServerOptions{}, [&](const net::Request& r) {
    std::lock_guard lock(mu);
    paths.push_back(r.path);
    if (r.path == "/dir")
      return net::MakeResponse(directory_status, "application/json", directory_body);
    return net::MakeResponse(r.path == "/ari/AQI.fwE" ? 200 : 404, "application/json", window_body);
  });
  // Port 0 lets the system choose a free port, which ListenTcp returns for the URL.
  const std::string base = fmt::format("http://127.0.0.1:{}", srv.ListenTcp("127.0.0.1:0").value());
  const Context ctx = Context::Background();
  // The two trailing slashes exercise the trimming: the request must still arrive as /ari/AQI.fwE.
  directory_body = fmt::format(R"({{"newNonce":"x","renewalInfo":"{}/ari//"}})", base);
  window_body =
      R"({"suggestedWindow":{"start":"2027-03-01T00:00:00Z","end":"2027-03-03T00:00:00Z"}})";
  auto w = RenewalWindow(ctx, nullptr, base + "/dir", *leaf);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(FormatRFC3339(w->Start), "2027-03-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(w->End), "2027-03-03T00:00:00Z");
  // Shows the order and number of requests: the directory once, then the window once.
  EXPECT_EQ(paths, (std::vector<std::string>{"/dir", "/ari/AQI.fwE"}));

  directory_body = R"({"newNonce":"x"})";
  EXPECT_EQ(RenewalWindow(ctx, nullptr, base + "/dir", *leaf).error().text(),
            "acme: the server offers no renewalInfo (ARI)");
  // The body still lacks renewalInfo, so getting the HTTP error instead shows that the status is
  // checked before the body is parsed.
  directory_status = 503;
  EXPECT_EQ(RenewalWindow(ctx, nullptr, base + "/dir", *leaf).error().text(),
            fmt::format("acme: GET {}/dir: HTTP 503", base));
  srv.Close();

  // The decision, against a leaf ending at a known time.
  crypto::CertInfo c = *leaf;
  // Day 1000 after the epoch. The cases count back from this end, so the outcome doesn't depend on
  // the day the test runs.
  c.not_after = FromUnixMilli(0) + std::chrono::hours(24 * 1000);
  const Time end = c.not_after;
  const Result<crypto::CertInfo> ok = c;
  const Result<crypto::CertInfo> broken = Fail("no certificate");
  auto window = [](Time s, Time e) { return Result<Window>(Window{.Start = s, .End = e}); };
  const Result<Window> none = Fail("acme: the server offers no renewalInfo (ARI)");
  using std::chrono::hours;
  // leaf points at ok or broken above, which must outlive the table.
  struct Case {
    std::string name;
    Time now;
    const Result<crypto::CertInfo>* leaf;
    Result<Window> w;
    bool due;
  };
  // With 10 days left, the window not yet started keeps the answer false although the 30-day rule
  // alone would say due, so a usable window wins both ways. In the last row the inverted window
  // began a day before now, and trusting its start would give true; the fallback, with 40 days
  // left, gives false.
  const std::vector<Case> cases = {
      {"a leaf that doesn't parse", end - hours(24 * 60), &broken, none, true},
      {"no window, 31 days left", end - hours(24 * 31), &ok, none, false},
      {"no window, 29 days left", end - hours(24 * 29), &ok, none, true},
      {"a window not started, 10 days left", end - hours(24 * 10), &ok,
       window(end - hours(24 * 5), end - hours(24 * 4)), false},
      {"a window started, 60 days left", end - hours(24 * 60), &ok,
       window(end - hours(24 * 61), end - hours(24 * 59)), true},
      {"a window starting after the end", end - hours(24 * 10), &ok,
       window(end + hours(1), end + hours(48)), true},
      {"an inverted window", end - hours(24 * 10), &ok, window(end - hours(24), end - hours(48)),
       true},
      {"an inverted window, 40 days left", end - hours(24 * 40), &ok,
       window(end - hours(24 * 41), end - hours(24 * 50)), false},
  };
  for (const Case& k : cases) EXPECT_EQ(renewalDue(k.now, *k.leaf, k.w), k.due) << k.name;
}

// pebble's directory offers no renewalInfo: the window fails and the
// decision falls back to 30 days before the end.
TEST(ARI, PebbleWithoutRenewalInfo) {
  acme::testing::Pebble pebble;
  pebble.Start("127.0.0.1:1");
  // A skip or fatal failure inside Start returns only from Start, so the test has to look for it
  // and stop here itself.
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  auto leaf = leafOf(LeafWith("01:02", "7f01"));
  ASSERT_TRUE(leaf);
  auto w = RenewalWindow(Context::Background(), pebble.http.get(), pebble.directory, *leaf);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "acme: the server offers no renewalInfo (ARI)");
  const Result<crypto::CertInfo> ok = *leaf;
  // Passes the failed window from the real fetch on to the decision. 31 and 29 days lie on either
  // side of the 30-day mark, and both count from the leaf's own end, whatever validity it was
  // issued with.
  EXPECT_FALSE(renewalDue(leaf->not_after - std::chrono::hours(24 * 31), ok, w));
  EXPECT_TRUE(renewalDue(leaf->not_after - std::chrono::hours(24 * 29), ok, w));
}

}  // namespace
}  // namespace korvel::names
