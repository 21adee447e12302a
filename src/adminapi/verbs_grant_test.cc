// The grant and tech verb sets: their rows as the table serves them, the
// ports reader, the whole verb table with the change-request sets against
// it, the refusals each run makes before its operation (no grants engine,
// not the operator, not a person, arguments that don't read), the tech
// listing with its people's home orgs, and the voucher withheld from the
// idempotency record.
#include "adminapi/verbs_grant.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "adminapi/adminapi.h"
#include "adminapi/requests_items.h"
#include "adminapi/test_remote_fixture.h"
#include "adminapi/test_verb_row.h"
#include "adminapi/verbs_tech.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/access/tech_list.h"

namespace korvel::adminapi {
namespace verbs_grant_test {

using adminclient::Args;
using adminclient::Response;
using testing::J;
using testing::S;

using testing::VerbRow;

// Each verb is turned into one text row of key, role and flags, and the whole vectors are
// compared. A row that is added, dropped, moved or reflagged therefore fails here, and gtest
// prints both lists.
TEST(GrantVerbs, TheRowsInTheirOrder) {
  std::vector<std::string> rows;
  for (const Verb& v : grantVerbs()) {
    rows.push_back(VerbRow(v));
    EXPECT_FALSE(v.dry_run || v.bootstrap || v.BatchIf) << v.Key();
    // Comparing two booleans checks both directions: an operator row must not start with org, and
    // a row of any other role must. The empty() test stands first so that args[0] is never read on
    // a verb without arguments.
    EXPECT_EQ(v.args.empty() || v.args[0].name != "org", v.role == VerbRole::kOperator) << v.Key();
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "org register|owner|W B X",
                      "org zone-ds|owner|W B X",
                      "home-approval audit|operator|W O",
                      "home-approval source|operator|W O",
                      "home-approval old-clients|operator|W O",
                      "instance registry-sync|operator|W",
                      "instance registry-reserve|operator|W",
                      "grant offer|admin|W",
                      "grant accept|admin|W",
                      "grant use|admin|W",
                      "grant revoke|admin|W B",
                      "grant list|viewer|",
                      "grant show|viewer|",
                      "grant intake show|viewer|",
                      "grant intake set|owner|W",
                      "grant intake allow|admin|W B",
                      "grant intake remove|admin|W B",
                      "grant pending|viewer|",
                      "grant deny|admin|W B",
                      "partner admit|owner|W",
                      "partner list|admin|",
                      "partner show|admin|",
                  }));
  // The vector is reused, so without the clear the tech comparison would begin with the 22 grant
  // rows.
  rows.clear();
  for (const Verb& v : techVerbs()) {
    rows.push_back(VerbRow(v));
    // at(0) throws on a verb with no arguments, where an index would be undefined behaviour. No
    // tech row may be without org in first place.
    EXPECT_EQ(v.args.at(0).name, "org") << v.Key();
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "tech approve|admin|W",
                      "computer link|viewer|W",
                      "home statement|viewer|",
                      "home voucher|viewer|W X",
                      "tech list|admin|",
                      "tech revoke|admin|W D",
                      "tech unblock|admin|W",
                      "tech release|admin|W D",
                  }));

  // The vector needs a name because reg refers into it; a reference into the temporary that
  // grantVerbs() returns would dangle. The indexes 0, 2 and 6 below rest on the order just
  // checked: org register, home-approval audit and instance registry-reserve.
  std::vector<Verb> set = grantVerbs();
  const Verb& reg = set[0];
  EXPECT_TRUE(reg.NeedsStepUp({{"org", S("o")}})) << "the first step asks a step-up";
  EXPECT_FALSE(reg.NeedsStepUp({{"org", S("o")}, {"approval", S("ap_1")}}))
      << "the finishing call asks none";
  // The exemption holds for org and approval alone. One more argument, here x, brings the step-up
  // back even though the approval is still given.
  EXPECT_TRUE(reg.NeedsStepUp({{"org", S("o")}, {"approval", S("ap_1")}, {"x", S("y")}}));
  EXPECT_EQ(set[2].OperatorWhy, "it reads every org's people and devices on the instance");
  EXPECT_EQ(set[6].args[0].help,
            "the prefix to reserve (default the NAT region fd14:4fbb:fff0::/44)");
}

// The want column holds either the marshalled ports or the error text, so accepted and refused
// inputs share one table. Each ports value is JSON source, which lets a case choose between a
// text, a list of texts and a list of records.
TEST(GrantVerbs, ParsePorts) {
  struct {
    std::string_view name, ports, want;
  } cases[] = {
      {"one bare port", R"("443")", R"([{"port":"443","proto":"tcp"}])"},
      {"a list split at commas", R"("53/udp, 443")",
       R"([{"port":"53","proto":"udp"},{"port":"443","proto":"tcp"}])"},
      {"records as they stand", R"([{"port":"443","proto":"tcp"},{"port":"1-9","proto":"any"}])",
       R"([{"port":"443","proto":"tcp"},{"port":"1-9","proto":"any"}])"},
      {"a list of strings", R"(["22", " 3389/udp "])",
       R"([{"port":"22","proto":"tcp"},{"port":"3389","proto":"udp"}])"},
      {"empty elements are the engine's to refuse", R"("443,,")",
       R"([{"port":"443","proto":"tcp"},{"port":"","proto":"tcp"},{"port":"","proto":"tcp"}])"},
      {"an empty list", R"([])", "refused by policy: --ports: e.g. 443/tcp,3389/tcp"},
      {"an empty text", R"("")", "refused by policy: --ports: e.g. 443/tcp,3389/tcp"},
  };
  for (const auto& c : cases) {
    // Traced for "53/udp, 443": the comma gives two elements, the blank before 443 is trimmed, 53
    // takes udp from its suffix, and 443 has none and becomes tcp.
    Result<std::vector<grants::Port>> got = parsePorts({{"ports", J(c.ports)}});
    EXPECT_EQ(got ? json::Marshal(*got) : got.error().text(), c.want) << c.name;
  }
  // An absent ports argument must fail as well, not read as an empty list of ports; only the
  // failure is checked here, not its text.
  EXPECT_FALSE(parsePorts({}));
}

// The voucher's key stays in the record and only its value is replaced, so a reader of the record
// can see that one was issued. The other members must come through unchanged, including the
// number, which stays a number and isn't quoted.
TEST(GrantVerbs, TheVoucherIsWithheldFromTheIdempotencyRecord) {
  boost::json::object o{{"voucher", "secret"}, {"home_trust", "t"}, {"not_after", 1}};
  EXPECT_EQ(withholdSecrets(o),
            R"({"voucher":"withheld: shown once","home_trust":"t","not_after":1})");
}

// Gives each test a seeded org and two ways to reach a verb: Op goes through the dispatcher as the
// operator, while Run calls the verb's function directly as any principal. Tests pick Run when the
// refusal they want is the verb's own, which a dispatcher check could otherwise answer first.
class GrantVerbsDB : public testing::RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The conflict clause lets this run when the instance row is already there; that row is then
    // kept as it is.
    Sql("INSERT INTO instance (controller_id) VALUES ('ctl_test1') ON CONFLICT DO NOTHING");
    // A recognisable build text, which the home-approval source test expects to find again in its
    // answer.
    api.Deps().Build = "9.9.9-verbs";
    org = SeedOrg();
  }
  Response Op(std::string_view noun, std::string_view verb, Args args) {
    return Do(api.server(), ctx, api.Operator(), noun, verb, {.args = std::move(args)});
  }
  // The run of a verb itself, past the dispatcher's checks.
  RunAnswer Run(std::string_view key, Principal p, Args args) {
    // The key is noun and verb joined by a blank, as in "home voucher". An unknown key is reported
    // by the EXPECT, and the early return then keeps the null pointer from being followed.
    const Verb* v = LookupText(api.server(), key);
    EXPECT_NE(v, nullptr) << key;
    if (!v) return {};
    return v->Run(ctx, api.server(), std::move(p), args);
  }
  // Success becomes the text "ok", so a verb that runs when it should refuse shows up as a plain
  // mismatch, and error() is never called on a result that holds no error.
  static std::string ErrOf(const RunAnswer& r) { return r.err ? "ok" : r.err.error().text(); }
  // The person is an Owner with a fresh device key, so a refusal in these tests comes from what
  // the verb demands and not from a low role. It reads org, which SetUp must have filled.
  Principal Person(std::string_view user) {
    return Principal{.Device = ParsedKey(NewKey()),
                     .Org = ParsedOrg(org),
                     .User = ParsedPerson(user),
                     .Roles = {Role::kOwner}};
  }
  std::string org;
};

TEST_F(GrantVerbsDB, TheWholeTableAndTheChangeRequestSets) {
  const VerbTable table;
  const std::vector<Verb>& all = table.All();
  // The total covers the verbs of all sets, so adding or removing a verb anywhere means changing
  // this number and the served count at the end of the test.
  EXPECT_EQ(all.size(), 216u);
  EXPECT_TRUE(std::ranges::is_sorted(all, {}, [](const Verb& v) { return v.Key(); }));
  // Every entry of the three sets names a verb of the table (the failure
  // lists those that don't); the shareable and alone ones are writes.
  std::vector<std::string> missing, never;
  for (std::string_view k : requestShareableKeys()) {
    const Verb* v = table.LookupText(k);
    // Unknown keys are gathered across the three sets and compared once at the end, so one run
    // names them all.
    if (!v) missing.push_back(std::string(k));
    if (v) {
      EXPECT_TRUE(v->write) << k;
    }
  }
  for (std::string_view k : requestAloneKeys()) {
    const Verb* v = table.LookupText(k);
    if (!v) missing.push_back(std::string(k));
    if (v) {
      EXPECT_TRUE(v->write) << k;
    }
    // The verdict is asked with org as the only argument. The null test comes first because a key
    // missing from the table has no verb to judge.
    if (v && RequestVerdict(*v, {{"org", S(org)}}).first == "never")
      never.push_back(std::string(k));
  }
  for (const auto& [k, why] : requestNeverEntries())
    if (!table.LookupText(k)) missing.push_back(std::string(k));
  EXPECT_EQ(missing, std::vector<std::string>{});
  // No entry of the alone set is one that an Owner's or the operator's role
  // keeps out of requests.
  EXPECT_EQ(never, std::vector<std::string>{});

  // Served over the operator socket the same, besides the tests' own verbs.
  remote.OpenOperatorSocket();
  // The fixture's server also carries verbs whose keys start with "test "; they are dropped so
  // that the count can match the table's.
  std::vector<std::string> served;
  for (const auto& [key, help] : remote.ServedHelp())
    if (!key.starts_with("test ")) served.push_back(key);
  EXPECT_EQ(served.size(), 216u);
}

TEST_F(GrantVerbsDB, WithoutAnEngineEveryGrantRowRefusesAndThePartnerRowsRun) {
  int grants = 0;
  for (const Verb& v : grantVerbs()) {
    if (v.noun != "grant") continue;
    ++grants;
    Args args{{"org", S(org)}};
    // Required arguments get a filler, ["x"] for a list and "x" for anything else, so that a
    // missing argument can't be the reason for the refusal.
    for (const adminclient::Arg& a : v.args)
      if (a.required && a.name != "org") args[a.name] = a.type == "list" ? J(R"(["x"])") : S("x");
    Response r = Do(api.server(), ctx, api.Operator(), v.noun, v.verb, {.args = args});
    EXPECT_EQ(r.error,
              "refused by policy: grants aren't enabled on this instance (no registry configured)")
        << v.Key();
  }
  // Keeps the loop from passing on nothing: the noun filter must have matched 12 rows, the four
  // intake rows among them.
  EXPECT_EQ(grants, 12);
  // The refusal comes before the verb's own checks of its arguments.
  Response offer = Op("grant", "offer",
                      {{"org", S(org)}, {"grantee", S("x")}, {"ports", J("[]")}, {"ttl", S("9q")}});
  // Both the empty port list and the ttl "9q" are poor input, and an empty list has its own
  // refusal in parsePorts, yet the engine's refusal is the one that arrives.
  EXPECT_EQ(offer.error,
            "refused by policy: grants aren't enabled on this instance (no registry configured)");
  Response list = Op("partner", "list", {{"org", S(org)}});
  EXPECT_TRUE(list.ok) << list.error;
  EXPECT_EQ(list.result.text, "[]");
  Response admit =
      Op("partner", "admit", {{"org", S(org)}, {"unregistered", J("false")}, {"pem", S("junk")}});
  // The pem is junk too, but the refusal is about the false unregistered flag, which shows that
  // the flag is judged before the certificate is read.
  EXPECT_EQ(admit.error,
            "refused by policy: a registered partner CA is admitted by a grant; this verb is only "
            "the --unregistered override");
  EXPECT_EQ(Op("partner", "show", {{"org", S(org)}, {"partner", S("acme")}}).error,
            "core: no registry configured");
}

// The cases run as an org Owner through Run, past the dispatcher's checks, so the refusal has to
// come from the verb itself. The second half repeats the verbs as the operator, where the answers
// depend on the state of the instance.
TEST_F(GrantVerbsDB, OperatorRowsRefuseOthersFirstAndPassTheBuild) {
  Principal owner = Person(SeedUser(ParsedHome(org)));
  struct {
    std::string_view key, refusal;
  } cases[] = {
      {"home-approval audit", "the home-approval audit is the instance operator's"},
      {"home-approval source", "the home approval source is the instance operator's"},
      {"home-approval old-clients", "the old-client switch is the instance operator's"},
      {"instance registry-reserve", "a registry reserve is the instance operator's"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrOf(Run(c.key, owner, {})), "refused by policy: " + std::string(c.refusal))
        << c.key;

  Response source = Op("home-approval", "source", {});
  ASSERT_TRUE(source.ok) << source.error;
  EXPECT_EQ(
      source.result.text,
      R"({"build":"9.9.9-verbs","home_approval_source":"db","audit_clean":"","deciding":"db"})");
  Response old = Op("home-approval", "old-clients", {});
  ASSERT_TRUE(old.ok) << old.error;
  EXPECT_EQ(old.result.text, R"({"home_old_clients":"serve"})");
  Response audit = Op("home-approval", "audit", {});
  EXPECT_EQ(audit.code, "refused");
  EXPECT_EQ(audit.error,
            "refused by policy: the signed home approval isn't available here (no federation): "
            "nothing can be audited");
  Response reserve = Op("instance", "registry-reserve", {});
  EXPECT_EQ(reserve.error, "refused by policy: this instance isn't the registry allocator");
  // A prefix that can't be parsed gets the same answer as no prefix, so the allocator check comes
  // before the prefix is read.
  EXPECT_EQ(Op("instance", "registry-reserve", {{"prefix", S("not a prefix")}}).error,
            "refused by policy: this instance isn't the registry allocator");
}

TEST_F(GrantVerbsDB, PersonRowsRefuseWhatTheyCantRead) {
  std::string user = SeedUser(ParsedHome(org)).Text();
  Principal person = Person(user);
  // The browser principal is a copy of the person with only the key kind changed, so that field
  // alone decides the difference in the answer.
  Principal browser = person;
  browser.Browser.KeyKind = "browser";
  Principal op = api.Operator();
  // These link arguments serve the two cases refused for who is calling. The third case swaps tech
  // for a plain string to reach the check of its shape.
  Args link{{"org", S(org)}, {"tech", J(R"({"kid":"k"})")}};
  struct {
    std::string_view name, key;
    Principal p;
    Args args;
    std::string_view err;
  } cases[] = {
      {"link from the operator", "computer link", op, link,
       "a computer is linked by its person, signed in at home"},
      {"link from a browser", "computer link", browser, link,
       "a browser has no agent to link: link from the CLI on the computer"},
      {"link with no proof",
       "computer link",
       person,
       {{"org", S(org)}, {"tech", J(R"("x")")}},
       "tech isn't the agent's same-machine proof"},
      {"a statement for the operator",
       "home statement",
       op,
       {{"org", S(org)}},
       "a home statement is a person's, signed in at home"},
      {"a voucher for the operator",
       "home voucher",
       op,
       {{"org", S(org)}},
       "a voucher is a person's, signed in at home"},
      {"a padded proof",
       "home voucher",
       person,
       {{"org", S(org)}, {"home_proof", S("YWJj=")}, {"idp", J(R"({"iss":"i","sub":"s"})")}},
       "home_proof isn't base64url"},
      {"an idp that's a string",
       "home voucher",
       person,
       {{"org", S(org)}, {"home_proof", S("YWJj")}, {"idp", J(R"("i s")")}},
       "idp isn't {iss, sub}"},
  };
  // In the voucher cases one thing is wrong at a time: the padded proof comes with a well-formed
  // idp, and the string idp with an unpadded proof. The call after the loop joins the two good
  // halves and so gets past both checks.
  for (const auto& c : cases)
    EXPECT_EQ(ErrOf(Run(c.key, c.p, c.args)), "refused by policy: " + std::string(c.err)) << c.name;
  // Past the verb's own checks the home operations answer: a proof that is
  // no envelope, and (this fixture has no signer) the statement's signer call.
  EXPECT_EQ(
      ErrOf(Run(
          "home voucher", person,
          {{"org", S(org)}, {"home_proof", S("YWJj")}, {"idp", J(R"({"iss":"i","sub":"s"})")}})),
      "the home proof isn't one: protocol: not strict JSON: invalid character 'a' looking for "
      "beginning of value");
  EXPECT_EQ(ErrOf(Run("home statement", person, {{"org", S(org)}})),
            "core: no signer for SignHomeStatement");
}

TEST_F(GrantVerbsDB, TechListNamesThePeoplesHomeOrgs) {
  // With no devices at all, each member is still present, as an empty list or object, so a client
  // needn't handle absent keys.
  Response empty = Op("tech", "list", {{"org", S(org)}});
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.result.text,
            R"({"devices":[],"mints":[],"outside":[],"blocked":[],"home_orgs":{}})");
  EXPECT_TRUE(*core::techHomeOrgs(core, ctx, ParsedOrg(org), {}) ==
              (std::map<std::string, std::string>{}));

  // Four people cover the cases: local belongs to the listed org, a and b to a second seeded org,
  // and far to org_far1, for which this test creates no org.
  OrgID home = SeedOrg();
  std::string local = SeedUser(ParsedHome(org)).Text(), a = SeedUser(home).Text(),
              b = SeedUser(home).Text();
  std::string far = NewID("usr");
  Sql(
      fmt::format("INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES ('{0}', "
                  "'V', '{0}@example.com', 'org_far1', 'sub')",
                  far));
  // local, a and far get approved devices in the org's own table, while b appears only in the
  // outside table. The home orgs must therefore be gathered from both tables.
  for (const std::string& u : {local, a, far})
    Sql(
        fmt::format("INSERT INTO tech_devices (org_id, kid, user_id, status, name) VALUES ('{}', "
                    "'{}', '{}', 'approved', 'pc')",
                    org, NewKey(), u));
  Sql(
      fmt::format("INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org) VALUES ('{}', "
                  "'{}', '{}', '{}')",
                  org, NewKey(), b, home));
  Response got = Op("tech", "list", {{"org", S(org)}});
  ASSERT_TRUE(got.ok) << got.error;
  auto v = json::Parse(got.result.text);
  ASSERT_TRUE(v && v->is_object());
  // All three device owners are listed, far included: a home org that can't be named removes a
  // person from home_orgs but not from devices.
  EXPECT_EQ(v->at("devices").as_array().size(), 3u);
  EXPECT_EQ(v->at("outside").as_array().size(), 1u);
  // The map goes from user id to the handle of the home org, not to its id. Here a comes from
  // devices and b from outside.
  EXPECT_EQ(json::Marshal(v->at("home_orgs")), json::Marshal(std::map<std::string, std::string>{
                                                   {a, HandleOf(home)}, {b, HandleOf(home)}}))
      << "the person at home and the home with no name are left out";
}

}  // namespace verbs_grant_test
}  // namespace korvel::adminapi
