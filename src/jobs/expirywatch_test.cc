// The expiry and CT watch jobs on a real database: loopback TLS endpoints
// serving certificates that end in 20 and 22 days beside a closed port, and
// an in-test CT search service behind the real search client.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jobs/ct_state.h"
#include "jobs/expiry_sources.h"
#include "jobs/runner.h"
#include "jobs/test_jobs_fixture.h"
#include "net/server.h"
#include "net/test_certs.h"
#include "store/db/jobs.h"

namespace korvel::jobs {
namespace expirywatch_test {

using std::chrono::days;
using std::chrono::hours;

// A certificate of the CA for localhost, valid from `from` to `until`
// seconds around now.
void Leaf(net::testing::Issued& out, const net::testing::Issued& ca, long from, long until) {
  // Issue signs with its own dates. Changing the validity afterwards breaks that signature, so the
  // certificate is signed again with the CA key and its PEM is written anew; otherwise cert_pem
  // would still hold the old dates.
  net::testing::Issue(out, "localhost", &ca, false, "DNS:localhost");
  X509_gmtime_adj(X509_getm_notBefore(out.cert), from);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), until);
  ASSERT_GT(X509_sign(out.cert, ca.key, EVP_sha256()), 0);
  out.cert_pem = net::testing::Pem([](BIO* b, X509* c) { PEM_write_bio_X509(b, c); }, out.cert);
}

// Gives the serial in decimal. The search rows carry hex, so tests convert it before they put it
// in a row.
std::string CertSerial(const net::testing::Issued& c) {
  return std::to_string(ASN1_INTEGER_get(X509_get_serialNumber(c.cert)));
}

// The search service: the rows it answers for every query, or a status.
struct Search {
  // Runs after all members are initialised, so the port isn't overwritten by its own default of 0.
  // Port 0 in the address lets the system pick a free one.
  Search() { port = srv.ListenTcp("127.0.0.1:0").value(); }
  ~Search() { srv.Close(); }
  // Guards rows, status and targets, which the request handler and the test body both use.
  std::mutex mu;
  std::string rows = "[]";
  int status = 200;
  std::vector<std::string> targets;
  // Declared after the members its handler touches, so they exist before it and outlive it.
  net::HttpServer srv{net::ServerOptions{}, [this](const net::Request& r) {
                        std::lock_guard l(mu);
                        targets.push_back(r.target);
                        return net::MakeResponse(status, "application/json", rows);
                      }};
  uint16_t port = 0;
  std::shared_ptr<CTSource> Source() {
    return std::make_shared<SearchedCT>(
        expiry::CTSearch{.Base = "http://127.0.0.1:" + std::to_string(port)});
  }
  void Answer(std::string r, int s = 200) {
    std::lock_guard l(mu);
    rows = std::move(r);
    status = s;
  }
  // Judges only the latest request, and is false when none was made. The watch asks for expired
  // certificates by leaving the exclusion out of the query.
  bool AskedExpired() {
    std::lock_guard l(mu);
    return !targets.empty() && targets.back().find("exclude=expired") == std::string::npos;
  }
};

// One search row logged at a time, for names (newline-separated).
std::string CTRowJson(int64_t id, std::string_view names, std::string_view serial, Time logged) {
  std::string at = FormatRFC3339(logged);
  at.pop_back();  // the service writes UTC without a zone
  // Names and serial are inserted without escaping, so callers must pass text that is already
  // valid inside a JSON string. The start date equals the log time, and the far end date keeps the
  // row unexpired.
  return fmt::format(
      R"({{"id":{},"issuer_name":"C=US, O=Other CA","name_value":"{}","serial_number":"{}",)"
      R"("entry_timestamp":"{}","not_before":"{}","not_after":"2099-01-01T00:00:00"}})",
      id, names, serial, at, at);
}

// A trust file the test sets; none: not watched.
class SetTrust final : public TrustFile {
 public:
  // Covers three cases: empty means not watched, a verified end is judged by its date, and an
  // unverified one makes the job fail.
  std::optional<TrustEnd> end;
  std::optional<TrustEnd> End() const override { return end; }
};

// The dialled endpoints, but one the test retires answers an end a year
// away, as an endpoint that is no longer due.
class RetiringTLS final : public TLSReader {
 public:
  RetiringTLS(std::shared_ptr<const TLSReader> dialed, std::function<Time()> now)
      : dialed_(std::move(dialed)), now_(std::move(now)) {}
  Result<Time> NotAfter(const Context& ctx, std::string_view endpoint) const override {
    {
      // The lock covers just the lookup and is released before the dial, so a slow endpoint
      // doesn't hold up Retire.
      std::lock_guard l(mu_);
      if (retired_.contains(std::string(endpoint))) return now_() + days(365);
    }
    return dialed_->NotAfter(ctx, endpoint);
  }
  void Retire(std::string endpoint) {
    std::lock_guard l(mu_);
    retired_.insert(std::move(endpoint));
  }

 private:
  std::shared_ptr<const TLSReader> dialed_;
  // A function rather than a fixed time, so the year is counted from the test clock even after it
  // was advanced.
  std::function<Time()> now_;
  // Mutable because NotAfter is const and still has to lock it.
  mutable std::mutex mu_;
  std::set<std::string> retired_;
};

class ExpiryWatchTest : public testing::WallClockFixture {
 protected:
  // A runner of its own over the watch.
  std::unique_ptr<Runner> Watching(const ExpiryWatch& w) {
    // Tests build a new runner to change the watch or to start with fresh alarm and paging state.
    Deps d = TestDeps();
    d.Expiry = w;
    return MakeRunner(std::move(d));
  }
  void SetUp() override {
    testing::WallClockFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before any SQL runs.
    if (IsSkipped() || HasFatalFailure()) return;
    // Leftover run rows would change the window the CT watch computes, and leftover bundles would
    // add known serials and live certificates.
    Sql("DELETE FROM job_runs WHERE name IN ('expiry-watch', 'ct-watch')");
    Sql("DELETE FROM tls_bundles");
  }
  std::vector<testing::Raise> Cleared(std::string_view kind) {
    std::vector<testing::Raise> out;
    for (const testing::Raise& r : rec->Clears())
      if (r.kind == kind) out.push_back(r);
    return out;
  }
  void Bundle(std::string_view org, const net::testing::Issued& c) {
    // ctWatch takes the serial and validity from the PEM, so the dates given to Leaf decide
    // whether this certificate counts as live. The serial also serves as fp and as part of the
    // device name.
    Sql(fmt::format(
        "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, zone, device_id, label, "
        "spki_sha256) VALUES ('{}', '{}', '{}', now() + interval '30 days', 'z', '{}', 'l', '{}')",
        org, CertSerial(c), c.cert_pem, SeedDevice(ParsedOrg(org), "tls-" + CertSerial(c)),
        std::string(64, 'a')));
  }
  // The CT watch's run row: first tried `created` ago, last good `ok` ago.
  void CTRow(Duration created, std::optional<Duration> ok) {
    // The old row is replaced, not updated. Without `ok`, last_ok is NULL and ctLastRead falls
    // back to created_at with real false.
    Sql("DELETE FROM job_runs WHERE name = 'ct-watch'");
    Sql(fmt::format(
        "INSERT INTO job_runs (name, created_at, last_start, last_ok, runs) VALUES ('ct-watch', "
        "'{0}', '{0}', {1}, 1)",
        FormatRFC3339Nano(Clock() - std::chrono::duration_cast<std::chrono::microseconds>(created)),
        ok ? "'" +
                 FormatRFC3339Nano(Clock() -
                                   std::chrono::duration_cast<std::chrono::microseconds>(*ok)) +
                 "'"
           : "NULL"));
  }
};

TEST_F(ExpiryWatchTest, DueItemsRaiseAndAnUnreadableEndpointFailsTheRunAlone) {
  net::testing::Issued ca, soon, later;
  net::testing::Issue(ca, "Test CA", nullptr, true);
  // 20 and 22 days lie on either side of the 21-day limit, so exactly one of the two endpoints may
  // raise.
  Leaf(soon, ca, -3600, 20 * 86400);
  Leaf(later, ca, -3600, 22 * 86400);
  // Holds the servers until the end of the test, since the endpoints are dialled again by later
  // runs.
  std::vector<std::unique_ptr<net::HttpServer>> servers;
  auto serve = [&](const net::testing::Issued& leaf) {
    servers.push_back(std::make_unique<net::HttpServer>(
        net::ServerOptions{}, [](const net::Request&) { return net::MakeResponse(200, "", ""); }));
    auto port = servers.back()->ListenTls("127.0.0.1:0",
                                          {.cert_pem = leaf.cert_pem, .key_pem = leaf.key_pem});
    EXPECT_TRUE(port) << port.error().text();
    return fmt::format("localhost:{}", port ? *port : 0);
  };
  const std::string ep20 = serve(soon), ep22 = serve(later);
  // Listening and then closing yields a port number that was just free, so a dial to it should be
  // refused.
  servers.push_back(std::make_unique<net::HttpServer>(
      net::ServerOptions{}, [](const net::Request&) { return net::MakeResponse(200, "", ""); }));
  const std::string closed = fmt::format("localhost:{}", *servers.back()->ListenTcp("127.0.0.1:0"));
  servers.back()->Close();

  // No watch, or one with nothing to read: nothing to do.
  ASSERT_TRUE(runner->RunOnce(ctx, "expiry-watch"));
  runner = Watching(ExpiryWatch{});
  ASSERT_TRUE(runner->RunOnce(ctx, "expiry-watch"));
  EXPECT_TRUE(rec->Alerts().empty());

  auto trust = std::make_shared<SetTrust>();
  trust->end = TrustEnd{.at = Clock() + days(10), .verified = true};
  ExpiryWatch w;
  // The closed endpoint sits between the other two, so the run must carry on past a failure to
  // read the last one.
  w.TLSHosts = {ep20, closed, ep22};
  auto tls = std::make_shared<RetiringTLS>(
      std::make_shared<DialedTLS>(expiry::TLSDialer{.Roots = ca.cert_pem}),
      [this] { return Clock(); });
  w.TLS = tls;
  w.Trust = trust;
  runner = Watching(w);
  Status st = runner->RunOnce(ctx, "expiry-watch");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("tls " + closed + ": ")) << st.error().text();
  // A line break would mean that a second error had been joined in.
  EXPECT_EQ(st.error().text().find('\n'), std::string::npos) << "one failure";
  std::vector<testing::Raise> due = rec->Of("expiry");
  // The endpoint at 22 days stays silent. The order follows the job's item list: TLS hosts first,
  // then the trust file.
  ASSERT_EQ(due.size(), 2u);
  EXPECT_TRUE(due[0].msg.starts_with("tls " + ep20 + " expires ")) << due[0].msg;
  EXPECT_NE(due[0].msg.find("renewed by the TLS front on the control VM"), std::string::npos);
  EXPECT_TRUE(due[1].msg.starts_with("release trust.json expires ")) << due[1].msg;

  // A clean run that no longer finds them due clears them; a failed one never does.
  tls->Retire(ep20);
  tls->Retire(closed);
  // Both troublesome endpoints now answer a date a year away, so the unverified trust file is the
  // only failure left. That alone must keep the earlier alarms open, even though the first
  // endpoint is no longer due.
  trust->end = TrustEnd{};
  st = runner->RunOnce(ctx, "expiry-watch");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "release trust.json: no trust.json verified yet");
  EXPECT_TRUE(Cleared("expiry").empty());
  // With no end the trust file drops out of the watch. The run has no failures, and both alarms
  // raised earlier are cleared.
  trust->end.reset();
  ASSERT_TRUE(runner->RunOnce(ctx, "expiry-watch"));
  EXPECT_EQ(Cleared("expiry").size(), 2u);
  for (auto& s : servers) s->Close();
}

TEST_F(ExpiryWatchTest, CTWindowFollowsTheLastGoodRead) {
  Search svc;
  ExpiryWatch w;
  w.CT = svc.Source();
  w.CTDomain = "ct.example";
  runner = Watching(w);
  OrgID org = SeedOrg();
  const std::string zone = HandleOf(org) + ".ct.example";
  // Logged 50 h ago: inside a 61 h or 14 d window, outside 49 h.
  svc.Answer("[" + CTRowJson(1, "a." + zone, "0a", Clock() - hours(50)) + "]");

  struct Case {
    std::string name;
    Duration created;
    std::optional<Duration> ok;
    bool expired, alarmed;
  };
  // The runs use windows of 49 h (24 + 1 is less), 61 h (60 + 1) and 14 days (72 + 1 is less than
  // the floor). The row logged 50 h ago falls outside the first and inside the other two, and just
  // those two ask for expired certificates.
  const std::vector<Case> cases = {
      {"read a day ago", days(5), hours(24), false, false},
      {"read 60 h ago", days(5), hours(60), true, true},
      {"never read, first tried 3 days ago", days(3), std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    // A runner of its own: the alarm state would hold the same alarm open.
    rec->Reset();
    runner = Watching(w);
    // The creation time of 5 days in the first two cases must not matter, because a last good read
    // takes precedence over it.
    CTRow(c.created, c.ok);
    Status st = runner->RunOnce(ctx, "ct-watch");
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    EXPECT_EQ(svc.AskedExpired(), c.expired) << c.name;
    EXPECT_EQ(rec->Of("ct-unknown-cert").size(), c.alarmed ? 1u : 0u) << c.name;
  }
}

TEST_F(ExpiryWatchTest, CTRaisesOnlyUnknownCertsOfOurZones) {
  Search svc;
  ExpiryWatch w;
  w.CT = svc.Source();
  w.CTDomain = "ct.example";
  runner = Watching(w);
  OrgID org = SeedOrg();
  const std::string zone = HandleOf(org) + ".ct.example";
  net::testing::Issued ca, ours;
  net::testing::Issue(ca, "Test CA", nullptr, true);
  // Three days old, so it counts as live. Row 1 below names its zone, which keeps the run from
  // being treated as a silent source.
  Leaf(ours, ca, -3 * 86400, 30 * 86400);
  Bundle(org, ours);
  // Row 1 writes this serial as upper-case hex behind a "00:" pair, so it is recognised only if
  // NormSerial brings both spellings to the same form.
  const int64_t serial = std::stoll(CertSerial(ours));
  const Time logged = Clock() - hours(2);
  // Row 3 uses the zone in upper case with a trailing dot, which matches only after Bare has
  // normalised it.
  std::string upper = zone;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  svc.Answer(fmt::format(
      "[{},{},{},{},{}]",
      CTRowJson(1, "www." + zone, fmt::format("00:{:02X}", serial), logged),  // ours, known
      CTRowJson(2, "other.ct.example", "bb", logged),                         // under no org zone
      CTRowJson(3, "api." + upper + ".", "cc", logged),                       // unknown
      CTRowJson(4, "*.ct.example", "dd", logged),                             // the wildcard
      CTRowJson(5, "ct.example.evil", "ee", logged)));
  // A read 24 h ago keeps the default 49 h window, well beyond the 2 h age of the rows.
  CTRow(days(5), hours(24));
  ASSERT_TRUE(runner->RunOnce(ctx, "ct-watch"));
  std::vector<testing::Raise> raised = rec->Of("ct-unknown-cert");
  // Rows 3 and 4 remain. Row 5 merely begins with the domain, and matching works from the end of
  // the name.
  ASSERT_EQ(raised.size(), 2u);
  // The alert shows the name as the source sent it, upper case and final dot included; the
  // normalised form serves only for comparing.
  EXPECT_EQ(raised[0].msg,
            fmt::format("a cert control never ordered was logged {} for api.{}. (issuer C=US, "
                        "O=Other CA, serial cc, crt.sh id 3): a mis-issuance or a leaked DNS "
                        "credential",
                        FormatRFC3339(std::chrono::floor<std::chrono::seconds>(logged)), upper));
  EXPECT_NE(raised[1].msg.find("for *.ct.example "), std::string::npos) << raised[1].msg;
}

TEST_F(ExpiryWatchTest, AnUnreadableSourcePagesFromTwoDaysEverySixHours) {
  Search svc;
  ExpiryWatch w;
  w.CT = svc.Source();
  w.CTDomain = "ct.example";
  runner = Watching(w);
  OrgID org = SeedOrg();
  net::testing::Issued ca, live;
  net::testing::Issue(ca, "Test CA", nullptr, true);
  // Older than the 24 h that ctWatch requires, so an empty answer contradicts this certificate.
  Leaf(live, ca, -3 * 86400, 30 * 86400);
  Bundle(org, live);

  // A silent answer while a logged, unexpired cert exists is the source's fault.
  CTRow(days(5), hours(30));
  Status st = runner->RunOnce(ctx, "ct-watch");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "ct source unavailable: no entry for this instance's zones while control holds 1 "
            "logged, unexpired certs");
  EXPECT_TRUE(rec->Of("ct-source-unavailable").empty()) << "under 48 h: no page";
  // Twice the 24 h interval is 48 h, so a start 30 h ago is covered and one 49 h ago is not.
  store::db::JobRun row;
  row.last_error = st.error().text();
  row.last_start = Clock() - hours(30);
  EXPECT_TRUE(ctSourceCovered(Clock(), hours(24), row));
  row.last_start = Clock() - hours(49);
  EXPECT_FALSE(ctSourceCovered(Clock(), hours(24), row));

  // A refused request must take the same path as the silent answer. The last read is now 50 h old,
  // past the 48 h of quiet, so this run pages.
  svc.Answer("oops", 502);
  CTRow(days(5), hours(50));
  st = runner->RunOnce(ctx, "ct-watch");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("ct source unavailable: ct: crt.sh "))
      << st.error().text();
  std::vector<testing::Raise> pages = rec->Of("ct-source-unavailable");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].msg.starts_with("the CT source for ct.example is unreadable (last read "))
      << pages[0].msg;
  EXPECT_NE(pages[0].msg.find(", 50 h ago): ct: crt.sh "), std::string::npos) << pages[0].msg;

  // Five hours after the page is still too early. One more hour makes exactly six, which is enough
  // because the spacing test is a strict less-than.
  Advance(hours(5));
  EXPECT_FALSE(runner->RunOnce(ctx, "ct-watch"));
  EXPECT_EQ(rec->Of("ct-source-unavailable").size(), 1u) << "within 6 h of the page";
  Advance(hours(1));
  EXPECT_FALSE(runner->RunOnce(ctx, "ct-watch"));
  EXPECT_EQ(rec->Of("ct-source-unavailable").size(), 2u);

  // A good run resets the spacing.
  svc.Answer(fmt::format(
      "[{}]", CTRowJson(1, "www." + HandleOf(org) + ".ct.example",
                        fmt::format("{:x}", std::stoll(CertSerial(live))), Clock() - hours(1))));
  ASSERT_TRUE(runner->RunOnce(ctx, "ct-watch"));
  // The mark is read directly under its lock, because a good run leaves no other trace of the
  // reset.
  CTState& s = runner->env().ctState();
  MutexLock l(s.mu);
  EXPECT_EQ(s.paged, Time{});
}

}  // namespace expirywatch_test
}  // namespace korvel::jobs
