/*
 * Runs the rule, profile, zone and egress verbs through the admin dispatch and checks both the
 * answer and the rows left in the database. Calls go through Run as a given principal, or through
 * Stepped when a session caller needs a step-up proof for the write. Notices gather in api.notices
 * behind api.mu, so a test clears that list before the call it wants to judge. Two plain tests
 * call profilePorts and techRuleAlert directly and use no database fixture.
 */
#include "adminapi/verbs_policy.h"

#include <gtest/gtest.h>

#include <variant>

#include "adminapi/test_adminapi_fixture.h"
#include "base/test_ids.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/ports/edge_plane.h"
#include "core/ports/testing/edge_plane.h"
#include "core/ports/testing/integrations.h"

namespace korvel::adminapi::testing {
namespace verbs_policy_test {

using adminclient::Args;
using adminclient::Response;

class PolicyVerbsTest : public AdminFixture {
 protected:
  Response Run(const Principal& p, std::string_view noun, std::string_view verb, Args args,
               bool dry = false) {
    return Do(api.server(), ctx, p, noun, verb, {.args = std::move(args), .dry_run = dry});
  }
  // A session caller's write with its own step-up.
  Response Stepped(const Sess& s, std::vector<Role> roles, std::string_view noun,
                   std::string_view verb, Args args, bool dry = false) {
    Principal p = api.Caller(s, std::move(roles));
    // The proof is made over the same "noun verb" text and the same args that Run then sends, so
    // it has to be taken before args is moved away on the next line.
    p.StepUp = api.ProofFor(s, fmt::format("{} {}", noun, verb), args);
    return Run(p, noun, verb, std::move(args), dry);
  }
  std::vector<std::string> Notices() {
    // The lock is held while the copy is made, so callers compare a snapshot that later notices
    // can't change.
    std::lock_guard l(api.mu);
    return api.notices;
  }
  void ClearNotices() {
    std::lock_guard l(api.mu);
    api.notices.clear();
  }
};

// Surrounding white space is dropped, then a text that reads whole as a signed 64-bit number
// becomes a number. Anything else stays text: "1e3" isn't a plain integer, and twenty nines exceed
// 9223372036854775807, so neither is cut short or wrapped. Port limits aren't judged at this step,
// which is why "-1" comes out as the number -1.
TEST(PolicyProfilePorts, NumbersAndTexts) {
  struct Case {
    std::string in;
    // The value holds either a number or a text, and the two never compare equal, so the number
    // 443 and the text "443" are different outcomes here.
    render::dadaze::PortValue want;
  } cases[] = {
      {" 443 ", int64_t{443}},
      {"8000-8100", "8000-8100"},
      {"80/tcp", "80/tcp"},
      {"\t22\n", int64_t{22}},
      {"+5", int64_t{5}},
      {"-1", int64_t{-1}},
      {"", ""},
      {"99999999999999999999", "99999999999999999999"},
      {"1e3", "1e3"},
  };
  for (const Case& c : cases) {
    std::vector<render::dadaze::PortValue> got = profilePorts({c.in});
    // Stops the test on a wrong size, since got[0] on an empty vector would be undefined
    // behaviour.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want) << "input " << Quote(c.in);
  }
  // The order is kept.
  EXPECT_EQ(profilePorts({"443", "8000-8100"}),
            (std::vector<render::dadaze::PortValue>{int64_t{443}, "8000-8100"}));
}

TEST_F(PolicyVerbsTest, ProfileSetPassesNumbersAndTheCoreRefusesTheRest) {
  Sess admin = stepup.Seed("admin");
  Response set = Stepped(
      admin, {Role::kAdmin}, "profile", "set",
      {{"org", S(admin.org)}, {"name", S("web")}, {"ports", J(R"(["443", " 8000-8100 "])")}});
  ASSERT_TRUE(set.ok) << set.error;
  EXPECT_EQ(set.result.text, R"({"ok":true})");
  // The bare 443 beside the quoted range shows that the number was stored as a number and that the
  // blanks around " 8000-8100 " were dropped.
  EXPECT_EQ(
      Value(fmt::format("SELECT ports::text FROM profiles WHERE org_id = '{}' AND name = 'web'",
                        admin.org)),
      R"([443, "8000-8100"])");
  // Here ports is one string instead of a list. "80/tcp" isn't a number, so it is passed on as
  // text and the refusal has to come from further down.
  Response bad = Stepped(admin, {Role::kAdmin}, "profile", "set",
                         {{"org", S(admin.org)}, {"name", S("bad")}, {"ports", S("80/tcp")}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.code, "refused") << bad.error;
  EXPECT_EQ(Count(fmt::format("FROM profiles WHERE org_id = '{}' AND name = 'bad'", admin.org)), 0);
}

// A ports text no gateway applies is refused by the verb, naming the text,
// and nothing is stored; a range a gateway reads goes in.
TEST_F(PolicyVerbsTest, RuleAddRefusesPortsNoGatewayApplies) {
  Sess admin = stepup.Seed("admin");
  // 99999 is above 65535 and 900-80 runs downwards, so both are refused with the text quoted back;
  // 80-900 has its low end first and is stored.
  struct Case {
    std::string ports;
    std::string error;  // empty: taken
  } cases[] = {
      {"99999",
       R"(refused by policy: ports "99999": a rule opens any, profiles, a port or a lo-hi range of )"
       R"(ports, 1-65535 (lo below hi))"},
      {"900-80",
       R"(refused by policy: ports "900-80": a rule opens any, profiles, a port or a lo-hi range )"
       R"(of ports, 1-65535 (lo below hi))"},
      {"80-900", ""},
  };
  for (const Case& c : cases) {
    // The id is built from the ports text, such as in-80-900, so the count below can only find the
    // row of this case.
    Response r = Run(api.Operator(), "rule", "add",
                     {{"org", S(admin.org)},
                      {"id", S("in-" + c.ports)},
                      {"ports", S(c.ports)},
                      {"proto", S("tcp")}});
    const int64_t stored = Count(fmt::format(
        "FROM firewall_rules WHERE org_id = '{}' AND id = 'in-{}'", admin.org, c.ports));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.ports << ": " << r.error;
      EXPECT_EQ(stored, 1) << c.ports;
      continue;
    }
    EXPECT_FALSE(r.ok) << c.ports;
    EXPECT_EQ(r.code, "refused") << c.ports;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(stored, 0) << c.ports;
  }
}

// Who is told of a rule or profile change: a change by someone below Admin,
// committed and no dry run, and only that.
TEST_F(PolicyVerbsTest, TechChangeNotice) {
  Sess tech = stepup.Seed("tech");
  // The Admin and the Owner are seeded into the Tech's org, so the cases differ by the caller's
  // role and not by the org changed.
  Sess admin = stepup.Seed("admin", "", ParsedOrg(tech.org));
  Sess owner = stepup.Seed("owner", "", ParsedOrg(tech.org));
  const std::string tactor = "user:" + tech.user;

  struct Case {
    const char* name;
    // Held as a function so that the change runs inside the loop, after the notices are cleared.
    // The cases share one org and run in table order.
    std::function<Response()> call;
    std::vector<std::string> want;  // notices after the call
  } cases[] = {
      {"a Tech's rule add without id names the argument as given",
       [&] {
         return Stepped(tech, {Role::kTech}, "rule", "add",
                        {{"org", S(tech.org)}, {"ports", S("443")}, {"proto", S("tcp")}});
       },
       {fmt::format(R"({} tech-rule-change Tech {} added the firewall rule "")", tech.org,
                    tactor)}},
      {"a Tech's rule add with an id",
       [&] {
         // The quote inside the id shows that the notice escapes the name: web"in is told as
         // "web\"in".
         return Stepped(tech, {Role::kTech}, "rule", "add",
                        {{"org", S(tech.org)},
                         {"id", S("web\"in")},
                         {"ports", S("443")},
                         {"proto", S("tcp")}});
       },
       {fmt::format(R"({} tech-rule-change Tech {} added the firewall rule "web\"in")", tech.org,
                    tactor)}},
      {"a Tech's rule remove",
       [&] {
         // Removes the rule the case before added, so these two cases must keep their order.
         return Stepped(tech, {Role::kTech}, "rule", "remove",
                        {{"org", S(tech.org)}, {"id", S("web\"in")}});
       },
       {fmt::format(R"({} tech-rule-change Tech {} removed the firewall rule "web\"in")", tech.org,
                    tactor)}},
      {"a Tech's profile set and remove",
       [&] {
         Response r = Stepped(tech, {Role::kTech}, "profile", "set",
                              {{"org", S(tech.org)}, {"name", S("p1")}, {"ports", S("22")}});
         // A failed set is returned at once, so the loop reports its error and not that of a
         // remove with nothing to act on.
         if (!r.ok) return r;
         return Stepped(tech, {Role::kTech}, "profile", "remove",
                        {{"org", S(tech.org)}, {"name", S("p1")}});
       },
       {fmt::format(R"({} tech-rule-change Tech {} set the port profile "p1")", tech.org, tactor),
        fmt::format(R"({} tech-rule-change Tech {} removed the port profile "p1")", tech.org,
                    tactor)}},
      {"an Admin's change",
       [&] {
         return Stepped(admin, {Role::kAdmin}, "rule", "add",
                        {{"org", S(tech.org)}, {"ports", S("80")}, {"proto", S("tcp")}});
       },
       {}},
      {"an Owner's change",
       [&] {
         return Stepped(owner, {Role::kOwner}, "profile", "set",
                        {{"org", S(tech.org)}, {"name", S("p3")}, {"ports", S("24")}});
       },
       {}},
      {"the operator's change",
       [&] {
         return Run(api.Operator(), "rule", "add",
                    {{"org", S(tech.org)}, {"ports", S("81")}, {"proto", S("tcp")}});
       },
       {}},
      {"a Tech's dry run",
       [&] {
         // The trailing true asks for a dry run: the call succeeds, yet nobody is told.
         return Stepped(tech, {Role::kTech}, "rule", "add",
                        {{"org", S(tech.org)}, {"ports", S("82")}, {"proto", S("tcp")}}, true);
       },
       {}},
      {"a Tech's failed change",
       [&] {
         return Stepped(tech, {Role::kTech}, "rule", "remove",
                        {{"org", S(tech.org)}, {"id", S("no-such-rule")}});
       },
       {}},
  };
  for (Case& c : cases) {
    ClearNotices();
    Response r = c.call();
    // The expected outcome is picked by the word "failed" in the case's name, so renaming a case
    // can change what is checked.
    if (std::string_view(c.name).find("failed") != std::string_view::npos) {
      EXPECT_FALSE(r.ok) << c.name;
    } else {
      EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
    }
    // The whole list is compared, so an extra notice, a missing one or a wrong order fails the
    // case.
    EXPECT_EQ(Notices(), c.want) << c.name;
  }
}

// One label is told for each caller: with Viewer and Tech together it is Tech, and with no role it
// is "Someone without a role". The name a\b is told in quotes with its backslash doubled.
TEST(PolicyTechRuleAlert, LabelsOfRolesBelowAdmin) {
  core::Core c;
  std::vector<std::string> got;
  // The hook writes to got by reference; the loop empties got before each call, so one case's
  // message can't count for the next.
  core::ports::testing::FakeIntegrations(c).Notify =
      [&](const Context&, std::string_view org, std::string_view kind, std::string_view msg) {
        got.push_back(fmt::format("{} {} {}", org, kind, msg));
      };
  Server s(ServerDeps{.Core = c});
  Context ctx;
  const std::string kUser = "usr_" + std::string(26, '1');
  struct Case {
    std::vector<Role> roles;
    std::string want;  // {} the person
  } cases[] = {
      {{Role::kRequester},
       R"(org_a tech-rule-change Requester user:{} set the port profile "a\\b")"},
      {{Role::kViewer}, R"(org_a tech-rule-change Viewer user:{} set the port profile "a\\b")"},
      {{}, R"(org_a tech-rule-change Someone without a role user:{} set the port profile "a\\b")"},
      {{Role::kViewer, Role::kTech},
       R"(org_a tech-rule-change Tech user:{} set the port profile "a\\b")"},
  };
  for (const Case& k : cases) {
    got.clear();
    Principal p{.Org = ParsedOrg("org_a"), .User = ParsedPerson(kUser), .Roles = k.roles};
    techRuleAlert(s, ctx, p, ParsedOrg("org_a"), "set the port profile", "a\\b", Ok());
    // The pattern is picked at run time, so fmt::runtime is needed: fmt otherwise wants a format
    // string it can check while compiling.
    EXPECT_EQ(got, std::vector<std::string>{fmt::format(fmt::runtime(k.want), kUser)});
  }
  // No hook set: nothing happens.
  core::ports::testing::FakeIntegrations(c).Notify = nullptr;
  // Nothing is compared here; the test passes when the call returns with the hook empty.
  techRuleAlert(s, ctx, Principal{.User = ParsedPerson(kUser), .Roles = {Role::kTech}},
                ParsedOrg("org_a"), "x", "y", Ok());
}

// A Tech's change that runs as an item of an approved change request tells
// the org only once the request's shared transaction commits.
TEST_F(PolicyVerbsTest, TechNoticeWaitsForTheSharedTransaction) {
  Sess tech = stepup.Seed("tech");
  // The row's Run is called directly, past the dispatch, so the principal below carries no step-up
  // proof.
  const Verb* set = Lookup(api.server(), "profile", "set");
  ASSERT_NE(set, nullptr);
  Principal p = api.Caller(tech, {Role::kTech});
  auto item = [&](std::string name) {
    return Args{{"org", S(tech.org)}, {"name", S(name)}, {"ports", S("22")}};
  };

  ClearNotices();
  Status rolled = core.DB->Shared(ctx, tech.org, [&](const Context& shared) -> Status {
    RunAnswer a = set->Run(shared, api.server(), p, item("rolled"));
    // err is a status that is true on success, so this expects the change itself to have worked
    // before the transaction is given up.
    EXPECT_TRUE(a.err) << a.err.error().text();
    EXPECT_TRUE(Notices().empty()) << "told inside the transaction";
    // Failing the callback rolls back everything done in it, including the profile that was just
    // set. Both the row and the notice must then be absent.
    return Fail(Error::New("a later item failed"));
  });
  EXPECT_FALSE(rolled);
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(Count(fmt::format("FROM profiles WHERE org_id = '{}' AND name = 'rolled'", tech.org)),
            0);

  Status committed = core.DB->Shared(ctx, tech.org, [&](const Context& shared) -> Status {
    RunAnswer a = set->Run(shared, api.server(), p, item("kept"));
    // Checked inside the callback, while the transaction is still open; the same list is read
    // again after Shared has returned.
    EXPECT_TRUE(Notices().empty()) << "told before the commit";
    return a.err;
  });
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(Notices(), std::vector<std::string>{fmt::format(
                           R"({} tech-rule-change Tech user:{} set the port profile "kept")",
                           tech.org, tech.user)});
}

TEST_F(PolicyVerbsTest, ZoneSwitchesOnlyWhenPresent) {
  Sess admin = stepup.Seed("admin");
  // Reads the four switches as one text, in the order takes_profiles, ping, techs_only, shareable.
  // "false true false true" thus means ping and shareable are on.
  auto zone = [&](std::string_view name) {
    return Value(
        fmt::format("SELECT takes_profiles || ' ' || ping || ' ' || techs_only || ' ' || "
                    "shareable FROM net_zones WHERE org_id = '{}' AND name = '{}'",
                    admin.org, name));
  };
  Response add = Run(api.Operator(), "fwzone", "add",
                     {{"org", S(admin.org)},
                      {"name", S("lab")},
                      {"colour", S("zone.user")},
                      {"ping", J("true")},
                      {"shareable", J("true")}});
  ASSERT_TRUE(add.ok) << add.error;
  EXPECT_EQ(zone("lab"), "false true false true");  // takes_profiles not given: off

  // The steps act on one zone in turn, so each expected text builds on the one before: shareable
  // goes off, then takes_profiles on, then ping off. A switch left out of the call must keep its
  // value and not fall back to off.
  struct Step {
    Args args;
    std::string want;
  } steps[] = {
      {{{"rename", S("lab")}}, "false true false true"},  // nothing but a same-name rename
      {{{"shareable", J("false")}}, "false true false false"},
      {{{"takes_profiles", J("true")}}, "true true false false"},
      {{{"ping", J("false")}}, "true false false false"},
  };
  for (Step& st : steps) {
    st.args["org"] = S(admin.org);
    st.args["name"] = S("lab");
    Response r = Run(api.Operator(), "fwzone", "set", st.args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.result.text, "{}") << "no profiles cleared";
    EXPECT_EQ(zone("lab"), st.want) << json::Marshal(st.args);
  }

  Response listed = Run(api.Operator(), "fwzone", "list", {{"org", S(admin.org)}});
  ASSERT_TRUE(listed.ok) << listed.error;
  // Matches the state after the last step, so the listing is shown to read the changed row and not
  // the one first added.
  EXPECT_NE(listed.result.text.find(R"("name":"lab","takes_profiles":true,"ping":false)"),
            std::string::npos)
      << listed.result.text;
}

TEST_F(PolicyVerbsTest, ListingsAnswerTheStoredRows) {
  Sess admin = stepup.Seed("admin");
  ASSERT_TRUE(Run(api.Operator(), "rule", "add",
                  {{"org", S(admin.org)}, {"id", S("r1")}, {"ports", S("22")}, {"proto", S("tcp")}})
                  .ok);
  Response rules = Run(api.Caller(admin, {Role::kViewer}), "rule", "list", {{"org", S(admin.org)}});
  ASSERT_TRUE(rules.ok) << rules.error;
  Result<boost::json::value> v = json::Parse(rules.result.text);
  ASSERT_TRUE(v && v->is_array()) << rules.result.text;
  bool found = false;
  for (const boost::json::value& r : v->as_array()) {
    const boost::json::object& o = r.as_object();
    // The listing may hold other rules, so the row is picked by id, and found makes sure that the
    // loop didn't pass by matching nothing.
    if (o.at("id") != "r1") continue;
    found = true;
    EXPECT_EQ(o.at("org_id"), admin.org.c_str());
    EXPECT_EQ(o.at("ports"), "22");
    EXPECT_EQ(o.at("proto"), "tcp");
    EXPECT_EQ(o.at("created_by"), "operator:local");
  }
  EXPECT_TRUE(found) << rules.result.text;

  // The catalog's profiles first, each with a null org.
  Response profiles =
      Run(api.Caller(admin, {Role::kViewer}), "profile", "list", {{"org", S(admin.org)}});
  ASSERT_TRUE(profiles.ok) << profiles.error;
  EXPECT_TRUE(profiles.result.text.starts_with(R"([{"org_id":null,)")) << profiles.result.text;
}

// The three status rows reach the core with their own target: each
// refusal below names the move the core was asked for.
TEST_F(PolicyVerbsTest, EgressStatusRowsPassTheirStatus) {
  const OrgID org = SeedOrg("10.9.0.0/24");
  std::string site = NewID("site");
  Sql(fmt::format(
      "INSERT INTO sites (org_id, id, slug, lan_cidrs) VALUES ('{}', '{}', 'hq', '{{}}')", org,
      site));
  auto seed = [&](std::string_view name, std::string_view status, std::string_view cidr) {
    Sql(
        fmt::format("INSERT INTO egress_rows (org_id, name, status, cidrs, anchor_sites, "
                    "device_scope, exit_addrs) VALUES ('{}', '{}', '{}', '{{{}}}', '{{{}}}', "
                    "'{{\"ips\":[],\"org_wide\":true}}', '{{}}')",
                    org, name, status, cidr, site));
  };
  seed("a", "arming", "52.27.1.0/24");
  seed("r", "retired", "52.27.2.0/24");
  struct Case {
    std::string verb, row, error;
  } cases[] = {
      {"arm", "a", "refused by policy: egress a is arming: only a declared row is armed"},
      {"deactivate", "r", "refused by policy: egress r is retired: it is already retired"},
      {"activate", "r", "refused by policy: egress r is retired: arm it first (egress arm)"},
  };
  for (const Case& c : cases) {
    // The rows a and r are refused with different texts for each verb, so a verb wired to another
    // status would give the wrong error.
    Response r = Run(api.Operator(), "egress", c.verb, {{"org", S(org)}, {"name", S(c.row)}});
    EXPECT_EQ(r.error, c.error) << c.verb;
  }

  // A row declared through the verb, then retired by it; the org has no
  // hosted edge instances nor site relays.
  core::ports::testing::FakeEdge(core).PlacedInstances =
      [](const Context&, store::Tx&,
         const OrgID&) -> Result<std::map<std::string, core::PlacedInstance>> { return {}; };
  core::ports::testing::FakeEdge(core).SiteRelays =
      [](const Context&, store::Tx&,
         const OrgID&) -> Result<std::map<std::string, core::SiteRelay>> { return {}; };
  Response declared = Run(api.Operator(), "egress", "declare",
                          {{"org", S(org)},
                           {"name", S("out")},
                           {"cidrs", S("52.20.1.0/24")},
                           {"anchor_sites", S("hq")},
                           {"org_wide", J("true")}});
  ASSERT_TRUE(declared.ok) << declared.error;
  ASSERT_TRUE(
      Run(api.Operator(), "egress", "deactivate", {{"org", S(org)}, {"name", S("out")}}).ok);
  // The site was named by its slug "hq" in the call, but the row holds its id, and the anchor
  // stays on the row after it is retired.
  EXPECT_EQ(Value(fmt::format("SELECT status || ' ' || anchor_sites::text FROM egress_rows WHERE "
                              "org_id = '{}' AND name = 'out'",
                              org)),
            fmt::format("retired {{{}}}", site));
}

}  // namespace verbs_policy_test
}  // namespace korvel::adminapi::testing
