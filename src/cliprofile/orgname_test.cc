/*
 * Runs the org name lookups against a loopback HTTP server whose answers each test sets, with
 * envelopes sealed by fixed test keys. Trust and Disc build the documents, Answer files them under
 * a request target, and Name and Fetched call the lookups for controller ctl_1 at the fixed time
 * kNow. Several refusals change one thing in an answer that otherwise yields the name, so that the
 * empty string points at that change.
 */
#include "cliprofile/orgname.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/json.h"
#include "net/server.h"
#include "protocol/discovery.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"

namespace korvel::cliprofile {
namespace {

using protocol::testing::SeededEd25519;
using std::chrono::hours;
using std::chrono::seconds;

const Time kNow = FromUnixSeconds(1'800'000'000);

class CliprofileOrgName : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<net::HttpServer>(
        net::ServerOptions{}, net::Handler([this](const net::Request& r) {
          // Answer writes the map from the test's thread while the server may be reading it from
          // another.
          std::lock_guard l(mu_);
          paths_.push_back(r.path);
          // Looked up by the target as sent, with %20 and %2F still escaped, so a wrongly encoded
          // path gets the 404.
          auto it = answers_.find(r.target);
          if (it == answers_.end()) return net::MakeResponse(404, "text/plain", "no");
          return it->second;
        }));
    Result<uint16_t> port = server_->ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().text();
    api_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  void Answer(const std::string& target, std::string body, int status = 200) {
    std::lock_guard l(mu_);
    answers_[target] = net::MakeResponse(status, "application/json", std::move(body));
  }

  // A trust document of org for controller ctl, named display, sealed by
  // `by` (the anchor unless told otherwise).
  std::string Trust(std::string org, std::string ctl, std::string display,
                    const protocol::Signer* by = nullptr) {
    protocol::TrustDoc d;
    d.pv = 1;
    d.org = std::move(org);
    d.handle = "acme";
    d.display_name = std::move(display);
    d.epoch = 1;
    protocol::PublicKey a = anchor_->Public(), c = ctl_->Public();
    d.anchor = protocol::TrustKeyOf(a.Alg, a.Raw, Time{});
    d.controller = {std::move(ctl),
                    {"https://ctl"},
                    std::nullopt,
                    {protocol::TrustKeyOf(c.Alg, c.Raw, kNow + hours(1))}};
    // Valid from a minute before kNow, which leaves room to test a time that is too early.
    d.not_before = FormatRFC3339(kNow - seconds(60));
    // Only the seal changes with by: d.anchor still names anchor_, so a seal by stranger_ gives a
    // document its own anchor didn't sign.
    return protocol::Seal(by ? *by : *anchor_, "trust", json::Marshal(d), false)->Marshal();
  }
  std::string Disc(std::vector<std::string> trust, std::string ctl) {
    protocol::Discovery d;
    d.pv = {1};
    protocol::PublicKey c = ctl_->Public();
    d.controller = {std::move(ctl), {protocol::TrustKeyOf(c.Alg, c.Raw, Time{})}};
    d.server_ts = UnixMilli(kNow);
    // Each sealed document goes in as the JSON text that Trust returned, without being built again
    // from fields.
    for (std::string& t : trust) d.trust.push_back(json::RawJson{std::move(t)});
    return protocol::Seal(*ctl_, "disc", json::Marshal(d), false)->Marshal();
  }
  std::string Name(std::string_view api = "") {
    return OrgName(Context::Background(), nullptr, api.empty() ? api_ : api, "ctl_1", "org_a",
                   kNow);
  }
  std::string Fetched(std::string_view org = "org_a") {
    // The two trailing slashes have to be trimmed, or the target would start with three and match
    // no answer.
    return FetchOrgName(Context::Background(), nullptr, api_ + "//", "ctl_1", org, kNow);
  }

  std::shared_ptr<protocol::Ed25519Signer> anchor_ = SeededEd25519(21), ctl_ = SeededEd25519(22),
                                           stranger_ = SeededEd25519(23);
  std::unique_ptr<net::HttpServer> server_;
  std::string api_;
  std::mutex mu_;
  std::map<std::string, net::Response> answers_;
  std::vector<std::string> paths_;
};

TEST_F(CliprofileOrgName, FromDiscovery) {
  // The other org's document comes first, so the lookup must pass over it to reach the one for
  // org_a.
  Answer(
      "/.well-known/korvel",
      Disc({Trust("org_other", "ctl_1", "Other"), Trust("org_a", "ctl_1", "Acme Works")}, "ctl_1"));
  EXPECT_EQ(Name(api_ + "///"), "Acme Works");

  // The document verifies, but for another controller than the one asked for.
  Answer("/.well-known/korvel", Disc({Trust("org_a", "ctl_2", "Acme Works")}, "ctl_2"));
  EXPECT_EQ(Name(), "");
  // A document its anchor didn't sign.
  Answer("/.well-known/korvel",
         Disc({Trust("org_a", "ctl_1", "Acme Works", stranger_.get())}, "ctl_1"));
  EXPECT_EQ(Name(), "");
  // A display name the rules refuse.
  Answer("/.well-known/korvel", Disc({Trust("org_a", "ctl_1", "Korvel Networks")}, "ctl_1"));
  EXPECT_EQ(Name(), "");
  // The body is the good one again; the status alone makes this a refusal.
  Answer("/.well-known/korvel", Disc({Trust("org_a", "ctl_1", "Acme Works")}, "ctl_1"), 500);
  EXPECT_EQ(Name(), "");
  Answer("/.well-known/korvel", "not an envelope");
  EXPECT_EQ(Name(), "");
  EXPECT_EQ(Name("http://127.0.0.1:1"), "");
}

TEST_F(CliprofileOrgName, FromTheTrustRoute) {
  const std::string doc = Trust("org_a", "ctl_1", "Acme Works");
  Answer("/v1/admin/trust/org_a", doc);
  EXPECT_EQ(Fetched(), "Acme Works");
  Answer("/v1/admin/trust/org%20b%2Fc", Trust("org b/c", "ctl_1", "Acme B"));
  EXPECT_EQ(Fetched("org b/c"), "Acme B");

  // Over 4 MiB: refused, even though its start would do.
  Answer("/v1/admin/trust/org_a", doc + std::string(kOrgNameBodyLimit + 1 - doc.size(), ' '));
  // The padding brings the body to 4,194,305 bytes, one over the limit; trailing spaces alone
  // wouldn't spoil the JSON.
  EXPECT_EQ(Fetched(), "");
  Answer("/v1/admin/trust/org_a", doc, 404);
  EXPECT_EQ(Fetched(), "");

  EXPECT_EQ(OrgNameFromTrust(doc, "ctl_1", "org_a", kNow), "Acme Works");
  EXPECT_EQ(OrgNameFromTrust(doc, "ctl_2", "org_a", kNow), "");
  EXPECT_EQ(OrgNameFromTrust(doc, "ctl_1", "org_b", kNow), "");
  // not_before is kNow less 60 s, so this time is 59 minutes too early.
  EXPECT_EQ(OrgNameFromTrust(doc, "ctl_1", "org_a", kNow - hours(1)), "");  // not yet valid
  EXPECT_EQ(
      OrgNameFromTrust(Trust("org_a", "ctl_1", "Acme", stranger_.get()), "ctl_1", "org_a", kNow),
      "");
}

}  // namespace
}  // namespace korvel::cliprofile
