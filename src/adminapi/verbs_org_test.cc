/*
 * Drives the org, posture, CA, trust and audit verbs through the dispatcher, and checks both the
 * answer and what the call left behind in the database and in the list of sent notices. The tests
 * on the first fixture share one org seeded in SetUp and call it as the operator or as a session
 * that can carry a step-up proof. A change guarded by the posture's version reads that version
 * just before it is sent. The last test creates orgs of its own on a second fixture, which has a
 * signer behind it.
 */
#include "adminapi/verbs_org.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "adminapi/adminapi.h"
#include "adminapi/test_adminapi_signer_fixture.h"
#include "adminapi/test_remote_fixture.h"
#include "base/json.h"
#include "base/test_ids.h"

namespace korvel::adminapi {
namespace verbs_org_test {

using adminclient::Args;
using adminclient::Response;
using testing::J;
using testing::S;

// An org of seeded rows, called through the dispatcher by the operator and
// by session callers with real step-up proofs.
class OrgVerbs : public testing::RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    // A skip or a fatal failure inside the base SetUp returns from that function only, so it has
    // to be asked for here. Without this the next lines would go on to use a server and a database
    // that the base never finished setting up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The fixture's stand-in for "org delete" would hide the real row.
    std::erase_if(api.Deps().Extra, [](const Verb& v) { return v.Key() == "org delete"; });
    org = SeedOrg();
  }

  // Calls a verb as the operator, with no step-up proof. The seeded org is filled in only when the
  // arguments name none, so a test can still send another org or a malformed id. Args is taken by
  // value, so the added org never shows up in the caller's map.
  Response Op(std::string_view noun, std::string_view verb, Args args, bool dry = false) {
    if (!args.contains("org")) args["org"] = S(org);
    return Do(api.server(), ctx, api.Operator(), noun, verb,
              {.args = std::move(args), .dry_run = dry});
  }
  // A session caller's call carrying a step-up proof for exactly these
  // arguments.
  Response Stepped(const Sess& s, std::vector<Role> roles, std::string_view noun,
                   std::string_view verb, Args args) {
    // The org goes in before the proof is made. The proof is then taken over the same map that is
    // sent; adding or changing an argument after ProofFor would leave a proof for a different
    // call.
    args["org"] = S(s.org);
    Principal p = api.Caller(s, std::move(roles));
    p.StepUp = api.ProofFor(s, fmt::format("{} {}", noun, verb), args);
    return Do(api.server(), ctx, p, noun, verb, {.args = args});
  }
  // Parses the answer's JSON text. Text that doesn't parse, the empty text included, comes back as
  // a JSON null, so a test should assert r.ok first and only then reach into the members.
  static boost::json::value Result(const Response& r) {
    auto v = json::Parse(r.result.text);
    return v ? *v : boost::json::value();
  }
  // Asks posture show for the version a settings change has to send back. A failed read is
  // recorded as a test failure and gives an empty string, so the calling test goes on and its
  // change is sent with no usable version.
  std::string Version(const std::string& o) {
    Response r = Op("posture", "show", {{"org", S(o)}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? std::string(Result(r).at("version").as_string()) : "";
  }
  // Returns a copy taken under the fixture's mutex, so the caller can compare sizes and index into
  // it without holding the lock. Each call takes a fresh copy; a vector kept from before a change
  // doesn't show the notice that change sent.
  std::vector<std::string> Notices() {
    std::lock_guard l(api.mu);
    return api.notices;
  }

  // The seeded org's id as text, the form a verb's argument takes. ParsedOrg turns it back into an
  // id for the helpers that want one.
  std::string org;
};

// Compares the help text the server really serves, byte for byte, with the text written out here,
// so rewording a row means changing both places. The second half sends one signed read over the
// remote listener, to show that the same rows answer there too.
TEST_F(OrgVerbs, ServedOverBothListeners) {
  remote.OpenOperatorSocket();
  std::map<std::string, std::string> help = remote.ServedHelp();
  ASSERT_FALSE(help.empty());
  const std::map<std::string, std::string>
      want =
          {
              {"org create",
               R"h(create an org: its anchor and first CA (escrowed before use) and its epoch-0 trust doc)h"},
              {"org show", R"h(show an org)h"},
              {"org ring",
               R"h(move the whole org to an update ring (canary | early | main | late; default = main): clears every device's own ring, so every device follows the org)h"},
              {"org overview",
               R"h(the Overview page's counts: devices, convergence (read, never run), and what the caller's role can act on)h"},
              {"org settings",
               R"h(the org's settings (key: JSON value; admin_device_approval as it is read, its default oidc-auto when unset; a tech lifetime stored above 10h as "10h (stored <value>; capped by the platform floor)"))h"},
              {"org list",
               R"h(list orgs: the instance operator sees every org, a session only its own)h"},
              {"org set",
               R"h(set an org setting (dormant_after, checkin_interval_s, reaper, partner_ttl, join_require_tpm, warp, ...; require_sso and discoverable: an Owner; browser_access full|admin|view|off, view recommended: any Admin lowers it, an Owner raises it; admin_device_approval oidc-auto|oidc-auto-computers|manual: any Admin lowers it, an Owner raises it; tech_selfserve_lifetime and tech_lifetime_max: at most 10h, a longer mint is refused; write_window 0|15m|1h|3h|8h|12h and write_window_browser 0|15m|same, with --from the value you read: any Admin tightens, an Owner loosens; session_length 16h|12h|8h|4h: any Admin shortens, an Owner lengthens; window_device_resume ride|ask, with --version: any Admin sets ask, an Owner ride; home_approval_ttl 2m|5m|10m|15m|30m|60m: any Admin shortens, an Owner lengthens; outside_local_approval off|1h|4h|12h|24h|72h|168h, off by default: an Owner turns it on or lengthens it, any Admin shortens or turns it off, it turns itself off 48 h after it was turned on, and off ends every local approval; --reset with --version: the setting follows the posture again))h"},
              {"posture show",
               R"h(the org's security posture: relaxed, standard or strict, or Custom when a setting was changed on its own; every security setting, its value and where it comes from, and the version a change sends back)h"},
              {"posture set",
               R"h(move the org to a security posture (relaxed, standard or strict) in one change: drops the settings set on their own; any Admin moves stricter, an Owner looser; --dry-run lists the changes)h"},
              {"org suspend", R"h(suspend an org (no cert is issued while suspended))h"},
              {"org sso-off",
               R"h(turn the org's own SSO off (an Owner): remove the IdP trust rules naming your own provider's issuer, turn require_sso off, and clear its people's SSO links; a partner's rule stays (remove one with idp trust remove))h"},
              {"org delete",
               R"h(delete an org: switched off now, purged after 14 days; --cancel undoes it inside the window (by whoever started it))h"},
              {"org deletion",
               R"h(the org's deletion in progress, if any: who started it, why, and when the purge runs)h"},
              {"org abandon",
               R"h(the instance operator: purge a never-used org now (no Owner, nothing enrolled, unregistered) and give its handle back (with hold: 90 days later))h"},
              {"org recreate",
               R"h(the instance operator, on request: a new org in a deleted, unregistered org's place, with its handle and IPv4 range only (new keys, CA and /48; devices re-enrol); returns the first Owner's invite)h"},
              {"org export",
               R"h(export an org's state to move it to another controller (no key material))h"},
              {"org import",
               R"h(import an exported org (its CA keys come by the escrow recovery ceremony))h"},
              {"ca show", R"h(the org's CAs)h"},
              {"org rename",
               R"h(change the org's display name: a new trust doc epoch, pending the Owner's approval)h"},
              {"ca rotate",
               R"h(stage a new CA and request the Owner's trust doc anchoring it (dual trust, G5))h"},
              {"ca flip", R"h(make the staged (anchored) CA active and the old one retiring)h"},
              {"ca retire",
               R"h(retire the old CA once no live cert remains; requests the Owner's trust doc without it)h"},
              {"trust show", R"h(the org's current trust doc)h"},
              {"trust handoff",
               R"h(request the Owner's trust doc naming another controller (from its discovery URL))h"},
              {"trust finish", R"h(sign an approved trust doc and make it current)h"},
              {"trust import",
               R"h(record a trust doc signed for this org elsewhere (a handoff or rollback))h"},
              {"audit query",
               R"h(audit rows, newest first (with after: oldest first from that row id). Audit is kept 365 days, then deleted automatically.)h"},
              {"audit export",
               R"h(the org's audit rows for a time range, oldest first, to check offline (the CLI: --out <file> writes them with a manifest; korvel audit verify --file checks it). Audit is kept 365 days, then deleted automatically.)h"},
              {"audit span",
               R"h(control's own count, ends and anchored heads for an audit time range (what an export of it must match). Audit is kept 365 days, then deleted automatically.)h"},
              {"acceptance list",
               R"h(the org's legal acceptance records (one device's with device))h"},
              {"audit verify",
               R"h(re-check the org's audit hash chain (an export file: korvel audit verify --file, offline). Audit is kept 365 days, then deleted automatically.)h"},
              {"doctor run",
               R"h(one self-check: the instance (the operator's) and an org (a session's own))h"},
          };
  // A key the server doesn't serve is inserted by operator[] as an empty text, so a lost row fails
  // as a mismatch under its own name. Rows served beyond this table pass unnoticed: a new verb has
  // to be added to it by hand.
  for (const auto& [key, text] : want) EXPECT_EQ(help[key], text) << key;
  // The rows without the shared org argument, and the ones whose org is optional.
  for (std::string_view key : {"org create", "org recreate", "org import"})
    EXPECT_FALSE(LookupText(api.server(), key)->HasArg("org")) << key;
  for (std::string_view key : {"org list", "doctor run"}) {
    const Verb* v = LookupText(api.server(), key);
    // HasArg is asserted first so that front() has an element to return. The next check also
    // relies on org being the first argument of these rows; putting another argument before it
    // would test the wrong one.
    ASSERT_TRUE(v->HasArg("org"));
    EXPECT_FALSE(v->args.front().required) << key;
  }

  // A signed read over the remote listener.
  Remote viewer = remote.SeedRemote("viewer", "", org);
  // The body is sealed with the viewer's own key and names the verb, while the path names it
  // again. PostRemote's result is checked in three layers: the request got an answer, the status
  // is 200, and the opened answer is ok.
  auto got = remote.PostRemote("/v1/admin/org/show",
                               remote.Sealed(viewer.d, remote.VerbBody(viewer, "org show")));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200) << got->body;
  Response r = remote.Answer(*got);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Result(r).at("id").as_string(), org);
}

TEST_F(OrgVerbs, StepUpBatchAndWindowByExample) {
  Sess owner = stepup.Seed("owner", "", ParsedOrg(org));
  // The three flags are a verb's answers for one set of arguments, not for the verb as a whole.
  // Setting dormant_after to 48h needs a step-up and may be batched and use the window, while
  // resetting the same key needs the step-up alone. An org delete with an approval and nothing
  // else needs no step-up; adding a reason, or sending the approval as an empty string, brings it
  // back.
  struct Case {
    std::string key;
    Args args;
    bool step_up, batch, window;
  } cases[] = {
      {"org set", {{"key", S("dormant_after")}, {"value", S("48h")}}, true, true, true},
      {"org set", {{"key", S("dormant_after")}, {"reset", J("true")}}, true, false, false},
      {"org set", {{"key", S("join_require_tpm")}, {"value", J("true")}}, true, false, false},
      {"org delete", {{"approval", S("apr_none")}}, false, false, false},
      {"org delete", {{"approval", S("apr_none")}, {"reason", S("x")}}, true, false, false},
      {"org delete", {{"approval", S("")}}, true, false, false},
      {"posture set", {{"preset", S("strict")}, {"version", S("v")}}, true, false, false},
      {"ca flip", {}, true, false, false},
      {"trust finish", {{"approval", S("apr_none")}}, true, false, false},
      {"audit query", {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + json::Marshal(c.args));
    const Verb* v = LookupText(api.server(), c.key);
    ASSERT_NE(v, nullptr);
    // The predicates get the arguments without the org, which is added only for the real call
    // below. They therefore have to decide from the verb's own arguments.
    EXPECT_EQ(v->NeedsStepUp(c.args), c.step_up);
    EXPECT_EQ(v->CanBatch(c.args), c.batch);
    EXPECT_EQ(v->WindowEligible(c.args), c.window);
    Args args = c.args;
    args["org"] = S(org);
    Response r =
        Do(api.server(), ctx, api.Caller(owner, {Role::kOwner}), v->noun, v->verb, {.args = args});
    // The call is made by an Owner without a proof, so the dispatcher's answer must agree with
    // NeedsStepUp. Only the code is compared: a case with no step-up may still fail for another
    // reason, such as the approval apr_none, and that is fine here.
    EXPECT_EQ(r.code == "step_up", c.step_up) << r.code << " " << r.error;
  }
}

// Checks the refusals org set gives from its arguments and its caller alone. Exactly one of value
// and reset has to be sent: a reset of false counts as not sent, while a JSON null counts as a
// value.
TEST_F(OrgVerbs, SetRefusesBeforeTheCore) {
  Sess admin = stepup.Seed("admin", "", ParsedOrg(org));
  const std::string both = "refused by policy: send --value or --reset";
  const std::string olaOff =
      "refused by policy: only an Owner turns outside_local_approval on (with their passkey "
      "step-up); the instance operator may only turn it off";
  // The rows come in pairs that differ in one thing. For require_sso it is the caller: an Admin is
  // refused, the operator gets past the check. For outside_local_approval it is the value: the
  // operator is refused for 4h but not for off.
  struct Case {
    std::string name;
    bool as_admin;
    Args args;
    std::string error;  // exact; empty: reaches the core, none of these refusals
  } cases[] = {
      {"value and reset",
       false,
       {{"key", S("dormant_after")}, {"value", S("48h")}, {"reset", J("true")}},
       both},
      {"neither", false, {{"key", S("dormant_after")}}, both},
      {"reset false is no reset",
       false,
       {{"key", S("dormant_after")}, {"reset", J("false")}},
       both},
      {"a null value is a value", false, {{"key", S("dormant_after")}, {"value", J("null")}}, ""},
      {"an Owner's key by an Admin",
       true,
       {{"key", S("require_sso")}, {"value", J("false")}},
       "refused by policy: only an Owner sets require_sso"},
      {"an Owner's key by the operator",
       false,
       {{"key", S("require_sso")}, {"value", J("false")}},
       ""},
      {"the operator turns it on",
       false,
       {{"key", S("outside_local_approval")}, {"value", S("4h")}},
       olaOff},
      {"the operator turns it off",
       false,
       {{"key", S("outside_local_approval")}, {"value", S("off")}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Admin's call carries a valid proof; without one the answer would be a demand for a
    // step-up and the refusal under test would never be reached.
    Response r = c.as_admin ? Stepped(admin, {Role::kAdmin}, "org", "set", c.args)
                            : Op("org", "set", c.args);
    if (c.error.empty()) {
      // These cases send no version and are not expected to succeed. The test only rules out the
      // three refusals by their text, so any other error, or none, passes.
      EXPECT_NE(r.error, both);
      EXPECT_NE(r.error, olaOff);
      EXPECT_FALSE(r.error.starts_with("refused by policy: only an Owner sets")) << r.error;
    } else {
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.code, "refused");
    }
  }
}

TEST_F(OrgVerbs, NoticesFollowChangesThatMovedAValue) {
  // Sends one key with a fresh version on every call, since a version read once would be stale
  // after the first change. The value is JSON text, not a plain string: true is sent bare, while
  // 48h has to bring its own quotes.
  auto set = [&](std::string_view key, std::string value, bool dry = false) {
    return Op("org", "set", {{"key", S(key)}, {"value", J(value)}, {"version", S(Version(org))}},
              dry);
  };
  Response on = set("join_require_tpm", "true");
  ASSERT_TRUE(on.ok) << on.error;
  // The size is asserted, not just expected, before the element is read: with no notice sent,
  // indexing would run past the end of the vector. The same order is kept for each notice below.
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0], fmt::format("{} security-setting-change operator:local set "
                                      "join_require_tpm from false to true",
                                      org));
  // The same value again, a dry run, a refused change and a setting
  // outside the security group send nothing.
  EXPECT_TRUE(set("join_require_tpm", "true").ok);
  Response dry = set("join_require_tpm", "false", true);
  EXPECT_TRUE(dry.ok) << dry.error;
  // The version 0 stands for a value read before someone else's change. The call goes through Op
  // directly because the set helper would put the current version in.
  Response stale = Op("org", "set",
                      {{"key", S("join_require_tpm")}, {"value", J("false")}, {"version", S("0")}});
  EXPECT_FALSE(stale.ok);
  EXPECT_TRUE(set("dormant_after", R"("48h")").ok);
  // One count covers the four calls above: the repeat, the dry run, the refused change and the
  // dormant_after change. If it fails, the notices' own text tells which of them sent one.
  EXPECT_EQ(Notices().size(), 1u);

  // The reset names the key and no value, and takes the setting from true back to the posture's
  // false. That false matters further down, where the move to strict has to report
  // join_require_tpm as going from false to true.
  Response reset =
      Op("org", "set",
         {{"key", S("join_require_tpm")}, {"reset", J("true")}, {"version", S(Version(org))}});
  ASSERT_TRUE(reset.ok) << reset.error;
  ASSERT_EQ(Notices().size(), 2u);
  EXPECT_EQ(Notices()[1], fmt::format("{} security-setting-change operator:local reset "
                                      "join_require_tpm from true to the posture's false",
                                      org));

  // A posture move that changes nothing: no notice, no changes.
  std::string posture(Result(Op("posture", "show", {})).at("posture").as_string());
  // Sends the posture the org already has, read one line up, so the test doesn't depend on which
  // one a seeded org starts with. The answer is still ok, and its changes member is a JSON null,
  // not an empty list.
  Response same = Op("posture", "set", {{"preset", S(posture)}, {"version", S(Version(org))}});
  ASSERT_TRUE(same.ok) << same.error;
  EXPECT_EQ(json::Marshal(Result(same).at("changes")), "null");
  EXPECT_EQ(Notices().size(), 2u);
  Response strict = Op("posture", "set", {{"preset", S("strict")}, {"version", S(Version(org))}});
  ASSERT_TRUE(strict.ok) << strict.error;
  ASSERT_EQ(Notices().size(), 3u);
  // Only the start of the text is fixed, because the list of changed settings after the colon
  // depends on what strict holds. One entry of that list is then searched for on its own.
  EXPECT_TRUE(Notices()[2].starts_with(fmt::format(
      "{} security-posture-change operator:local moved the org from {} to strict: ", org, posture)))
      << Notices()[2];
  EXPECT_NE(Notices()[2].find("join_require_tpm false to true"), std::string::npos) << Notices()[2];

  // The browser-facing settings go to their own writer, with its notice.
  Response browser =
      Op("org", "set",
         {{"key", S("browser_access")}, {"value", S("admin")}, {"version", S(Version(org))}});
  ASSERT_TRUE(browser.ok) << browser.error;
  ASSERT_EQ(Notices().size(), 4u);
  EXPECT_TRUE(Notices()[3].starts_with(org + " browser-access-change ")) << Notices()[3];
}

// Two orgs are seeded so that the session has something it must not see. With one org, a list that
// ignored the caller would pass as well.
TEST_F(OrgVerbs, ListShowsASessionItsOwnOrgOnly) {
  OrgID other = SeedOrg();
  Sess viewer = stepup.Seed("viewer", "", ParsedOrg(org));
  Response mine = Do(api.server(), ctx, api.Caller(viewer, {Role::kViewer}), "org", "list", {});
  ASSERT_TRUE(mine.ok) << mine.error;
  boost::json::value list = Result(mine);
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].at("id").as_string(), org);

  Response all = Do(api.server(), ctx, api.Operator(), "org", "list", {});
  ASSERT_TRUE(all.ok) << all.error;
  std::vector<std::string> ids;
  list = Result(all);
  for (const auto& o : list.as_array()) ids.emplace_back(o.at("id").as_string());
  // The operator's list is checked for both ids and not for its length, so further orgs in the
  // database don't break the test.
  EXPECT_NE(std::ranges::find(ids, org), ids.end());
  EXPECT_NE(std::ranges::find(ids, other.Text()), ids.end());
}

// Runs the same verb twice, first as a dry run. The audit line count is taken before both, so the
// dry run can be held to changing neither the status nor the count, and the real call is then seen
// to write both.
TEST_F(OrgVerbs, SuspendWritesTheStatusAndItsLineInOneChange) {
  int64_t lines = AuditLines(ParsedOrg(org));
  Response dry = Op("org", "suspend", {}, true);
  ASSERT_TRUE(dry.ok) << dry.error;
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", org)), "active");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);
  Response done = Op("org", "suspend", {});
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", org)), "suspended");
  // The three columns are joined by the database into one text, so a single comparison covers
  // verb, actor and subject: org.suspend, operator:local and the org's id.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || actor || ' ' || subject"),
            fmt::format("org.suspend operator:local {}", org));
}

// An operator's --org that starts as an org id but isn't of the form gets
// the store's refusal of such an id from the org, trust, group, zone, site
// and reservation verbs, read or write, and nothing is written.
TEST_F(OrgVerbs, AnOrgIdNotOfItsFormIsTheStoresRefusal) {
  // No row names an org, and the rows mix reads with writes. The writes are chosen so that a slip
  // leaves something to find: a suspend would change a status, and a group create would add a row.
  testing::AdminPart::VerbCall cases[] = {
      {"org", "show", {}},
      {"org", "deletion", {}},
      {"org", "suspend", {}},
      {"org", "ring", {{"ring", S("late")}}},
      {"org", "rename", {{"display_name", S("Renamed")}}},
      {"ca", "show", {}},
      {"group", "list", {}},
      {"group", "show", {{"name", S("servers")}}},
      {"group", "create", {{"name", S("servers")}}},
      {"fwzone", "list", {}},
      {"profile", "show", {{"name", S("rdp")}}},
      {"nat", "list", {}},
      {"reservation", "list", {}},
  };
  api.ExpectMalformedOrgsRefused(cases);
  // Looks at the seeded org and at the groups table for traces of the suspend and the group create
  // above. The group count isn't limited to one org, so a row filed under any org would show.
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", org)), "active");
  EXPECT_EQ(Value("SELECT count(*) FROM groups WHERE name = 'servers'"), "0");
}

// Every verb taking --org, called by the operator with an "org_" text not of
// the org form and every other argument given, answers the store's refusal
// of such an id before any argument is read: the org is checked where it is
// resolved, once. The release reads answer it as an org the store doesn't
// hold; the verbs without a resolved org answer as they always did.
TEST_F(OrgVerbs, EveryOrgVerbRefusesAnOrgIdNotOfItsFormFirst) {
  // The verbs whose answer differs from the common refusal, each with its exact error text. An
  // empty text means the call has to succeed. A new verb that takes an org needs an entry here
  // only if it doesn't give the store's refusal.
  const std::map<std::string, std::string> own = {
      {"release rings", "no such org"},
      {"release status", "no such org"},
      {"me show", "refused by policy: the instance operator has no session"},
      {"session add", "refused by policy: the instance operator has no session"},
      {"session end", "refused by policy: the instance operator has no session"},
      {"org list", ""},  // the operator's list of every org; --org is unused
  };
  int checked = 0;
  for (const Verb& v : api.server().verbs().All()) {
    // A verb without an org argument has nothing to refuse, and the noun test is left out.
    // Everything else the server registers is taken, so new verbs are covered without touching
    // this test.
    if (!v.HasArg("org") || v.noun == "test") continue;
    // Two ways to miss the form while keeping the org_ prefix: a dash inside the id, and nothing
    // at all after the prefix.
    for (const std::string bad : {"org_a-b", "org_"}) {
      Args a{{"org", S(bad)}};
      for (const adminclient::Arg& arg : v.args) {
        // Skipped because the malformed id is already in the map and a filler would overwrite it.
        // The other arguments each get a value that fits their declared type, so that no call
        // stops early at a missing or mistyped argument.
        if (arg.name == "org") continue;
        if (arg.type == "bool")
          a[arg.name] = J("true");
        else if (arg.type == "int")
          a[arg.name] = J("1");
        else if (arg.type == "list")
          a[arg.name] = J(R"(["x"])");
        else if (arg.type == "json")
          a[arg.name] = J("{}");
        else
          a[arg.name] = S("x");
      }
      Response r = Op(v.noun, v.verb, a);
      auto it = own.find(v.Key());
      // Compares the whole error text for equality. If a verb read one of the filler values before
      // the org, its own complaint would appear here in place of the store's.
      EXPECT_EQ(r.error, it == own.end() ? "store: an org id is required" : it->second)
          << v.Key() << " " << bad;
      ++checked;
    }
  }
  // Keeps the loop from passing on an empty or shrunken table. Each verb is counted twice, once
  // per malformed id, so more than 200 calls means at least 101 verbs were tried.
  EXPECT_GT(checked, 200);
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", org)), "active");
}

// Who may send which flag with org delete. The operator may give a class, operator or legal, and
// may not finish with an approval; an Owner may finish with an approval and may give neither class
// nor operator request.
TEST_F(OrgVerbs, DeleteClassesAndTheFinishingStep) {
  Sess owner = stepup.Seed("owner", "", ParsedOrg(org));
  // The operator_request row sends an empty string and is still refused, so it is the argument's
  // presence that counts, not its value. The legal row shows that a class valid for the operator
  // doesn't open the way to --approval.
  struct Case {
    std::string name;
    bool as_owner;
    Args args;
    std::string error;
  } cases[] = {
      {"the operator's class owner",
       false,
       {{"class", S("owner")}},
       "refused by policy: --class is operator or legal"},
      {"an Owner's class",
       true,
       {{"class", S("operator")}},
       "refused by policy: --class and --operator-request are the instance operator's"},
      {"an Owner's operator request",
       true,
       {{"operator_request", S("")}},
       "refused by policy: --class and --operator-request are the instance operator's"},
      {"the operator finishing",
       false,
       {{"approval", S("apr_x")}},
       "refused by policy: --approval finishes an Owner's deletion"},
      {"legal finishing",
       false,
       {{"class", S("legal")}, {"approval", S("apr_x")}},
       "refused by policy: --approval finishes an Owner's deletion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Owner's cases carry a proof for their exact arguments. They send no approval on its own,
    // so they do need the step-up, and without it the flag refusal would not be the answer.
    Response r = c.as_owner ? Stepped(owner, {Role::kOwner}, "org", "delete", c.args)
                            : Op("org", "delete", c.args);
    EXPECT_EQ(r.error, c.error);
  }
  // An Owner's finishing call carries no step-up and reaches the core.
  Response finish = Do(api.server(), ctx, api.Caller(owner, {Role::kOwner}), "org", "delete",
                       {.args = {{"org", S(org)}, {"approval", S("apr_x")}}});
  // The approval apr_x was never filed here, so success isn't expected. What is checked is that
  // the call got past both the step-up and the flag refusals, whose texts start with the two
  // dashes of a flag, and that the org stayed active.
  EXPECT_NE(finish.code, "step_up");
  EXPECT_FALSE(finish.error.starts_with("refused by policy: --")) << finish.error;
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", org)), "active");
}

TEST_F(OrgVerbs, AbandonCheckIsADryRun) {
  // Past its first Owner's window.
  Sql(fmt::format("UPDATE orgs SET created_at = now() - interval '1 hour' WHERE id = '{}'", org));
  // The confirm argument has to repeat the org's own handle, so it is read from the database and
  // not written out. The same map serves both calls below; only the copy gets the check argument.
  Args args{{"confirm", S(HandleOf(ParsedOrg(org)))}, {"reason", S("spam")}, {"ticket", S("T-1")}};
  Args check = args;
  check["check"] = J("true");
  Response checked = Op("org", "abandon", check);
  // Both calls can run in a row on one org because neither changes it. If the check did purge the
  // org, the dry run after it would have nothing left to describe.
  Response dry = Op("org", "abandon", args, true);
  ASSERT_TRUE(checked.ok) << checked.error;
  ASSERT_TRUE(dry.ok) << dry.error;
  EXPECT_EQ(Result(checked).at("state").as_string(), "would abandon");
  // The dry run's answer is wrapped as a "would" of the dispatcher.
  EXPECT_EQ(json::Marshal(Result(checked)), json::Marshal(Result(dry).at("would")));
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", org)), "active");
  // The check is held to the same demands as a real abandon: with the confirm right but reason and
  // ticket left out, it is refused and doesn't describe what would happen.
  Response no_reason =
      Op("org", "abandon", {{"confirm", S(HandleOf(ParsedOrg(org)))}, {"check", J("true")}});
  EXPECT_EQ(no_reason.error, "refused by policy: an abandon needs --reason and --ticket");
}

// The same pairing of a check argument and a dry run for org recreate, this time on an org that is
// already gone. It also shows that the first Owner's invite, which a real recreate returns, isn't
// filed by either of them.
TEST_F(OrgVerbs, RecreateCheckIsADryRunAndFilesNoInvite) {
  // A deleted and purged org, its deletion a day and more ago and its
  // keys' retire requested.
  OrgID tomb = SeedOrg("", "deleted");
  std::string handle = HandleOf(tomb);
  // Both rows are built from the one id: {0} is repeated, so the deletion id odl_ plus the org's
  // id is the same in the retire request and in the deletion it points to. The deletion started 25
  // hours ago, an hour past a full day.
  Sql(fmt::format(
      "INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, requested_at) "
      "VALUES ('{0}', 'odl_{0}', 'operator', 'proof', 'requested', now());"
      "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, started_at, "
      "purge_after, purged_at) VALUES ('odl_{0}', '{0}', 'operator', 'operator:local', 'active', "
      "'deleted', now() - interval '25 hours', now() + interval '13 days', now())",
      tomb));
  Args args{{"tombstone", S(tomb)},
            {"confirm", S(handle)},
            {"reason", S("asked")},
            {"ticket", S("T-2")},
            {"v4_prefix", S("100.124.12.0/24")}};
  Args check = args;
  check["check"] = J("true");
  // Goes through Do and not Op, because Op would add an org argument, and this verb doesn't take
  // one: it names the old org as tombstone.
  Response checked = Do(api.server(), ctx, api.Operator(), "org", "recreate", {.args = check});
  Response dry =
      Do(api.server(), ctx, api.Operator(), "org", "recreate", {.args = args, .dry_run = true});
  ASSERT_TRUE(checked.ok) << checked.error;
  ASSERT_TRUE(dry.ok) << dry.error;
  // The whole answer is compared as text, so the order of its members counts as well. The doubled
  // braces are fmt's way of writing a single one.
  EXPECT_EQ(json::Marshal(Result(checked)),
            fmt::format(R"({{"tombstone":"{}","handle":"{}","v4_prefix":"100.124.12.0/24",)"
                        R"("state":"would recreate"}})",
                        tomb, handle));
  EXPECT_EQ(json::Marshal(Result(checked)), json::Marshal(Result(dry).at("would")));
  // No invite was filed, and the handle still belongs to one row only, the deleted org itself. A
  // second row would mean that one of the two calls had really created the new org.
  EXPECT_EQ(Count("FROM user_invites"), 0);
  EXPECT_EQ(Count(fmt::format("FROM orgs WHERE handle = '{}'", handle)), 1);
  // An address without a length isn't a prefix. Reason and ticket are left out too, and the prefix
  // is still what the refusal has to be about; only its start is compared, as the rest is the
  // parser's own wording.
  Response bad = Do(api.server(), ctx, api.Operator(), "org", "recreate",
                    {.args = {{"tombstone", S(tomb)},
                              {"confirm", S(handle)},
                              {"check", J("true")},
                              {"v4_prefix", S("100.124.12.0")}}});
  EXPECT_TRUE(bad.error.starts_with("refused by policy: --v4_prefix: ")) << bad.error;
}

TEST_F(OrgVerbs, SettingsImportAndDeletionReads) {
  // Stores a lifetime above the 10h limit, so that the read has something to cap. The answer has
  // to give the value in force first and the stored 12h after it, while admin_device_approval,
  // never set here, shows its default.
  access.Setting(ParsedOrg(org), "tech_lifetime_max", R"("12h")");
  Response shown = Op("org", "settings", {});
  ASSERT_TRUE(shown.ok) << shown.error;
  boost::json::value m = Result(shown);
  EXPECT_EQ(m.at("tech_lifetime_max").as_string(),
            "10h (stored 12h; capped by the platform floor)");
  EXPECT_EQ(m.at("admin_device_approval").as_string(), "oidc-auto");

  // Two ways for a bundle to be valid JSON and still be wrong: an array where an object is wanted,
  // and an object whose v is a string and not a number. Both have to come back as a refusal and
  // not as an internal error.
  for (std::string_view bundle : {"[1]", R"({"v": "one"})"}) {
    Response r = Op("org", "import", {{"bundle", J(bundle)}});
    EXPECT_EQ(r.code, "refused") << bundle;
    EXPECT_TRUE(r.error.starts_with("refused by policy: bundle: ")) << r.error;
  }
  // The export is what the import above would accept in form: its v is the number 1, and the org
  // it describes is the seeded one.
  Response bundle = Op("org", "export", {});
  ASSERT_TRUE(bundle.ok) << bundle.error;
  EXPECT_EQ(Result(bundle).at("v").as_int64(), 1);
  EXPECT_EQ(Result(bundle).at("org").at("id").as_string(), org);
  // A seeded org has no trust document: the store's no-rows error.
  Response trust = Op("trust", "show", {});
  EXPECT_FALSE(trust.ok);
  EXPECT_NE(trust.error.find("no rows"), std::string::npos) << trust.error;
  // A failed read must leave the result empty, so no caller can take half an answer for a real
  // one.
  EXPECT_EQ(trust.result.text, "");

  // No open deletion: a null answer, which the dispatcher leaves out.
  Response none = Op("org", "deletion", {});
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.result.text, "");
}

// Org creation over the real signer.
using OrgCreate = testing::SignedAdminFixture;

TEST_F(OrgCreate, TheOperatorsWithOrWithoutTheInvite) {
  Sess owner = stepup.Seed("owner");
  Principal p = api.Caller(owner, {Role::kOwner});
  // The proof covers the same handle and org that are sent. With the step-up satisfied and the
  // role Owner, the only thing left to refuse is that a session is calling.
  p.StepUp = api.ProofFor(owner, "org create", {{"handle", S("avnope")}, {"org", S(owner.org)}});
  Response session = Do(api.server(), ctx, p, "org", "create",
                        {.args = {{"handle", S("avnope")}, {"org", S(owner.org)}}});
  EXPECT_EQ(session.error,
            "refused by policy: creating an org is the instance operator's: it returns the first "
            "Owner's invite");
  // The migrated-org refusal comes before any prefix is read.
  Response migrated = Op("org", "create",
                         {{"handle", S("avmig")},
                          {"migrated_from", S("v0")},
                          {"no_owner_invite", J("true")},
                          {"v6_prefix", S("not a prefix")}});
  // The v6 prefix sent here can't be parsed, so if prefixes were read first the error would be
  // about it. The exact text compared shows which check ran first.
  EXPECT_EQ(migrated.error,
            "refused by policy: a migrated org is the client's: it gets its first-Owner invite "
            "(decisions 214, 456), so no_owner_invite goes with no migrated_from");
  // An IPv4 prefix is at most 32 bits long, so /33 is refused although the address itself is fine.
  Response bad = Op("org", "create", {{"handle", S("avbad")}, {"v4_prefix", S("10.0.0.0/33")}});
  EXPECT_TRUE(bad.error.starts_with("refused by policy: --v4_prefix: ")) << bad.error;
  // Both refusals came before anything was written: neither handle has a row, so either could
  // still be used.
  EXPECT_EQ(Count("FROM orgs WHERE handle IN ('avmig', 'avbad')"), 0);

  // With no_owner_invite the org is made without an invite, and the owner_invite member has to be
  // absent from the answer, not present and empty. The org starts at trust epoch 0 with a single
  // CA, already active.
  Response bare = Op("org", "create", {{"handle", S("avbare")}, {"no_owner_invite", J("true")}});
  ASSERT_TRUE(bare.ok) << bare.error;
  boost::json::value info = Result(bare);
  EXPECT_EQ(info.at("handle").as_string(), "avbare");
  EXPECT_EQ(info.at("trust_epoch").as_int64(), 0);
  ASSERT_EQ(info.at("cas").as_array().size(), 1u);
  EXPECT_EQ(info.at("cas").as_array()[0].at("state").as_string(), "active");
  EXPECT_FALSE(info.as_object().contains("owner_invite"));

  // A refused invite leaves the org standing, waiting for its first Owner,
  // and the call fails with the refusal.
  Response invited =
      Op("org", "create", {{"handle", S("avinvite")}, {"owner_handle", S("Not A Handle")}});
  // The owner handle has capitals and spaces, which the rule in this message excludes. The check
  // of the handle happens late enough that the org is already there, as the next line shows.
  EXPECT_EQ(invited.error,
            "refused by policy: a handle is 2-63 lowercase letters, digits, dots, dashes or "
            "underscores");
  EXPECT_EQ(Value("SELECT status FROM orgs WHERE handle = 'avinvite'"), "pending");
  EXPECT_EQ(Count("FROM user_invites"), 0);
  // The filed invite's answer carries the names trimmed.
  Response filed = Op("org", "create", {{"handle", S("avfiled")}, {"owner_name", S(" Ann ")}});
  ASSERT_TRUE(filed.ok) << filed.error;
  EXPECT_EQ(Result(filed).at("owner_name").as_string(), "Ann");
  EXPECT_EQ(Result(filed).at("owner_handle").as_string(), "avfiled-owner");
  EXPECT_FALSE(Result(filed).at("owner_invite").as_string().empty());
  // The count covers every create in this test: the bare org asked for no invite and the refused
  // one filed none, so the one row belongs to avfiled.
  EXPECT_EQ(Count("FROM user_invites"), 1);
}

}  // namespace verbs_org_test
}  // namespace korvel::adminapi
