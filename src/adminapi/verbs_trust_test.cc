/*
 * Tests discover against a controller played by a local HTTP server, then the trust verbs as
 * callers see their answers. DiscServer serves whatever body and status the test sets before a
 * call, and TrustDiscover points discover at it under a fixed clock. TrustSigned makes an org per
 * test and takes changes through the whole path: file the request, approve it, finish it. Its
 * later tests use the same setup for the doctor verb and for IPv4 ranges staged through a CA
 * rotation.
 */
#include "adminapi/verbs_trust.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adminapi/adminapi.h"
#include "adminapi/test_adminapi_fixture.h"
#include "adminapi/test_adminapi_signer_fixture.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "base/timefmt.h"
#include "core/fleet/ca.h"
#include "core/ports/testing/edge_plane.h"
#include "core/service/finding.h"
#include "net/server.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"
#include "store/db/models_devices.h"

namespace korvel::adminapi {
namespace verbs_trust_test {

using adminclient::Args;
using adminclient::Response;
using testing::S;

// Another controller's discovery route on an in-test server: it answers
// what the test sets and records the paths it was asked for.
struct DiscServer {
  // The handler captures this, so the object must stay where it is while the server runs.
  void Start() {
    srv = std::make_unique<net::HttpServer>(net::ServerOptions{}, [this](const net::Request& r) {
      // Requests are handled apart from the test's own code, so paths is written under the lock
      // that the test takes to read it.
      std::lock_guard l(mu);
      paths.push_back(r.path);
      // "/moved/..." sends the client to the route at the root; "/loop/..."
      // back to itself.
      if (r.path.starts_with("/moved/") || r.path.starts_with("/loop/")) {
        net::Response w{.status = r.path.starts_with("/moved/") ? 301 : 307};
        // The Location for "/moved/" starts at the root, so the second request loses the prefix
        // and gets the plain route. "/loop/" is sent its own path again and would never end
        // without the client's limit.
        w.headers.Set("Location", r.path.starts_with("/moved/") ? "/.well-known/korvel" : r.path);
        return w;
      }
      return net::Response{.status = status, .body = body};
    });
    // Port 0 lets the system pick a free port, so base can be filled in only after the listen
    // succeeds.
    Result<uint16_t> port = srv->ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().text();
    base = fmt::format("http://127.0.0.1:{}", *port);
  }
  // srv is declared first and so destroyed last, after the mutex, paths and body its handler uses;
  // closing it here comes before any of them goes. It is null when Start was never called.
  ~DiscServer() {
    if (srv) srv->Close();
  }

  // The zero time doesn't matter to the results, since discover writes its own expiry over the
  // listed one.
  static protocol::TrustKey KeyOf(const protocol::Signer& s) {
    protocol::PublicKey pub = s.Public();
    return protocol::TrustKeyOf(pub.Alg, pub.Raw, Time{});
  }
  // A discovery document listing keys, sealed by signer under purpose.
  static std::string Disc(const protocol::Signer& signer, std::string_view purpose,
                          const std::vector<protocol::TrustKey>& keys) {
    boost::json::array listed;
    // Each key goes through its real codec, so the document has the field names discover parses.
    for (const protocol::TrustKey& k : keys) listed.push_back(*json::Parse(json::Marshal(k)));
    // The extra "other" field checks that an unknown field doesn't make the parse fail.
    boost::json::object doc{{"controller", {{"id", "ctl_target"}, {"keys", listed}}},
                            {"other", "ignored"}};
    Result<protocol::Envelope> env =
        protocol::Seal(signer, purpose, json::Marshal(boost::json::value(doc)), false);
    // EXPECT, because ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(env) << env.error().text();
    return env ? env->Marshal() : "";
  }

  std::unique_ptr<net::HttpServer> srv;
  std::string base;
  std::mutex mu;
  std::vector<std::string> paths;  // guarded by mu
  int status = 200;                // set before the request it answers
  std::string body;
};

class TrustDiscover : public testing::AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    // A skip or fatal failure in the base's SetUp returns only from that call, so it has to be
    // checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    // Reads now at each call, so a test can compare the expiry exactly.
    core.Now = [this] { return now; };
    disc.Start();
  }
  static protocol::TrustKey KeyOf(const protocol::Signer& s) { return DiscServer::KeyOf(s); }
  static std::string Disc(const protocol::Signer& signer, std::string_view purpose,
                          const std::vector<protocol::TrustKey>& keys) {
    return DiscServer::Disc(signer, purpose, keys);
  }

  DiscServer disc;
  // These refer into disc, which must therefore be declared above them.
  std::string& base = disc.base;
  std::string& body = disc.body;
  int& status = disc.status;
  std::mutex& mu = disc.mu;
  std::vector<std::string>& paths = disc.paths;
  // The 750 milliseconds show that the expiry is written in whole seconds: this time plus 365 days
  // reads 2027-10-12T09:00:00Z.
  Time now = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::sys_days{std::chrono::year{2026} / 10 / 12} + std::chrono::hours(9) +
      std::chrono::milliseconds(750));
};

// Runs discover once per case against the same server. The first case is signed by the second
// listed key, so it passes only if the search goes beyond the first; the 500 case shows that the
// signature decides, not the status.
TEST_F(TrustDiscover, AcceptsOnlyADocumentAListedKeySigned) {
  protocol::testing::Es256Signer a, b, outsider;
  // Its kid must turn up in the refusal, which names the broken key.
  protocol::TrustKey broken{.kid = "kbroken", .alg = "ES256", .pub = "AAAA"};
  const std::string unsigned_ =
      "refused by policy: the target's discovery isn't signed by a key it lists";
  struct Case {
    std::string name;
    std::string body;
    int status = 200;
    // Compared as a prefix, because the text after it comes from the parser or the key check and
    // isn't fixed here.
    std::string error = "";  // empty: accepted
    size_t keys = 0;
  } cases[] = {
      {"one of two listed keys signed", Disc(b, "disc", {KeyOf(a), KeyOf(b)}), 200, "", 2},
      {"an error status with a signed body", Disc(a, "disc", {KeyOf(a)}), 500, "", 1},
      {"signed by a key it doesn't list", Disc(outsider, "disc", {KeyOf(a), KeyOf(b)}), 200,
       unsigned_},
      {"another purpose", Disc(a, "trust", {KeyOf(a)}), 200, unsigned_},
      // A key that isn't a key would reach the Owner's trust doc: refused
      // by name, even beside one that signed.
      {"a broken key beside the signer", Disc(a, "disc", {KeyOf(a), broken}), 200,
       "refused by policy: the target's discovery lists a key that isn't valid (kbroken: "},
      {"not an envelope", "<html>", 200, "protocol:"},
      {"over 4 MiB", std::string(kDiscoveryLimit + 1, ' '), 200, "protocol:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    body = c.body;
    status = c.status;
    Result<protocol::TrustController> got = discover(api.server(), ctx, base);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->id, "ctl_target");
    EXPECT_EQ(got->urls, std::vector<std::string>{base});
    // The discovery document carries no such field, so it must stay unset in the result.
    EXPECT_FALSE(got->tls_spki);
    // ASSERT, since the checks below index the first key.
    ASSERT_EQ(got->keys.size(), c.keys);
    // Whatever the document said, a year from now to the second.
    for (const protocol::TrustKey& k : got->keys) EXPECT_EQ(k.not_after, "2027-10-12T09:00:00Z");
    // In the listed order, as listed.
    EXPECT_EQ(got->keys[0].kid, KeyOf(a).kid);
    EXPECT_EQ(got->keys[0].pub, KeyOf(a).pub);
  }
}

TEST_F(TrustDiscover, FetchesTheRouteUnderTheURLWithoutItsSlashes) {
  protocol::testing::Es256Signer a;
  body = Disc(a, "disc", {KeyOf(a)});
  // Both slashes are dropped for the request but kept in urls, which holds the address as it was
  // given.
  Result<protocol::TrustController> got = discover(api.server(), ctx, base + "//");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->urls, std::vector<std::string>{base + "//"});

  // A redirect is followed; a loop stops after 10 of them.
  Result<protocol::TrustController> moved = discover(api.server(), ctx, base + "/moved");
  EXPECT_TRUE(moved) << moved.error().text();
  Result<protocol::TrustController> loop = discover(api.server(), ctx, base + "/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "not found: discovery: stopped after 10 redirects");
  {
    // The handler appends under the same lock.
    std::lock_guard l(mu);
    // One request for the plain fetch, two for the moved one, and 11 for the loop: the first and
    // the 10 redirects followed. ASSERT keeps the indexes below in range.
    ASSERT_EQ(paths.size(), 1u + 2u + 11u);
    EXPECT_EQ(paths[0], "/.well-known/korvel");
    EXPECT_EQ(paths[1], "/moved/.well-known/korvel");
    EXPECT_EQ(paths[2], "/.well-known/korvel");
  }
  // Nothing listens there: a transport failure is "not found".
  Result<protocol::TrustController> down = discover(api.server(), ctx, "http://127.0.0.1:1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("not found: discovery: ")) << down.error().text();
  // The code callers see comes from the error's kind, which the fetch sets for a failed
  // connection.
  EXPECT_EQ(classify(down.error()), "not_found");
}

// The trust verbs over the real signer and an org "org create" made.
class TrustSigned : public testing::SignedAdminFixture {
 protected:
  // Takes more by value, so the org is added to a copy; an "org" already in it is replaced.
  Args OrgArgs(const std::string& org, Args more = {}) {
    more["org"] = S(org);
    return more;
  }
  // A pending answer as the dispatcher gives it: code pending, the record
  // as the result, its next steps in the error.
  void ExpectPending(const Response& r, int64_t epoch) {
    // A pending answer isn't ok even though the request was filed, so callers must look at the
    // code to tell it from a failure.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, "pending") << r.error;
    boost::json::value rec = Result(r);
    ASSERT_TRUE(rec.is_object()) << r.result.text;
    EXPECT_EQ(rec.at("epoch").as_int64(), epoch);
    for (std::string_view key : {"approval_id", "summary", "approval", "challenge", "next"})
      EXPECT_TRUE(rec.as_object().contains(key)) << key;
    EXPECT_EQ(r.error, "pending approval: " + std::string(rec.at("next").as_string()));
  }
  // Files, approves and finishes one pending epoch.
  void Finish(const std::string& org, const Response& pending, int64_t epoch) {
    // The order matters: the approval id comes from the pending answer, and finish is called only
    // after Approve has acted on it.
    ExpectPending(pending, epoch);
    Approve(ParsedOrg(org), pending);
    std::string id(Result(pending).at("approval_id").as_string());
    Response done = Op("trust", "finish", OrgArgs(org, {{"approval", S(id)}}));
    ASSERT_TRUE(done.ok) << done.error;
    // Compares the whole text, so an extra field in the answer would fail too.
    EXPECT_EQ(done.result.text, fmt::format(R"({{"epoch":{}}})", epoch));
  }
};

// Walks one org through its epochs: rename makes 1, rotate 2, retire 3, and the handoff asks for
// 4. The flip comes between 2 and 3 without an epoch of its own, and it needs the staged CA that
// finishing the rotation has anchored.
TEST_F(TrustSigned, RenameRotateFlipRetireAndHandOff) {
  std::string org = NewOrg();
  // NewOrg returns a value, so a failure inside it doesn't stop the test by itself.
  ASSERT_FALSE(HasFailure());

  Finish(org, Op("org", "rename", OrgArgs(org, {{"display_name", S("Renamed Org")}})), 1);
  Response shown = Op("trust", "show", OrgArgs(org));
  ASSERT_TRUE(shown.ok) << shown.error;
  boost::json::value doc = Result(shown);
  EXPECT_EQ(doc.at("doc").at("epoch").as_int64(), 1);
  EXPECT_EQ(doc.at("doc").at("display_name").as_string(), "Renamed Org");
  // The envelope is reachable as an object, not as quoted text, and carries the purpose "trust"
  // where discovery uses "disc".
  EXPECT_EQ(doc.at("envelope").at("p").as_string(), "trust");

  Finish(org, Op("ca", "rotate", OrgArgs(org)), 2);
  Response flipped = Op("ca", "flip", OrgArgs(org));
  ASSERT_TRUE(flipped.ok) << flipped.error;
  EXPECT_EQ(flipped.result.text, R"({"ok":true})");
  Response cas = Op("ca", "show", OrgArgs(org));
  ASSERT_TRUE(cas.ok) << cas.error;
  std::vector<std::string> states;
  boost::json::value list = Result(cas);
  for (const auto& ca : list.as_array()) states.emplace_back(ca.at("state").as_string());
  // Sorted, so the test doesn't depend on the order in which the CAs are listed.
  std::ranges::sort(states);
  EXPECT_EQ(states, (std::vector<std::string>{"active", "retiring"}));
  Finish(org, Op("ca", "retire", OrgArgs(org)), 3);

  // The handoff names the controller its signed discovery describes.
  DiscServer disc;
  disc.Start();
  protocol::testing::Es256Signer target, outsider;
  // Lists target's key but is sealed by outsider, so no listed key verifies it.
  disc.body = DiscServer::Disc(outsider, "disc", {DiscServer::KeyOf(target)});
  // Taken before the refused handoff and compared after it, to show that the refusal filed no
  // approval.
  int64_t approvals = Count(fmt::format("FROM approvals WHERE org_id = '{}'", org));
  Response refused = Op("trust", "handoff", OrgArgs(org, {{"to", S(disc.base)}}));
  EXPECT_EQ(refused.code, "refused");
  EXPECT_EQ(refused.error,
            "refused by policy: the target's discovery isn't signed by a key it lists");
  EXPECT_EQ(Count(fmt::format("FROM approvals WHERE org_id = '{}'", org)), approvals);
  disc.body = DiscServer::Disc(target, "disc", {DiscServer::KeyOf(target)});
  // Now sealed by the key it lists, the same address is accepted. The request is only filed, so
  // epoch 4 stays pending.
  ExpectPending(Op("trust", "handoff", OrgArgs(org, {{"to", S(disc.base + "/")}})), 4);
}

TEST_F(TrustSigned, DoctorOfAWholeOrg) {
  std::string org = NewOrg();
  ASSERT_FALSE(HasFailure());
  // Replaces the edge's relay check with one that finds nothing, so it can't add findings of its
  // own.
  core::ports::testing::FakeEdge(core).RelayFindings = [](const Context&, store::Tx&,
                                                          const std::vector<store::db::Device>&) {
    // Qualified, because inside this fixture plain Result names the helper that parses a response.
    return korvel::Result<std::vector<core::Finding>>(std::vector<core::Finding>{});
  };
  Sess viewer = stepup.Seed("viewer", "", ParsedOrg(org));
  // No org argument is given: the answer must be about the org of the viewer's own session.
  Response mine = Do(api.server(), ctx, api.Caller(viewer, {Role::kViewer}), "doctor", "run", {});
  ASSERT_TRUE(mine.ok) << mine.error;
  boost::json::value got = Result(mine);
  std::vector<std::string> keys;
  for (const auto& kv : got.as_object()) keys.emplace_back(kv.key());
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"controller_id", "findings", "org", "problems"}));
  // With no problems the field is null, not an empty list.
  EXPECT_EQ(json::Marshal(got.at("problems")), "null");
  EXPECT_EQ(got.at("org").at("id").as_string(), org);
  EXPECT_TRUE(got.at("findings").is_array());
  EXPECT_FALSE(got.as_object().contains("signer"));

  // Set in the database directly, which leaves the org without an active CA.
  Sql(fmt::format("UPDATE cas SET state = 'retiring' WHERE org_id = '{}'", org));
  Response retiring =
      Do(api.server(), ctx, api.Caller(viewer, {Role::kViewer}), "doctor", "run", {});
  ASSERT_TRUE(retiring.ok) << retiring.error;
  EXPECT_EQ(json::Marshal(Result(retiring).at("problems")), R"(["no active CA"])");

  // The same verb through Op, with the org named, also reports the signer, which the viewer's
  // answer left out.
  Response op = Op("doctor", "run", {{"org", S(org)}});
  ASSERT_TRUE(op.ok) << op.error;
  got = Result(op);
  ASSERT_TRUE(got.at("signer").is_object()) << op.result.text;
  EXPECT_FALSE(got.at("signer").at("backend").as_string().empty());
  EXPECT_EQ(got.at("controller_id").as_string(), core.ControllerID);
}

// The range: a /24 unless told; the staged CA carries it and waits for the
// Owner, the answer telling the flip after the rotation's own steps.
TEST_F(TrustSigned, OrgV4AddStagesTheRangeThroughTheRotation) {
  std::string org = NewOrg();
  ASSERT_FALSE(HasFailure());
  Response staged = Op("org", "v4 add", OrgArgs(org));
  EXPECT_EQ(staged.code, "pending") << staged.error;
  boost::json::value rec = Result(staged);
  ASSERT_TRUE(rec.is_object()) << staged.result.text;
  std::string prefix(rec.at("v4_prefix").as_string());
  EXPECT_TRUE(prefix.ends_with("/24")) << prefix;
  // Looks in the database, because the answer alone wouldn't prove that the staged CA's networks
  // hold the prefix.
  EXPECT_EQ(Value(fmt::format("SELECT '{}'::cidr = ANY(networks) FROM cas WHERE org_id = '{}' "
                              "AND state = 'staged'",
                              prefix, org)),
            "true");
  EXPECT_FALSE(rec.at("approval_id").as_string().empty());
  std::string next(rec.at("next").as_string());
  // Only the end is compared: the rotation's own steps come before it in the same text.
  EXPECT_TRUE(next.ends_with(
      fmt::format("; then korvel ca flip --org {} gives the org {} and its devices their addresses",
                  org, prefix)))
      << next;
  EXPECT_EQ(staged.error, "pending approval: " + next);
}

// A staged IPv4 range's pending approval is shown from rank admin up.
TEST_F(TrustSigned, ShowLeavesAStagedRangesApprovalToAdmins) {
  std::string org = NewOrg();
  ASSERT_FALSE(HasFailure());
  // Calls core directly with a fixed prefix, so the expected range is known, and keeps the
  // approval id for the comparison below.
  korvel::Result<core::PendingAnchor> staged = core::rotateCA(
      core, ctx, ParsedOrg(org), "operator:local", *IPPrefix::Parse("100.124.8.0/24"));
  ASSERT_TRUE(staged) << staged.error().text();
  struct Case {
    std::string role;
    bool approval;
  } cases[] = {{"viewer", false}, {"tech", false}, {"admin", true}, {"owner", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    Sess s = stepup.Seed(c.role, "", ParsedOrg(org));
    Response r =
        Do(api.server(), ctx, api.Caller(s, {ParseEnum<Role>(c.role).value()}), "org", "show", {});
    ASSERT_TRUE(r.ok) << r.error;
    boost::json::value info = Result(r);
    EXPECT_EQ(info.at("v4_staged").as_string(), "100.124.8.0/24");
    // All four roles see the range itself; only the approval depends on the rank.
    EXPECT_EQ(info.as_object().contains("v4_approval"), c.approval);
    if (c.approval) {
      EXPECT_EQ(info.at("v4_approval").at("id").as_string(), staged->approval_id);
    }
  }
}

}  // namespace verbs_trust_test
}  // namespace korvel::adminapi
