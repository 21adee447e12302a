// The expiry checks: items and their words, the endpoints to watch, the
// allocator delegation's end from real sealed delegations, and the CT search
// against an in-test search service.
#include "expiry/expiry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "net/server.h"
#include "net/test_certs.h"
#include "protocol/testing/signers.h"
#include "registry/delegation.h"
#include "registry/errors.h"

namespace korvel::expiry {
namespace {

using namespace std::chrono_literals;
// The instant is 2027-01-15T08:00:00Z, so the dates expected in DueAndMessage are this time plus
// each case's left.
const Time kNow = FromUnixMilli(1'800'000'000'000);

TEST(Expiry, DueAndMessage) {
  Item it{.Name = "tls api.example", .Owner = "the TLS issuer"};
  struct Case {
    Time::duration left;
    bool due;
    std::string words;
  };
  // Days left are rounded down: 20 days and 23 hours print as 20. Due wants strictly less than 21
  // days, so the 21-day row isn't due. With 0h left the item is already EXPIRED, because the end
  // instant itself no longer counts as valid.
  const std::vector<Case> cases = {
      {20 * 24h + 23h, true, "expires 2027-02-05T07:00:00Z (20 days left)"},
      {21 * 24h, false, "expires 2027-02-05T08:00:00Z (21 days left)"},
      {10 * 24h + 23h, true, "expires 2027-01-26T07:00:00Z (10 days left)"},
      {20h, true, "expires 2027-01-16T04:00:00Z (0 days left)"},
      {0h, true, "EXPIRED 2027-01-15T08:00:00Z"},
      {-5h, true, "EXPIRED 2027-01-15T03:00:00Z"},
  };
  for (const Case& c : cases) {
    it.NotAfter = kNow + c.left + 123ms;  // the fraction isn't printed
    // Ended cases drop the 123 ms. With it, the 0h case would still end after kNow and be worded
    // "expires" with 0 days left.
    if (c.left <= 0h) it.NotAfter = kNow + c.left;
    EXPECT_EQ(it.Due(kNow), c.due) << c.words;
    EXPECT_EQ(it.Message(kNow), "tls api.example " + c.words + "; renewed by the TLS issuer");
  }
  // One hour left would be due on its own, so the false below comes from Err alone.
  it.NotAfter = kNow + 1h;
  it.Err = NewError("unreachable");
  EXPECT_FALSE(it.Due(kNow));
}

TEST(Expiry, TLSHosts) {
  // Hosts are lowercased and a missing port becomes 443 before duplicates are dropped, so the two
  // spellings of b.example give one endpoint. Localhost is matched in any case and also as a
  // parent domain, and text that isn't a usable URL is passed over without an error.
  EXPECT_EQ(TLSHosts({"https://B.example/x", "https://b.example:443", "http://c.example",
                      "https://10.0.0.1", "https://[::1]:8443", "https://LocalHost",
                      "https://x.localhost", "https://a.example:8443/", "not a url", "https://"}),
            (std::vector<std::string>{"a.example:8443", "b.example:443"}));
  EXPECT_TRUE(TLSHosts({}).empty());
}

TEST(Expiry, SerialsAndUnknownCerts) {
  // A serial made up of zeros, separators or nothing comes out as "0", so it still has a value to
  // compare by.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"00:AB:cd 01", "abcd01"}, {"0000", "0"}, {"", "0"}, {"0", "0"}, {":", "0"}})
    EXPECT_EQ(NormSerial(in), want) << in;
  const Time since = kNow;
  std::vector<CTEntry> entries = {
      {.ID = 1, .Serial = "0a", .LoggedAt = since + 2h},
      {.ID = 2, .Serial = "00:0A", .LoggedAt = since + 1h},  // the same serial: skipped
      {.ID = 3, .Serial = "bb", .LoggedAt = since - 1h},     // before since
      {.ID = 4, .Serial = "cc", .LoggedAt = since - 1h, .FromNotBefore = true},  // a day more
      {.ID = 5, .Serial = "dd", .LoggedAt = since + 3h},                         // known
      {.ID = 6, .Serial = "ee", .LoggedAt = since},
  };
  // ID 1 and ID 2 both normalise to "a". The one kept is the first in the input, not the first
  // logged, so 1 stays although 2 is an hour older. The result is then ordered by time: 4 (an hour
  // before since, within its extra day), 6 (exactly at since, which counts), 1 (two hours after).
  std::vector<int64_t> ids;
  for (const CTEntry& e : UnknownCerts(entries, {"dd"}, since)) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 6, 1}));
}

TEST(Expiry, DelegationItem) {
  auto root = protocol::testing::SeededEd25519(9);
  auto alloc = protocol::testing::SeededEd25519(10);
  const protocol::PublicKey a = alloc->Public();
  // Seals a delegation of the alloc key, signed by whichever signer is given. A test can thus make
  // one that the root vouches for and one that it doesn't, with the same contents otherwise.
  auto seal = [&](const protocol::Signer& by, int64_t seq, std::string_view not_after) {
    auto env = registry::SealDelegation(by, seq, a.Kid(), B64UrlEncode(a.Raw), 0, not_after);
    EXPECT_TRUE(env) << env.error().text();
    return *env;
  };
  const protocol::PublicKey r = root->Public();
  auto [none, configured] = Delegation(r.Alg, r.Raw, {}, {});
  EXPECT_FALSE(configured);
  // The item has its name even when nothing is configured; the flag alone tells the two situations
  // apart.
  EXPECT_EQ(none.Name, "allocator delegation");

  // Sequence 1 and 3 both under the root (no rollover: the root is in force for both).
  const std::string d1 = seal(*root, 0, "2030-01-01T00:00:00Z");
  const std::string d3 = seal(*root, 0, "2031-06-01T00:00:00Z");
  // Both delegations are sealed with seq 0, so the sequence doesn't decide between them. The end
  // expected is that of d3, the later one, which is also first in the list.
  auto [item, ok] = Delegation(r.Alg, r.Raw, {}, {d3, d1});
  EXPECT_TRUE(ok);
  ASSERT_FALSE(item.Err) << item.Err->text();
  EXPECT_EQ(item.Name, "allocator delegation seq 0");
  EXPECT_EQ(FormatRFC3339(item.NotAfter), "2031-06-01T00:00:00Z");
  EXPECT_EQ(item.Owner, "the root key ceremony (RUNBOOK-ceremony §3.5)");

  // One signed by another key: its error, with the end of the best before it.
  auto [bad, bad_ok] = Delegation(r.Alg, r.Raw, {}, {d1, seal(*alloc, 0, "2032-01-01T00:00:00Z")});
  // The flag stays true on a failure, so a delegation that doesn't verify isn't mistaken for none
  // configured. The name then goes without a sequence.
  EXPECT_TRUE(bad_ok);
  ASSERT_TRUE(bad.Err);
  EXPECT_TRUE(Is(*bad.Err, registry::kErrDelegation)) << bad.Err->text();
  EXPECT_EQ(bad.Name, "allocator delegation");
  EXPECT_EQ(FormatRFC3339(bad.NotAfter), "2030-01-01T00:00:00Z");
}

// An in-test search service: answers the body set for the query it gets.
struct Service {
  // Port 0 lets the system pick a free port, so tests can run side by side. The handler uses mu,
  // targets and answer, which are declared before srv and so are built before it and destroyed
  // after it.
  Service() { port = srv.ListenTcp("127.0.0.1:0").value(); }
  ~Service() { srv.Close(); }
  std::mutex mu;
  std::vector<std::string> targets;
  std::function<net::Response(const std::string& target)> answer;
  net::HttpServer srv{net::ServerOptions{}, [this](const net::Request& r) {
                        // The lock covers both the record and the call of answer. The test reads
                        // targets and replaces answer without it, so do that only between client
                        // calls, when no request is under way.
                        std::lock_guard lock(mu);
                        targets.push_back(r.target);
                        return answer(r.target);
                      }};
  uint16_t port = 0;
  CTSearch Search() { return CTSearch{.Base = "http://127.0.0.1:" + std::to_string(port)}; }
};

TEST(Expiry, CTSearch) {
  Service svc;
  // The first row has blanks and empty lines among its names and a time without a zone. The second
  // has no entry time, a not-before with an offset and a not-after that can't be read.
  const std::string rows = R"([
    {"id": 7, "issuer_name": "C=US, O=CA", "name_value": " a.z.example \n\n*.a.z.example\n",
     "serial_number": "00:0A:bc", "entry_timestamp": "2027-01-02T03:04:05.678",
     "not_before": "2027-01-02T00:00:00", "not_after": "2027-04-02T00:00:00Z", "extra": 1},
    {"id": 8, "issuer_name": "C=US, O=CA", "name_value": "b.z.example", "serial_number": "0b",
     "entry_timestamp": "", "not_before": "2027-01-03T01:00:00+01:00", "not_after": "soon"}])";
  svc.answer = [&](const std::string&) { return net::MakeResponse(200, "application/json", rows); };
  auto got = svc.Search().Entries(Context::Background(), "z.example", false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(svc.targets,
            (std::vector<std::string>{"/?exclude=expired&output=json&q=z.example",
                                      "/?exclude=expired&output=json&q=%25.z.example"}));
  // Two searches answered with the same two rows give four entries: Entries doesn't merge repeats,
  // which is left to UnknownCerts and its check by serial.
  ASSERT_EQ(got->size(), 4u);
  const CTEntry& e = (*got)[0];
  EXPECT_EQ(e.ID, 7);
  EXPECT_EQ(e.Names, (std::vector<std::string>{"a.z.example", "*.a.z.example"}));
  EXPECT_EQ(e.Serial, "abc");
  EXPECT_EQ(FormatRFC3339Nano(e.LoggedAt), "2027-01-02T03:04:05.678Z");
  EXPECT_FALSE(e.FromNotBefore);
  EXPECT_EQ(FormatRFC3339(e.NotAfter), "2027-04-02T00:00:00Z");
  const CTEntry& f = (*got)[1];
  // With entry_timestamp empty, LoggedAt is taken from not_before: 01:00 at +01:00 is midnight
  // UTC. The unreadable not_after leaves a zero time and doesn't fail the search.
  EXPECT_TRUE(f.FromNotBefore);
  EXPECT_EQ(FormatRFC3339(f.LoggedAt), "2027-01-03T00:00:00Z");
  EXPECT_EQ(f.NotAfter, Time{});

  // Cleared so that only the next request is compared. Including expired certificates means
  // leaving out the exclude parameter.
  svc.targets.clear();
  ASSERT_TRUE(svc.Search().query(Context::Background(), "z.example", true));
  EXPECT_EQ(svc.targets, (std::vector<std::string>{"/?output=json&q=z.example"}));

  // Failures: the whole call, no partial result.
  struct Case {
    std::string name;
    net::Response resp;
    int64_t max;
    std::string error;
  };
  // The body "[]" with three blanks is 5 bytes, so a Max of 4 refuses it although the JSON alone
  // would fit. A malformed entry_timestamp is an error of its own; only an empty one falls back to
  // not_before, and if that can't be read either, the call fails.
  const std::vector<Case> cases = {
      {"status", net::MakeResponse(503, "text/plain", "busy"), 0,
       "ct: crt.sh \"z.example\": HTTP 503"},
      {"over max", net::MakeResponse(200, "application/json", "[]   "), 4,
       "ct: crt.sh \"z.example\": over 4 bytes"},
      {"not rows", net::MakeResponse(200, "application/json", "{}"), 0,
       "ct: crt.sh \"z.example\": the answer isn't a list of rows"},
      {"no time",
       net::MakeResponse(200, "application/json",
                         R"([{"id": 9, "entry_timestamp": "", "not_before": "x"}])"),
       0, "ct: entry 9: no entry_timestamp, and not_before: bad time \"x\""},
      {"bad entry time",
       net::MakeResponse(200, "application/json",
                         R"([{"id": 10, "entry_timestamp": "2027-13-01"}])"),
       0, "ct: entry 10: entry_timestamp: bad time \"2027-13-01\""},
  };
  for (const Case& c : cases) {
    svc.answer = [&](const std::string&) { return c.resp; };
    CTSearch s = svc.Search();
    s.Max = c.max;
    auto r = s.Entries(Context::Background(), "z.example", false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  // The second query failing discards the first's entries.
  svc.answer = [&](const std::string& target) {
    // Only the search for names under the domain has an encoded percent sign in its target, so the
    // first search succeeds and the second fails.
    return target.find("%25") != std::string::npos
               ? net::MakeResponse(500, "text/plain", "")
               : net::MakeResponse(200, "application/json", rows);
  };
  auto half = svc.Search().Entries(Context::Background(), "z.example", false);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().text(), "ct: crt.sh \"%.z.example\": HTTP 500");
  // An answer exactly at Max is read.
  svc.answer = [&](const std::string&) { return net::MakeResponse(200, "application/json", "[]"); };
  CTSearch exact = svc.Search();
  // The limit is inclusive: "[]" is 2 bytes. An empty list is a success with no entries.
  exact.Max = 2;
  EXPECT_TRUE(exact.query(Context::Background(), "z.example", false));
}

// Loopback TLS servers: a trusted certificate, the same expired, a
// self-signed one, and an endpoint without a port.
TEST(Expiry, TLSDialerNotAfter) {
  net::testing::Issued ca, live, expired, self;
  net::testing::Issue(ca, "Test CA", nullptr, true);
  net::testing::Issue(live, "localhost", &ca, false, "DNS:localhost");
  net::testing::Issue(expired, "localhost", &ca, false, "DNS:localhost");
  // Ended a minute ago: re-signed by the CA with the new end.
  X509_gmtime_adj(X509_getm_notAfter(expired.cert), -60);
  ASSERT_GT(X509_sign(expired.cert, ca.key, EVP_sha256()), 0);
  // The server is given the PEM text, not the X509 object, so the text has to be written again
  // after the change.
  expired.cert_pem =
      net::testing::Pem([](BIO* b, X509* c) { PEM_write_bio_X509(b, c); }, expired.cert);
  net::testing::Issue(self, "localhost", nullptr, false, "DNS:localhost");

  auto serve = [](const net::testing::Issued& leaf, std::unique_ptr<net::HttpServer>& srv) {
    srv = std::make_unique<net::HttpServer>(net::ServerOptions{}, [](const net::Request&) {
      return net::MakeResponse(200, "text/plain", "");
    });
    auto port = srv->ListenTls("127.0.0.1:0", {.cert_pem = leaf.cert_pem, .key_pem = leaf.key_pem});
    EXPECT_TRUE(port) << port.error().text();
    return fmt::format("localhost:{}", port ? *port : 0);
  };
  std::unique_ptr<net::HttpServer> a, b, c;
  const std::string live_ep = serve(live, a), expired_ep = serve(expired, b),
                    self_ep = serve(self, c);
  // The test CA is the only trust anchor, so the self-signed certificate has nothing to chain to.
  TLSDialer d{.Roots = ca.cert_pem};
  const Context ctx = Context::Background();

  auto got = d.NotAfter(ctx, live_ep);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_GT(*got, Now() + 23h);
  // Expired but trusted: its date, no error; the item words it EXPIRED.
  auto old = d.NotAfter(ctx, expired_ep);
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_LT(*old, Now());
  Item it{.Name = "tls localhost", .Owner = "o", .NotAfter = *old};
  EXPECT_TRUE(it.Message(Now()).starts_with("tls localhost EXPIRED ")) << it.Message(Now());
  auto bad = d.NotAfter(ctx, self_ep);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("the served cert doesn't verify: "))
      << bad.error().text();
  // Another name than the certificate's.
  auto other = d.NotAfter(ctx, "127.0.0.1:" + live_ep.substr(live_ep.find(':') + 1));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().text().starts_with("the served cert doesn't verify: "))
      << other.error().text();
  auto no_port = d.NotAfter(ctx, "localhost");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().text(), "address localhost: missing port in address");
  // A braced list copies its elements and a unique_ptr can't be copied, so the loop runs over
  // pointers to them.
  for (auto* s : {&a, &b, &c}) (*s)->Close();
}

}  // namespace
}  // namespace korvel::expiry
