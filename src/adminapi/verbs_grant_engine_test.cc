// The grant verbs over a real grants engine: two orgs of one instance,
// registered in a loopback registry and created by the suite's real signer,
// whose deliveries go over HTTP. Through the dispatcher an offer is made,
// counted, accepted, listed and shown with its chain; the intake switch
// tells the org only when the mode moves.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adminapi/adminapi.h"
#include "adminapi/grant_service.h"
#include "adminapi/server.h"
#include "adminapi/verbs_grant.h"
#include "adminclient/wire.h"
#include "auth/testing/authenticator.h"
#include "base/home_status.h"
#include "base/json.h"
#include "base/random.h"
#include "core/org/trust.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/registry/registry.h"
#include "fedtrust/fedtrust.h"
#include "grants/engine.h"
#include "grants/test_grants_fixture.h"
#include "grants/test_signer_home.h"
#include "net/client.h"
#include "protocol/testing/signers.h"
#include "registry/state.h"
#include "signer/home/sign_home_approval.h"
#include "signer/service.h"
#include "store/store.h"

namespace korvel::adminapi {
namespace verbs_grant_engine_test {

using adminclient::Args;
using adminclient::Response;

// Makes an argument out of plain text by encoding it as a JSON string, so S("443") holds the
// quotes too. J takes text that is JSON already, such as true for a flag; S("true") would send a
// string in its place.
json::RawJson S(std::string_view text) { return json::RawJson{json::Marshal(text)}; }
json::RawJson J(std::string_view text) { return json::RawJson{std::string(text)}; }

// Puts a server in front of the fixture's core and engine, so a test can go through the dispatcher
// as the operator and read the codes and JSON a client would get. Notices to orgs are collected
// and not sent.
class GrantVerbsEngine : public grants::testing::GrantsFixture {
 protected:
  void SetUp() override {
    GrantsFixture::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function. Without this
    // test the lines below would go on to use a fixture that was never finished.
    if (IsSkipped() || HasFatalFailure()) return;
    // Both orgs get the tag web, which the offers below share. A row that is there already is left
    // as it is.
    for (const std::string& org : {a, b})
      Sql(
          fmt::format("INSERT INTO groups (org_id, name, created_by) VALUES ('{}', 'web', 'x') ON "
                      "CONFLICT DO NOTHING",
                      org));
    server.emplace(Deps());
    // Replaces the fake's notifier with one that writes each notice as "org kind message", the
    // form the intake test compares whole.
    core::ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view org, std::string_view kind, std::string_view msg) {
          notices.push_back(fmt::format("{} {} {}", org, kind, msg));
        };
  }
  // Calls a verb of the grant object through Do, as the operator, so that argument checks, the org
  // lookup and error codes take part and not just the run.
  Response Op(std::string_view verb, Args args) {
    return Do(*server, ctx, Principal{.Operator = true}, "grant", verb, {.args = std::move(args)});
  }
  // A result that doesn't parse gives JSON null, so the failure shows up in the caller's own
  // checks.
  static boost::json::value Of(const Response& r) {
    Result<boost::json::value> v = json::Parse(r.result.text);
    return v ? *v : boost::json::value();
  }
  // The server over the fixture's core and its engine. The fixture owns
  // the engine; the server only uses it.
  ServerDeps Deps() {
    // The shared pointer gets a deleter that does nothing, because the fixture already owns the
    // engine and a second delete would follow otherwise. The engine has to outlive the server, and
    // does: members of this class are destroyed before those of its base.
    return {.Core = core,
            .Grants = std::make_shared<EngineGrants>(
                std::shared_ptr<grants::Engine>(engine.get(), [](grants::Engine*) {}))};
  }
  // Optional so that a test can replace the server with one built from other deps; emplace
  // destroys the old one first.
  std::optional<Server> server;
  std::vector<std::string> notices;
  // Stands in for the Owner's security key: the register test binds its public key in the signer
  // and later signs the approval with it.
  auth::testing::SoftAuthenticator owner;
};

TEST_F(GrantVerbsEngine, OfferAcceptListAndShow) {
  // One day over the 30 day limit. It runs before the good offer on purpose: had it left anything
  // behind, the count of waiting offers further down would be 2.
  Response bad = Op("offer", {{"org", S(a)},
                              {"grantee", S(b)},
                              {"groups", S("web")},
                              {"ports", S("443")},
                              {"ttl", S("31d")}});
  EXPECT_EQ(bad.code, "refused");
  EXPECT_TRUE(bad.error.starts_with("refused by policy: ")) << bad.error;

  // The ports are given in list form, with one protocol missing and a space after the comma, so
  // the expected JSON below covers both the tcp default and the trimming.
  Response offered = Op("offer", {{"org", S(a)},
                                  {"grantee", S(b)},
                                  {"groups", S("web")},
                                  {"ports", S("443, 53/udp")},
                                  {"ttl", S("14d")},
                                  {"listed", J("true")}});
  ASSERT_TRUE(offered.ok) << offered.error;
  boost::json::value info = Of(offered);
  std::string id(info.at("id").as_string());
  EXPECT_EQ(info.at("grantee").as_string(), b);
  EXPECT_EQ(json::Marshal(info.at("ports")),
            R"([{"port":"443","proto":"tcp"},{"port":"53","proto":"udp"}])");
  EXPECT_FALSE(info.at("ends_at").is_null()) << "a hard end 14 days out";

  Response waiting = Op("pending", {{"org", S(b)}});
  ASSERT_TRUE(waiting.ok) << waiting.error;
  // Compared as text, which also pins that the answer has this single key.
  EXPECT_EQ(waiting.result.text, R"({"incoming_offers":1})");

  // Neither a CA nor groups are named, so the accept runs on its defaults.
  Response accepted = Op("accept", {{"org", S(b)}, {"id", S(id)}});
  ASSERT_TRUE(accepted.ok) << accepted.error;

  Response list = Op("list", {{"org", S(a)}});
  ASSERT_TRUE(list.ok) << list.error;
  ASSERT_EQ(Of(list).as_array().size(), 1u);
  EXPECT_EQ(Of(list).as_array()[0].at("id").as_string(), id);

  Response shown = Op("show", {{"org", S(a)}, {"id", S(id)}});
  ASSERT_TRUE(shown.ok) << shown.error;
  boost::json::value show = Of(shown);
  const boost::json::object& grant = show.at("grant").as_object();
  // Pins the number of keys in a shown grant. A field added to the record fails here first, and
  // then both the number and its explanation need changing.
  EXPECT_EQ(grant.size(), 18u) << "16 keys, the peer's name and its CA hashes";
  EXPECT_EQ(grant.at("role").as_string(), "grantor");
  EXPECT_TRUE(grant.contains("peer_ca_shas"));
  const boost::json::array& chain = show.at("chain").as_array();
  // An assert and not an expect, since the lines below index the first two entries. Only a minimum
  // is asked for, because the time of a refresh isn't fixed.
  ASSERT_GE(chain.size(), 2u) << "the offer and the accept (an activating refresh may follow)";
  EXPECT_EQ(chain[0].at("kind").as_string(), "offer");
  EXPECT_EQ(chain[0].at("author").as_string(), a);
  EXPECT_EQ(chain[1].at("kind").as_string(), "accept");
  EXPECT_TRUE(chain[0].as_object().contains("at"));
  // The operator's principal is recorded in the signed chain as operator:local.
  EXPECT_EQ(chain[0].at("actor").as_string(), "operator:local");

  Response missing = Op("show", {{"org", S(a)}, {"id", S("grt_none")}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.code, "not_found") << missing.error;
}

TEST_F(GrantVerbsEngine, IntakeSetTellsTheOrgOnlyWhenTheModeMoves) {
  // The org starts out with the mode anyone, so this call succeeds without moving it and must
  // leave notices empty.
  Response same = Op("intake set", {{"org", S(b)}, {"mode", S("anyone")}});
  ASSERT_TRUE(same.ok) << same.error;
  EXPECT_TRUE(notices.empty());
  Response moved = Op("intake set", {{"org", S(b)}, {"mode", S("allowed")}});
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_EQ(Of(moved).at("mode").as_string(), "allowed");
  // The whole vector is compared, so exactly one notice is allowed: to b, naming the old mode as
  // well as the new one.
  EXPECT_EQ(notices, std::vector<std::string>{
                         b + " security-setting-change operator:local set grant_intake from "
                             "anyone to allowed"});
}

// The audit verb with the home's answers made fresh by the suite's real
// signer and checked against the registry's record of the home: the home's
// rows and its signed answer agree, and the policy the home signs is bound.
TEST_F(GrantVerbsEngine, TheHomeAuditOverTheHomesRealSigner) {
  // The audit's record of the last clean build is read from this table at the end of the test, so
  // there has to be an instance row to hold it.
  Sql("INSERT INTO instance (controller_id) VALUES ('ctl_test1') ON CONFLICT DO NOTHING");
  std::shared_ptr<protocol::Ed25519Signer> key = protocol::testing::RandomEd25519();
  // The person's home is a. With the admin role in b given below, they become an outside person in
  // b, which is the kind of pair the audit looks for.
  std::string kid = key->Public().Kid(), user = NewUser(a);
  Sql(fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', 'ed25519', '\\x{}')",
                  kid, HexEncode(key->Public().Raw)));
  Sql(
      fmt::format("INSERT INTO role_bindings (org_id, user_id, role, source) VALUES ('{}', '{}', "
                  "'admin', 'direct')",
                  b, user));
  // The device is approved in the home org a and not in b, so b's answer about it has to come from
  // a.
  Sql(
      fmt::format("INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES ('{}', "
                  "'{}', '{}', 'approved', 'laptop')",
                  a, kid, user));
  // The home answered b about the key before: the signer's evidence.
  Sql(
      fmt::format("INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) VALUES "
                  "('{}', '{}', '{}', '{}', 'admin')",
                  a, kid, user, b));
  int asked = 0;
  // The signer home is given a lookup that knows this one key and fails for others, so an answer
  // about a different device couldn't pass for agreement.
  auto home = grants::testing::SignerHome(core, [&](const KeyID& asked_kid) {
    return asked_kid.Text() == kid ? Result<protocol::PublicKey>(key->Public())
                                   : Result<protocol::PublicKey>(Fail("another key"));
  });
  // Counts the asks and passes them on to the real signer, so the test can tell a fresh answer
  // from a result made out of rows alone.
  core::ports::testing::FakeHome(core).HomeApproval =
      [&](const Context& c, const core::HomeAsk& ask) -> Result<core::HomeAnswer> {
    ++asked;
    return home(c, ask);
  };
  // The build has to be set before the server is made, because the audit passes the server's build
  // on to be recorded. The server from SetUp is replaced.
  ServerDeps deps = Deps();
  deps.Build = "9.9.9-grants";
  server.emplace(std::move(deps));
  Response r = Do(*server, ctx, Principal{.Operator = true}, "home-approval", "audit", {});
  ASSERT_TRUE(r.ok) << r.error;
  boost::json::value rep = Of(r);
  // One person with one device in one client org makes one pair, so the home is asked once, and
  // the one pair has to agree for the report to be clean.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(rep.at("pairs").as_int64(), 1);
  EXPECT_EQ(rep.at("agree").as_int64(), 1);
  EXPECT_EQ(json::Marshal(rep.at("differences")), "[]");
  EXPECT_TRUE(rep.at("clean").as_bool()) << r.result.text;
  EXPECT_TRUE(rep.at("recorded").as_bool());
  ASSERT_EQ(rep.at("binds").as_array().size(), 1u);
  EXPECT_EQ(rep.at("binds").as_array()[0].at("policy").as_string(), "signed") << r.result.text;
  // Read back from the database, so the check covers what a later switch to signed would rely on
  // and not only what the report says.
  EXPECT_EQ(Value("SELECT home_audit_clean FROM instance"), "9.9.9-grants");
}

// org register in its two steps: pending with the Owner approval it filed,
// then, with the approval the Owner gave, the statements submitted.
TEST_F(GrantVerbsEngine, OrgRegisterInTwoStepsAroundTheOwnersApproval) {
  // A new org is needed, since the fixture's own orgs are registered already. The serial keeps the
  // handle from clashing with another test's.
  auto made = core::CreateOrg(
      core, ctx,
      core::CreateOrgReq{.handle = fmt::format("gr-{}", Serial()), .Actor = "operator:local"});
  ASSERT_TRUE(made) << made.error().text();
  std::string org = made->id;
  signer::BindOwnerResp bound;
  // Gives the signer the Owner's credential id and public key. Without this binding it would have
  // nothing to check the approval's assertion against in the second step.
  ASSERT_TRUE(core.Signer->Call(
      ctx, "BindOwner",
      signer::BindOwnerReq{.org = ParsedOrg(org),
                           .body = signer::OwnerBody({.org = org,
                                                      .user = NewUser(org),
                                                      .credential_id = owner.credential_id(),
                                                      .public_key = owner.CoseKey(),
                                                      .admin_kid = "kadmin"})},
      &bound));
  Principal op{.Operator = true};
  // No approval argument, so this call only files the request.
  Response first = Do(*server, ctx, op, "org", "register", {.args = {{"org", S(org)}}});
  EXPECT_EQ(first.code, "pending") << first.error;
  EXPECT_EQ(first.error, "pending approval: the Owner approves the registration");
  // The pending answer is an error that still carries its result, and the request is read from it.
  boost::json::value req = Of(first);
  ASSERT_TRUE(req.is_object()) << first.result.text;
  auth::OwnerApproval ap;
  ASSERT_TRUE(json::FromValue(req.at("approval"), &ap)) << first.result.text;
  // The relying party id is taken from the running signer's config, because the assertion's origin
  // and id have to match what the signer checks.
  const std::string& rp = live_signer.h->config.rp.id;
  // The challenge is computed from the approval just filed, which binds the signature to this
  // request and no other.
  std::string assertion =
      owner.Assert(auth::ApprovalChallenge(ap), {.origin = "https://" + rp}, {.rp_id = rp});
  // Writes the Owner's decision straight into the row in place of the approving request. The
  // assertion contains quotes, so it is set between $a$ marks, and convert_to stores it as bytes.
  Sql(
      fmt::format("UPDATE approvals SET state = 'approved', decided_at = now(), decision = "
                  "convert_to($a${}$a$, 'UTF8') WHERE id = '{}'",
                  assertion, ap.id));
  // The same verb again, now naming the approval; this is what turns the call from filing into
  // submitting.
  Response done =
      Do(*server, ctx, op, "org", "register", {.args = {{"org", S(org)}, {"approval", S(ap.id)}}});
  ASSERT_TRUE(done.ok) << done.error;
  boost::json::value v = Of(done);
  EXPECT_GT(v.at("submitted").as_int64(), 0) << done.result.text;
  EXPECT_EQ(v.at("registry_state").as_string(), "registered");
}

// A revoke that stands here while the peer can't be told: the run answers
// the grant and the error both.
TEST_F(GrantVerbsEngine, ARevokeThePeerWasntToldAnswersTheGrantAndTheError) {
  // Sets the reply that the delivery to c gets, so the offer goes through before the peer is made
  // slow.
  SetBad({200, R"({"state":"offered"})"});
  Response offered =
      Op("offer", {{"org", S(a)}, {"grantee", S(c)}, {"groups", S("web")}, {"ports", S("443")}});
  ASSERT_TRUE(offered.ok) << offered.error;
  std::string id(Of(offered).at("id").as_string());
  // The peer now answers later than the engine waits.
  engine->fed().HTTP = std::make_shared<const net::HttpClient>(
      net::ClientOptions{.timeout = std::chrono::milliseconds(300)});
  // The reply takes 1000 ms while the client gives up after 300 ms, so the message about the
  // revoke times out and the revoke itself has already been made here.
  SetBad({200, "{}", std::chrono::milliseconds(1000)});
  const Verb* v = LookupText(*server, "grant revoke");
  ASSERT_NE(v, nullptr);
  // Runs the verb without the dispatcher, so that the RunAnswer can be looked at directly, with
  // its answer and its error side by side.
  RunAnswer r = v->Run(ctx, *server, Principal{.Operator = true}, {{"org", S(a)}, {"id", S(id)}});
  // A false status is the error case: the call must fail here even though the revoke took effect.
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.err.error().text().starts_with("revoked here; telling the peer failed"))
      << r.err.error().text();
  ASSERT_TRUE(r.answer.is_object()) << json::Marshal(r.answer);
  EXPECT_EQ(r.answer.at("state").as_string(), "revoked");
}

// partner show answers the registry's record by handle or by id alike, and
// not found naming the text given.
TEST_F(GrantVerbsEngine, PartnerShowByHandleOrId) {
  Principal op{.Operator = true};
  auto show = [&](const std::string& partner) {
    return Do(*server, ctx, op, "partner", "show",
              {.args = {{"org", S(a)}, {"partner", S(partner)}}});
  };
  // The handle is asked of the registry's view of b and not written out, so the test doesn't
  // depend on how the fixture names its orgs.
  Response by_id = show(b), by_handle = show(HandleOf(ParsedOrg(b)));
  ASSERT_TRUE(by_id.ok) << by_id.error;
  ASSERT_TRUE(by_handle.ok) << by_handle.error;
  // The same record, byte for byte: the way it was looked up leaves no trace in the answer.
  EXPECT_EQ(by_id.result.text, by_handle.result.text);
  Response none = show("nobody-here");
  EXPECT_EQ(none.code, "not_found");
  EXPECT_EQ(none.error, "not found: nobody-here isn't in the registry");
}

// people list names each rule's partner orgs as the registry knows them: b,
// registered, by its registry name (a keeps no name of its own for it); an
// org of this instance that isn't registered by none. Without an engine, no names.
TEST_F(GrantVerbsEngine, PeopleListNamesTheRulesPartners) {
  // Created on this instance but never registered, so the registry has no name for it.
  auto unregistered = core::CreateOrg(
      core, ctx,
      core::CreateOrgReq{.handle = fmt::format("gu-{}", Serial()), .Actor = "operator:local"});
  ASSERT_TRUE(unregistered) << unregistered.error().text();
  std::string rule = NewID("rul"), stranger = unregistered->id;
  Sql(fmt::format(
      "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) VALUES "
      "('{}', '{}', 'https://idp.test', 'c', 'g1', 'viewer')",
      a, rule));
  // One visitor from each home org. The binding's source names the rule, and that is what ties the
  // visitor's home org to the rule's line in the list.
  for (const std::string& home : {b, stranger}) {
    std::string user = NewID("usr");
    Sql(
        fmt::format("INSERT INTO users (id, display_name, home_org, ident) VALUES "
                    "('{0}', 'Visitor', '{1}', '{0}@partner.test');"
                    "INSERT INTO role_bindings (org_id, user_id, role, source) VALUES "
                    "('{2}', '{0}', 'viewer', 'oidc-rule:{3}')",
                    user, home, a, rule));
  }
  // Fetches the list and returns the partners on the rule's line. It uses EXPECT and ADD_FAILURE
  // because GoogleTest's ASSERT macros need a function that returns void; if no line matches, the
  // result is an empty array.
  auto partners = [&] {
    Response r =
        Do(*server, ctx, Principal{.Operator = true}, "people", "list", {.args = {{"org", S(a)}}});
    EXPECT_TRUE(r.ok) << r.error;
    boost::json::value view = Of(r);
    for (const boost::json::value& line : view.at("rules").as_array())
      if (line.at("id").as_string() == rule) return line.at("partners").as_array();
    ADD_FAILURE() << "no line for the rule in " << r.result.text;
    return boost::json::array();
  };
  boost::json::array named = partners();
  ASSERT_EQ(named.size(), 2u);
  // Keyed by org, because the test makes no claim about the order in which partners are listed.
  std::map<std::string, boost::json::object> by_org;
  for (const boost::json::value& p : named)
    by_org[std::string(p.at("org").as_string())] = p.as_object();
  ASSERT_TRUE(by_org[b].contains("peer")) << boost::json::serialize(named);
  EXPECT_EQ(by_org[b].at("peer").at("handle").as_string(), HandleOf(ParsedOrg(b)));
  EXPECT_FALSE(by_org[stranger].contains("peer")) << boost::json::serialize(named);

  // The same server without the grants engine.
  server.emplace(ServerDeps{.Core = core, .Build = "9.9.9-grants"});
  // Even b, which had a peer a moment ago, must now be listed without one: the names come by way
  // of the engine.
  for (const boost::json::value& p : partners())
    EXPECT_FALSE(p.as_object().contains("peer")) << boost::json::serialize(p);
}

}  // namespace verbs_grant_engine_test
}  // namespace korvel::adminapi
