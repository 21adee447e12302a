/*
 * Tests the verb table and the rules attached to its rows. The table tests cover replacement by
 * key, sorting, lookup and first use from several threads. The rule tests build rows with Row, set
 * their exemption and batch columns, and compare step-up, batch and window decisions with a table
 * of expected values. The rest pin down actor and role names, the JSON form of a verb, the fixed
 * key sets and the small helpers that handlers and rows share.
 */
#include "adminapi/verbs.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/test_ids.h"
#include "render/profile/korvel.h"

namespace korvel::adminapi {
namespace verbs_test {

using adminclient::Args;

// S encodes its text as a JSON string, while J takes text that is already JSON. So S("null") is a
// four-letter string and J("null") is the null value.
json::RawJson S(std::string_view s) { return json::RawJson{json::Marshal(s)}; }
json::RawJson J(std::string_view text) { return json::RawJson{std::string(text)}; }

// Rows are admin writes unless told otherwise, so in the rule tests a row needs step-up until an
// exemption applies.
Verb Row(std::string noun, std::string verb, bool write = true) {
  return Verb{
      .noun = std::move(noun), .verb = std::move(verb), .write = write, .role = VerbRole::kAdmin};
}

TEST(AdminVerbsTable, LaterVerbsReplaceAndTheListIsSortedByKey) {
  Verb first = Row("org", "show", false);
  first.help = "built in";
  Verb later = Row("org", "show", false);
  later.help = "from Extra";
  // The input is unsorted and holds "org show" twice with different help, so both ordering and
  // replacement are exercised.
  const VerbTable s({Row("org", "overview"), first, Row("edge", "rollout status"),
                     Row("edge", "rollout"), later, Row("org", "nat-prefix add"),
                     Row("acceptance", "list")});

  std::vector<std::string> keys;
  for (const Verb& v : s.All()) keys.push_back(v.Key());
  // The built-in rows, the domain sets, then these, each key once, in byte
  // order.
  std::set<std::string> want{"acceptance list",    "edge rollout", "edge rollout status",
                             "org nat-prefix add", "org overview", "org show"};
  // The table adds these rows by itself, so they belong in the expected list too. The set drops
  // repeats and sorts by bytes, which puts "edge rollout" before "edge rollout status".
  for (const Verb& v : builtin()) want.insert(v.Key());
  for (const Verb& v : domainVerbs()) want.insert(v.Key());
  EXPECT_EQ(keys, std::vector<std::string>(want.begin(), want.end()));
  const Verb* show = s.Lookup("org", "show");
  ASSERT_NE(show, nullptr);
  EXPECT_EQ(show->help, "from Extra");
  EXPECT_NE(s.Lookup("org", "nat-prefix add"), nullptr);
  // Both splits join to the same key, "org nat-prefix add", so Lookup has to match noun and verb
  // separately and not just the joined text.
  EXPECT_EQ(s.Lookup("org nat-prefix", "add"), nullptr);
  EXPECT_EQ(s.Lookup("org", "nope"), nullptr);
}

TEST(AdminVerbsTable, BuiltOnceUnderConcurrentFirstRequests) {
  std::vector<Verb> extra;
  for (int i = 0; i < 50; ++i) extra.push_back(Row("noun", "verb" + std::to_string(i)));
  const VerbTable s(std::move(extra));
  // Addresses are collected, not contents: equal pointers prove that the threads were served from
  // one built table.
  std::vector<const std::vector<Verb>*> seen(8);
  std::vector<const Verb*> found(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot i, so the two vectors need no lock; the table is the only
  // thing the threads contend for.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      found[i] = s.Lookup("noun", "verb7");
      seen[i] = &s.All();
    });
  // The slots may be read only once their writers have been joined.
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(found[i], found[0]);
  }
  std::set<std::string> builtins;
  for (const Verb& v : builtin()) builtins.insert(v.Key());
  for (const Verb& v : domainVerbs()) builtins.insert(v.Key());
  // The exact sum also shows that none of the 50 extra keys replaced a built-in one.
  EXPECT_EQ(seen[0]->size(), builtins.size() + 50u);
  ASSERT_NE(found[0], nullptr);
  EXPECT_EQ(found[0]->verb, "verb7");
}

// Verbs shaped as the rows whose exemption and batch columns are set.
struct Rules {
  // Carries both conditions: ExemptIf decides whether the arguments need step-up at all, and
  // BatchIf whether they may share one.
  Verb deviceSet = [] {
    Verb v = Row("device", "set");
    v.step_up_exempt = "a rename is a label";
    v.ExemptIf = onlyArgs({"org", "device", "name"});
    v.batch = true;
    v.BatchIf = batchDeviceSet;
    return v;
  }();
  Verb orgDelete = [] {
    Verb v = Row("org", "delete");
    v.step_up_exempt = "finishes the key retire the Owner's signer-verified approval fixed";
    v.ExemptIf = onlyFinish;
    return v;
  }();
  Verb siteAdd = [] {
    Verb v = Row("site", "add");
    v.step_up_exempt = "a new site with only a name changes no reachability";
    v.ExemptIf = onlyArgs({"org", "name"});
    v.batch = true;
    return v;
  }();
  Verb orgSet = [] {
    Verb v = Row("org", "set");
    v.batch = true;
    v.BatchIf = batchOrgSetting;
    return v;
  }();
  Verb codeCreate = [] {
    Verb v = Row("code", "create");
    v.batch = true;
    v.BatchIf = batchDeviceCodes;
    return v;
  }();
  // Has batch but no BatchIf, so its arguments matter only through the exemption.
  Verb natPrefix = [] {
    Verb v = Row("org", "nat-prefix add");
    v.step_up_exempt = "finishes what the Owner's signer-verified approval fixed";
    v.ExemptIf = onlyFinish;
    v.batch = true;
    return v;
  }();
  Verb status = Row("release", "status", false);
  Verb deviceRelease = [] {  // Batch set, but listed in neverBatch
    Verb v = Row("device", "release");
    v.batch = true;
    return v;
  }();
  // Has batch set, yet is expected never to batch because its role is the operator's.
  Verb halt = [] {
    Verb v = Row("release", "halt");
    v.role = VerbRole::kOperator;
    v.batch = true;
    return v;
  }();
  // Has a reason but no ExemptIf, which makes the exemption unconditional.
  Verb exemptAlways = [] {
    Verb v = Row("owner", "bind");
    v.step_up_exempt = "bootstrap";
    return v;
  }();
};

TEST(AdminVerbsRules, StepUpBatchAndWindow) {
  Rules r;
  // These names are exactly the ones deviceSet's ExemptIf allows, so this is the exempt rename.
  // Adding zone leaves that list and calls for step-up, but can still be batched; adding public as
  // well rules out batching.
  const Args dev{{"org", S("o")}, {"device", S("d")}, {"name", S("n")}};
  Args devZone = dev;
  devZone["zone"] = S("z");
  Args devPublic = devZone;
  devPublic["public"] = S("1.2.3.4:4242");
  struct Case {
    const char* name;
    const Verb* v;
    Args args;
    // The expected answers nest: in these rows window is true only where batch is, and batch only
    // where step is. An exempt call is therefore expected to be false in all three. "nat-prefix
    // add" shows batch without window, since its key is on the window exclusion list.
    bool step, batch, window;
  } cases[] = {
      {"device set rename", &r.deviceSet, dev, false, false, false},
      {"device set zone", &r.deviceSet, devZone, true, true, true},
      {"device set public", &r.deviceSet, devPublic, true, false, false},
      {"device set ring",
       &r.deviceSet,
       {{"zone", S("z")}, {"ring", J("null")}},
       true,
       false,
       false},
      {"org delete finishing",
       &r.orgDelete,
       {{"org", S("o")}, {"approval", S("apr")}},
       false,
       false,
       false},
      {"org delete empty approval",
       &r.orgDelete,
       {{"org", S("o")}, {"approval", S("")}},
       true,
       false,
       false},
      {"org delete cancel",
       &r.orgDelete,
       {{"org", S("o")}, {"approval", S("apr")}, {"cancel", J("true")}},
       true,
       false,
       false},
      {"site add nothing", &r.siteAdd, {}, false, false, false},
      {"site add lan",
       &r.siteAdd,
       {{"name", S("hq")}, {"lan", S("10.0.0.0/24")}},
       true,
       true,
       true},
      {"org set schedule", &r.orgSet, {{"key", S("dormant_after")}}, true, true, true},
      {"org set schedule reset",
       &r.orgSet,
       {{"key", S("dormant_after")}, {"reset", J("false")}},
       true,
       false,
       false},
      {"org set security", &r.orgSet, {{"key", S("require_sso")}}, true, false, false},
      {"code create device", &r.codeCreate, {{"kind", S("device")}}, true, true, false},
      {"code create fleet ring",
       &r.codeCreate,
       {{"kind", S("fleet")}, {"ring", S("early")}},
       true,
       false,
       false},
      {"code create infra", &r.codeCreate, {{"kind", S("infra")}}, true, false, false},
      {"nat-prefix add", &r.natPrefix, {{"org", S("o")}}, true, true, false},
      {"nat-prefix finishing",
       &r.natPrefix,
       {{"org", S("o")}, {"approval", S("apr")}},
       false,
       false,
       false},
      {"a read", &r.status, {{"org", S("o")}}, false, false, false},
      {"never batched", &r.deviceRelease, {}, true, false, false},
      {"operator's", &r.halt, {}, true, false, false},
      {"always exempt", &r.exemptAlways, {{"x", S("y")}}, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v->NeedsStepUp(c.args), c.step) << c.name;
    EXPECT_EQ(c.v->CanBatch(c.args), c.batch) << c.name;
    EXPECT_EQ(c.v->WindowEligible(c.args), c.window) << c.name;
  }
}

TEST(AdminVerbsRules, ActorAndRole) {
  const std::string usr = "usr_" + std::string(26, '1'), kid = "k" + std::string(26, 'a');
  const PersonID user = ParsedPerson(usr);
  const KeyID key = ParsedKey(kid);
  // Actor prefers the operator, then the user, then the device, so an operator with a User set is
  // still "operator:local". Standing picks the highest role wherever it is listed: tech with owner
  // gives owner, viewer with requester gives requester, and no roles give an empty name.
  struct Case {
    Principal p;
    std::string actor, role;
  } cases[] = {
      {{.Operator = true, .User = user, .Roles = {Role::kOwner}}, "operator:local", "operator"},
      {{.Device = key, .User = user, .Roles = {Role::kViewer, Role::kAdmin}},
       "user:" + usr,
       "admin"},
      {{.Device = key, .Roles = {Role::kTech, Role::kOwner}}, "device:" + kid, "owner"},
      {{.Device = key, .Roles = {Role::kViewer, Role::kRequester}}, "device:" + kid, "requester"},
      {{.Device = key, .Roles = {}}, "device:" + kid, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Actor(c.p), c.actor);
    EXPECT_EQ(Standing(c.p).Name(), c.role) << c.actor;
  }
}

TEST(AdminVerbsRules, WireFormLeavesProcessFieldsAndEmptyFlagsOut) {
  Verb read{.noun = "release",
            .verb = "status",
            .help = "h",
            .args = {orgArg, {.name = "ring", .type = "string", .help = "r"}},
            .role = VerbRole::kViewer,
            .OperatorWhy = "never sent"};
  // Set so the comparison below shows that a function member, like OperatorWhy, never reaches the
  // JSON.
  read.ExemptIf = onlyFinish;
  // False or empty optional flags (bootstrap, step_up_exempt, batch, and an argument's required)
  // are left out, while write and dry_run are written even when false.
  EXPECT_EQ(
      json::Marshal(read),
      R"({"noun":"release","verb":"status","help":"h","args":[{"name":"org","type":"string",)"
      R"("required":true,"help":"org handle or id"},{"name":"ring","type":"string","help":"r"}],)"
      R"("write":false,"dry_run":false,"role":"viewer"})");
  Verb write{.noun = "owner",
             .verb = "bind",
             .write = true,
             .dry_run = true,
             .role = VerbRole::kViewer,
             .bootstrap = true,
             .step_up_exempt = "a <first> bind",
             .batch = true};
  EXPECT_EQ(json::Marshal(write),
            R"({"noun":"owner","verb":"bind","help":"","args":[],"write":true,"dry_run":true,)"
            R"("role":"viewer","bootstrap":true,"step_up_exempt":"a \u003cfirst\u003e bind",)"
            R"("batch":true})");
}

TEST(AdminVerbsRules, FixedSetsAndConditions) {
  // The function is called once for begin and once for end, so it has to return the same container
  // both times.
  std::set<std::string_view> never(neverBatchKeys().begin(), neverBatchKeys().end());
  EXPECT_EQ(never.size(), 81u);  // no key listed twice
  for (std::string_view k : never) EXPECT_TRUE(neverBatch(k)) << k;
  EXPECT_FALSE(neverBatch("device set"));
  for (std::string_view k : {"org delete", "approval approve", "session end", "org abandon"})
    EXPECT_TRUE(orgStateExempt(k)) << k;
  EXPECT_FALSE(orgStateExempt("org set"));
  // These settings are on both lists, which is why the dormant_after case above is batchable and
  // window eligible while require_sso is neither.
  for (std::string_view k : {"dormant_after", "reaper", "reaper_forget_after", "checkin_interval_s",
                             "checkin_jitter_s"}) {
    EXPECT_TRUE(batchSettings(k)) << k;
    EXPECT_TRUE(windowSettings(k)) << k;
  }
  EXPECT_FALSE(batchSettings("require_sso"));
  EXPECT_TRUE(windowExcluded("org nat-prefix add"));
  EXPECT_FALSE(windowExcluded("device set"));

  Result<render::profile::KorvelProfile> p = render::profile::Korvel();
  ASSERT_TRUE(p);
  // The port is taken from the rendered profile, so the help text must follow a change of
  // listen_port and not carry a number of its own.
  std::string port = std::to_string(p->listen_port);
  EXPECT_NE(siteRelayHelp().find("203.0.113.7:" + port + ")"), std::string::npos);
  EXPECT_NE(siteRelayHelp().find("UDP port " + port + " (where"), std::string::npos);

  EXPECT_TRUE(onlyFinish({{"approval", S("apr")}}));
  // The approval must be a JSON string: a number doesn't count as finishing, and neither does the
  // empty string in the "org delete empty approval" case.
  EXPECT_FALSE(onlyFinish({{"approval", J("1")}}));
  // No arguments at all pass, since nothing lies outside the list. An unlisted name fails even
  // when its value is null: presence counts, not the value.
  EXPECT_TRUE(onlyArgs({"org"})({}));
  EXPECT_FALSE(onlyArgs({"org"})({{"org", S("o")}, {"x", J("null")}}));

  // ok turns a bare result into an answer: success becomes {"ok":true}, and a failure keeps its
  // error text and leaves the answer null.
  RunAnswer yes = ok(Ok());
  ASSERT_TRUE(yes.err);
  EXPECT_EQ(json::Marshal(yes.answer), R"({"ok":true})");
  RunAnswer no = ok(Fail(Error::New("broke")));
  ASSERT_FALSE(no.err);
  EXPECT_EQ(no.err.error().text(), "broke");
  EXPECT_TRUE(no.answer.is_null());
}

}  // namespace verbs_test
}  // namespace korvel::adminapi
