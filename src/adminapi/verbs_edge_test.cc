/*
 * Runs the edge verbs through the admin API's dispatch against a seeded database, so roles,
 * step-up proofs, dry runs and audit lines are tested along with the runs. Where a verb ends in
 * the edge plane or the job runner, a test first sees the refusal given without one, or installs a
 * fake that records what it was asked and returns fixed records. Fakes are set on the fixture's
 * core and stay for the rest of that test, so the order of the steps matters: refusals for a
 * missing slot have to be checked before the fake goes in. Answers are mostly compared as exact
 * JSON text, which pins member order and left-out fields too.
 */
#include "adminapi/verbs_edge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adminapi/test_adminapi_fixture.h"
#include "base/ids.h"
#include "base/random.h"
#include "core/ports/jobs.h"
#include "core/ports/testing/edge_plane.h"
#include "core/ports/testing/jobs.h"

namespace korvel::adminapi::testing {
namespace verbs_edge_test {

using adminclient::Args;
using adminclient::Response;

class EdgeVerbsTest : public AdminFixture {
 protected:
  // The noun is fixed, so a test names just the verb. The principal decides which checks apply:
  // the operator runs writes here without a proof, while an org's Admin needs p.StepUp set first.
  Response Run(const Principal& p, std::string_view verb, Args args, bool dry = false) {
    return Do(api.server(), ctx, p, "edge", verb, {.args = std::move(args), .dry_run = dry});
  }
  // A device of the org in a kind and status.
  std::string Device(const std::string& org, std::string_view name, std::string_view kind,
                     std::string_view status = "active") {
    // Seeding takes no status, so the row is updated afterwards. The returned id lets a test
    // change the same row again, for instance to give it a health or a join code.
    std::string id = SeedDevice(ParsedOrg(org), name, kind);
    Sql(fmt::format("UPDATE devices SET status = '{}' WHERE id = '{}'", status, id));
    return id;
  }
  // Anything but a JSON array gives an empty array, not a failure. A test must therefore check the
  // size before it indexes, or a wrong answer would end in an out-of-range access.
  static boost::json::array Rows(const Response& r) {
    Result<boost::json::value> v = json::Parse(r.result.text);
    if (!v || !v->is_array()) return {};
    return v->as_array();
  }
};

// Beside the two dropped names, the cases hold near misses that must stay: the members "tunnel"
// and "lighthouse", and an array whose element is the text "tunnel_up". The rest cover input that
// has no members to drop.
TEST(EdgeListHealth, DropsExactlyTwoMembers) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"tunnel_up":true,"lighthouse_ok":false,"load":{"cpu":3}})", R"({"load":{"cpu":3}})"},
      {R"({"tunnel_up":true})", "{}"},
      {R"({"tunnel":1,"lighthouse":2})", R"({"tunnel":1,"lighthouse":2})"},
      {"", ""},
      {"null", "null"},
      {R"(["tunnel_up"])", R"(["tunnel_up"])"},
      {R"("text")", R"("text")"},
      {"{not json", "{not json"},
  };
  for (const Case& c : cases) EXPECT_EQ(edgeListHealth(c.in), c.want) << c.in;
}

// Walks through three states in turn: no runner, a runner without a release gate, and a runner
// with a gate but no run functions. The message changes with each state, which shows which check
// speaks first. All calls are the operator's, so neither a role nor a step-up refusal can hide the
// one meant; the seeded admin just supplies an org.
TEST_F(EdgeVerbsTest, WithoutAJobRunner) {
  Sess admin = stepup.Seed("admin");
  const Args org{{"org", S(admin.org)}};
  // An org id not of its form gets the store's refusal, runner or not.
  const Args bad_org{{"org", S("org_a-b")}};
  // "dev_x" belongs to no seeded device. Replace and restart still answer with the missing runner,
  // so that refusal comes before any complaint about the device.
  const Args placement{{"org", S(admin.org)}, {"device", S("dev_x")}, {"kind", S("lighthouse")}};
  struct Case {
    std::string verb;
    Args args;
    std::string error;
  } cases[] = {
      {"convergence", {}, "refused by policy: no job runner"},
      {"converge", org, "refused by policy: no job runner"},
      {"converge", bad_org, "store: an org id is required"},
      {"reconcile", {}, "refused by policy: no job runner"},
      {"replace", placement, "refused by policy: no job runner"},
      {"restart", placement, "refused by policy: no job runner"},
      {"rollout",
       {{"digest", S("sha256:" + std::string(64, 'a'))}},
       "refused by policy: this instance has no edge release gate (edge is off)"},
      // Without a digest the rollouts are listed, runner or not.
      {"rollout", {}, core::NotBuilt("ListRollouts").text()},
  };
  for (const Case& c : cases) {
    Response r = Run(api.Operator(), c.verb, c.args);
    EXPECT_FALSE(r.ok) << c.verb;
    EXPECT_EQ(r.error, c.error) << c.verb;
  }
  // A runner without the gate still has no gate.
  core::ports::testing::JobFuncs& runner = core::ports::testing::FakeJobs(core);
  // The digest is far shorter than 64 hex digits, yet the refusal is about the gate: without one,
  // the digest's form isn't what gets reported.
  EXPECT_EQ(Run(api.Operator(), "rollout", {{"digest", S("sha256:00")}}).error,
            "refused by policy: this instance has no edge release gate (edge is off)");
  // A runner (and a gate) without the run: that run isn't built.
  runner.Gate = std::make_shared<core::ports::testing::JobFuncs::EdgeGate>();
  // The fake's functions are still unset, so the error names the slot function that was reached.
  // This pins which one a verb calls: convergence goes to RunOnce, while converge goes to
  // ConvergeOrgNow.
  const Case unbuilt[] = {
      {"convergence", {}, core::NotBuilt("jobs: RunOnce").text()},
      {"converge", org, core::NotBuilt("jobs: ConvergeOrgNow").text()},
      {"converge", bad_org, "store: an org id is required"},
      {"reconcile", {}, core::NotBuilt("jobs: ReconcilePlacement").text()},
      {"replace", placement, core::NotBuilt("jobs: ReplacePlacement").text()},
      {"restart", placement, core::NotBuilt("jobs: RestartPlacement").text()},
      {"rollout",
       {{"digest", S("sha256:00")}},
       core::NotBuilt("the edge release gate's Start").text()},
  };
  for (const Case& c : unbuilt)
    EXPECT_EQ(Run(api.Operator(), c.verb, c.args).error, c.error) << c.verb;
  // The last step needs the plane, not the runner: a rollout without a digest is answered by the
  // Edge slot.
  core::ports::testing::FakeEdge(core).ListRollouts =
      [](const Context&) -> Result<std::optional<std::vector<core::Rollout>>> {
    // The two records differ in what they leave unset. The second has no digest, batch, starter or
    // start time, and these still appear in the text as "", 0, "" and 1970-01-01T00:00:00Z. Detail
    // behaves otherwise: it is left out of the first record, where it is empty, and written for
    // the second.
    return std::vector<core::Rollout>{{.id = 2,
                                       .digest = "sha256:02",
                                       .state = "running",
                                       .batch = 5,
                                       .started_by = "op",
                                       .started = FromUnixSeconds(1'900'000'000)},
                                      {.id = 1, .state = "done", .detail = "ok"}};
  };
  Response listed = Run(api.Operator(), "rollout", {});
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.result.text,
            R"([{"id":2,"digest":"sha256:02","state":"running","batch":5,"started_by":"op",)"
            R"("started":"2030-03-17T17:46:40Z"},{"id":1,"digest":"","state":"done","batch":0,)"
            R"("started_by":"","detail":"ok","started":"1970-01-01T00:00:00Z"}])");
}

TEST_F(EdgeVerbsTest, ListShowsEdgeNodesTrimmed) {
  Sess viewer = stepup.Seed("viewer");
  const std::string org = viewer.org;
  // One device of each kind that must be hidden, then three edge nodes with different health and
  // join code data: one full, one at the edge of the rules, and one with neither set by the test.
  Device(org, "laptop", "endpoint");
  Device(org, "phone", "mobile");
  std::string gw = Device(org, "gw1", "gateway");
  // Suspended on purpose: list must show it although plan wouldn't count it.
  std::string lh = Device(org, "lh1", "lighthouse", "suspended");
  std::string relay = Device(org, "relay1", "relay");
  // The doubled braces are fmt's escapes and reach the database as single ones. The join code has
  // nine bytes, 00 to 08, so three must be cut off.
  Sql(
      fmt::format("UPDATE devices SET health = "
                  "'{{\"tunnel_up\": true, \"lighthouse_ok\": true, \"uptime\": 5}}', "
                  "join_code = decode('000102030405060708', 'hex') WHERE id = '{}'",
                  gw));
  // Five bytes is the longest code that still shows as empty, one short of the six needed. The
  // health is an array, which has no members to drop and must come through as it is.
  Sql(
      fmt::format("UPDATE devices SET health = '[1, 2]', join_code = '\\x0001020304' WHERE id = "
                  "'{}'",
                  lh));

  Response r = Run(api.Caller(viewer, {Role::kViewer}), "list", {{"org", S(org)}});
  ASSERT_TRUE(r.ok) << r.error;
  boost::json::array rows = Rows(r);
  std::vector<std::string> names;
  for (const boost::json::value& v : rows) names.emplace_back(v.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"gw1", "lh1", "relay1"}));
  // Stops the test here when the count is wrong, since the checks below index the rows directly.
  ASSERT_EQ(rows.size(), 3u);
  // The stored object had three members and just uptime is left, written without the spaces it was
  // stored with.
  EXPECT_EQ(json::Marshal(rows[0].at("health")), R"({"uptime":5})");
  EXPECT_EQ(rows[0].at("join_code"), "AAECAwQF");  // the first 6 bytes
  EXPECT_EQ(json::Marshal(rows[1].at("health")), "[1,2]");
  EXPECT_EQ(rows[1].at("join_code"), "");  // 5 bytes: too short
  EXPECT_EQ(rows[2].at("join_code"), "");  // none stored
  EXPECT_EQ(rows[2].at("id"), relay.c_str());
}

TEST_F(EdgeVerbsTest, PlanNeedsFederationLighthousesOnceAGrantIsLive) {
  Sess viewer = stepup.Seed("viewer");
  const std::string org = viewer.org;
  Principal p = api.Caller(viewer, {Role::kViewer});
  // The org has no devices yet: active is an empty object, not null, and a lighthouse is already
  // missing.
  Response none = Run(p, "plan", {{"org", S(org)}});
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.result.text, R"({"active":{},"missing":["lighthouse"]})");

  // Two of a kind show that the answer counts and doesn't just mark presence. The suspended
  // fedlighthouse must not appear in active, and the endpoint must, although list would hide it.
  Device(org, "lh1", "lighthouse");
  Device(org, "lh2", "lighthouse");
  Device(org, "fed", "fedlighthouse", "suspended");
  Device(org, "laptop", "endpoint");
  Response two = Run(p, "plan", {{"org", S(org)}});
  ASSERT_TRUE(two.ok) << two.error;
  EXPECT_EQ(two.result.text, R"({"active":{"endpoint":1,"lighthouse":2},"missing":[]})");

  // The org is the grantor here, and the grant is active with an end one day ahead, so it counts
  // as live. {0} is used twice because the org fills two columns.
  Sql(
      fmt::format("INSERT INTO grants (id, org_id, grantor_org, grantee_org, resources, not_after, "
                  "seq, state, offer) VALUES ('grt_plan', '{0}', '{0}', 'org_x', '[]', "
                  "now() + interval '1 day', 1, 'active', '\\x00')",
                  org));
  Response fed = Run(p, "plan", {{"org", S(org)}});
  ASSERT_TRUE(fed.ok) << fed.error;
  // The suspended fedlighthouse seeded above doesn't meet the need, so the kind is still reported
  // as missing.
  EXPECT_EQ(api.Member(fed, "missing"), R"(["fedlighthouse"])");
}

TEST_F(EdgeVerbsTest, RelayWritesTheSettingAndItsAuditLine) {
  Sess admin = stepup.Seed("admin");
  const std::string org = admin.org;
  // Reads the setting straight from the table. The 'none' stands for no row at all, which keeps
  // "never written" apart from a stored false.
  auto stored = [&] {
    return Value(fmt::format(
        "SELECT coalesce((SELECT value::text FROM org_settings WHERE org_id = '{}' AND key = "
        "'hosted_relay'), 'none')",
        org));
  };
  // The dry run asks for true and the real call below for false. Had the dry run written anything,
  // the value read next would be "true" instead of 'none'.
  Response dry = Run(api.Operator(), "relay", {{"org", S(org)}, {"hosted", J("true")}}, true);
  ASSERT_TRUE(dry.ok) << dry.error;
  EXPECT_EQ(stored(), "none");

  Response on = Run(api.Operator(), "relay", {{"org", S(org)}, {"hosted", J("false")}});
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_EQ(
      on.result.text,
      R"({"hosted_relay":false,"note":"the placement reconciler places or removes the relays at its next run"})");
  EXPECT_EQ(stored(), "false");
  // One string holds actor, verb, subject and detail, so a single comparison covers the whole
  // line. The subject is the org itself, and the space after the colon is how the database prints
  // the stored JSON.
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
      fmt::format(R"(operator:local edge.relay {} {{"hosted": false}})", org));

  // An org's own people are told why it is the operator's.
  Response admins =
      Run(api.Caller(admin, {Role::kAdmin}), "relay", {{"org", S(org)}, {"hosted", J("true")}});
  EXPECT_FALSE(admins.ok);
  // The text comes from the relay row's last argument. Just the command is looked for, so the rest
  // of the sentence may be reworded.
  EXPECT_NE(admins.error.find("korvel edge ignition --kind relay"), std::string::npos)
      << admins.error;
}

TEST_F(EdgeVerbsTest, CodeMintsABoundInfraCode) {
  Sess admin = stepup.Seed("admin");
  const Args args{{"org", S(admin.org)}, {"kind", S("relay")}, {"name", S("relay-1")}};
  Principal p = api.Caller(admin, {Role::kAdmin});
  // An Admin has the role for this verb, but a call without a proof must be turned back with the
  // code "step_up" before anything is minted.
  EXPECT_EQ(Run(p, "code", args).code, "step_up");
  // The proof is made for the noun and verb together and for these arguments, so the call that
  // follows has to send the same ones.
  p.StepUp = api.ProofFor(admin, "edge code", args);
  Response r = Run(p, "code", args);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(api.Member(r, "kind"), R"("infra")");
  // The code differs from run to run, so the test checks that it is present and not what it says.
  // Member gives "<absent>" for a member that isn't there.
  EXPECT_NE(api.Member(r, "code"), "<absent>");
  EXPECT_EQ(Value(fmt::format("SELECT kind || ' ' || bound_kind || ' ' || bound_name FROM "
                              "join_codes WHERE org_id = '{}'",
                              admin.org)),
            "infra relay relay-1");
  // The core's binding rules pass through unchanged.
  Response gw = Run(api.Operator(), "code",
                    {{"org", S(admin.org)}, {"kind", S("gateway")}, {"name", S("gw")}});
  EXPECT_EQ(gw.code, "refused");
  EXPECT_TRUE(gw.error.starts_with("refused by policy: a gateway's infra code names its site"))
      << gw.error;
}

// An operator's --org that starts as an org id but isn't of the form gets
// the store's refusal of such an id, as the built edge plane gave it, and
// the plane is never asked.
TEST_F(EdgeVerbsTest, AnOrgIdNotOfItsFormIsTheStoresRefusal) {
  // The four functions set below record the org they were given in one shared list, so a single
  // check on that list covers all of them. Their results are empty records, enough for the verb to
  // succeed.
  core::ports::testing::EdgeFuncs& edge = core::ports::testing::FakeEdge(core);
  std::vector<std::string> asked;
  edge.ShowSiteNode = [&](const Context&, const OrgID& o) -> Result<core::SiteNodeShow> {
    asked.push_back(o.Text());
    return core::SiteNodeShow{};
  };
  edge.ListPlacements = [&](const Context&,
                            const OrgID& o) -> Result<std::vector<core::PlacementView>> {
    asked.push_back(o.Text());
    return std::vector<core::PlacementView>{};
  };
  edge.SetEdgeDiag = [&](const Context&, const OrgID& o, const DeviceID&, int64_t,
                         std::string_view) -> Result<Time> {
    asked.push_back(o.Text());
    return Time{};
  };
  edge.EdgeIgnition = [&](const Context&,
                          const core::EdgeIgnitionReq& req) -> Result<core::EdgeIgnitionResp> {
    // Ignition carries the org inside its request and not as an argument of its own, so it is read
    // from there.
    asked.push_back(req.org.Text());
    return core::EdgeIgnitionResp{};
  };
  // The org is left out because it is what varies between the two halves of the test. The other
  // arguments must be good enough to reach the plane: diag in particular needs a well-formed
  // device id, or it would go to EdgeDiagNotPlaced, which records nothing here.
  AdminPart::VerbCall cases[] = {
      {"edge", "site-node show", {}},
      {"edge", "placements", {}},
      {"edge", "diag", {{"device", S(NewID("dev"))}, {"minutes", J("0")}}},
      {"edge",
       "ignition",
       {{"kind", S("relay")},
        {"name", S("r1")},
        {"image", S("img")},
        {"control_url", S("https://control.example")}}},
  };
  api.ExpectMalformedOrgsRefused(cases);
  EXPECT_TRUE(asked.empty());
  // A well-formed org reaches the plane.
  Sess admin = stepup.Seed("admin");
  // The loop variable is a reference, so the org is added to the cases themselves before each
  // call.
  for (AdminPart::VerbCall& c : cases) {
    c.args["org"] = S(admin.org);
    EXPECT_TRUE(Run(api.Operator(), c.verb, c.args).ok) << c.verb;
  }
  // Four entries for four cases: each verb asked the plane once, with the org it was given.
  EXPECT_EQ(asked, (std::vector<std::string>{admin.org, admin.org, admin.org, admin.org}));
}

TEST_F(EdgeVerbsTest, DiagAndRestartPassWhatTheCallerIs) {
  Sess admin = stepup.Seed("admin");
  const std::string org = admin.org;
  const Time closes = FromUnixSeconds(1'900'000'000);
  const std::string dev = NewID("dev");
  // A device text not of its form reaches the plane's refusal with the text
  // as typed, before any window is touched; unbuilt, the plane refuses as
  // it refuses a window.
  for (std::string_view bad : {"dev_1", "", "DEV_X"}) {
    Response r =
        Run(api.Operator(), "diag", {{"org", S(org)}, {"device", S(bad)}, {"minutes", J("5")}});
    // No fake is installed yet, so both calls meet the unbuilt plane, and the malformed and the
    // well-formed device must give the same error text.
    EXPECT_EQ(r.error, Run(api.Operator(), "diag",
                           {{"org", S(org)}, {"device", S(dev)}, {"minutes", J("5")}})
                           .error)
        << bad;
  }
  std::vector<std::string> refused;
  core::ports::testing::EdgeFuncs& edge = core::ports::testing::FakeEdge(core);
  // Records the device text and minutes as they arrive, to show that nothing is normalised or
  // replaced on the way to the refusal.
  edge.EdgeDiagNotPlaced = [&](const OrgID& o, std::string_view device, int64_t minutes) {
    refused.push_back(fmt::format("{} {} {}", o, device, minutes));
    return core::Refusef("{} isn't placed", device);
  };
  std::vector<int64_t> asked;
  edge.SetEdgeDiag = [&](const Context&, const OrgID&, const DeviceID& device, int64_t minutes,
                         std::string_view) -> Result<Time> {
    EXPECT_EQ(device.Text(), dev);
    asked.push_back(minutes);
    // Plays the plane's upper limit, so the test can see that the verb passes 61 on instead of
    // stopping it.
    if (minutes > 60) return Fail(core::Refusef("minutes is 0 (close) to 60"));
    return closes;
  };
  // Both the device and the minutes are bad. The answer must be about the device, and the call
  // must leave no entry in asked.
  Response bad =
      Run(api.Operator(), "diag", {{"org", S(org)}, {"device", S("dev_1")}, {"minutes", J("61")}});
  EXPECT_EQ(bad.error, "refused by policy: dev_1 isn't placed");
  EXPECT_EQ(refused, std::vector<std::string>{org + " dev_1 61"});
  Response close =
      Run(api.Operator(), "diag", {{"org", S(org)}, {"device", S(dev)}, {"minutes", J("0")}});
  ASSERT_TRUE(close.ok) << close.error;
  EXPECT_EQ(api.Member(close, "open"), "false");
  // The fake returns a time for a close too, so an absent until proves that the verb drops it.
  EXPECT_EQ(api.Member(close, "until"), "<absent>");
  Response open =
      Run(api.Operator(), "diag", {{"org", S(org)}, {"device", S(dev)}, {"minutes", J("60")}});
  ASSERT_TRUE(open.ok) << open.error;
  EXPECT_EQ(api.Member(open, "open"), "true");
  EXPECT_EQ(api.Member(open, "until"), R"("2030-03-17T17:46:40Z")");
  Response over =
      Run(api.Operator(), "diag", {{"org", S(org)}, {"device", S(dev)}, {"minutes", J("61")}});
  EXPECT_EQ(over.error, "refused by policy: minutes is 0 (close) to 60");
  // The values are 0, 60 and 61 in call order. The earlier 61 for "dev_1" is missing from the
  // list, which confirms that a malformed device never reached SetEdgeDiag.
  EXPECT_EQ(asked, (std::vector<int64_t>{0, 60, 61}));

  // The restart's org-role flag is set exactly when the caller isn't the operator.
  std::vector<core::PlacementAsk> asks;
  // Keeps each request whole, so that the fields the verb fills in from the caller can be compared
  // after both calls.
  core::ports::testing::FakeJobs(core).RestartPlacement =
      [&](const Context&, const core::PlacementAsk& a) -> Result<core::RestartResult> {
    asks.push_back(a);
    return core::RestartResult{.org = a.org,
                               .device = "dev_2",
                               .kind = "lighthouse",
                               .placement = "plc_1",
                               .seq = 4,
                               .restarted = true};
  };
  const Args args{
      {"org", S(org)}, {"device", S("dev_2")}, {"kind", S("lighthouse")}, {"ref", S("op-7")}};
  Principal p = api.Caller(admin, {Role::kAdmin});
  // The proof covers the arguments with the ref included, so args is built once and used for the
  // proof and for both calls.
  p.StepUp = api.ProofFor(admin, "edge restart", args);
  Response mine = Run(p, "restart", args);
  ASSERT_TRUE(mine.ok) << mine.error;
  EXPECT_EQ(mine.result.text, R"({"org":")" + org +
                                  R"(","device":"dev_2","kind":"lighthouse","placement":"plc_1",)"
                                  R"("seq":4,"restarted":true})");
  ASSERT_TRUE(Run(api.Operator(), "restart", args).ok);
  // Both requests must have arrived before they are indexed: the Admin's is first and the
  // operator's second. The arguments were the same, so org_role and actor differ because of the
  // caller alone.
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_TRUE(asks[0].org_role);
  EXPECT_EQ(asks[0].actor, "user:" + admin.user);
  EXPECT_EQ(asks[0].org.Text(), org);
  EXPECT_EQ(asks[0].ref, "op-7");
  EXPECT_FALSE(asks[1].org_role);
  EXPECT_EQ(asks[1].actor, "operator:local");
}

}  // namespace verbs_edge_test
}  // namespace korvel::adminapi::testing
