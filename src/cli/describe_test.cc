/*
 * Pins the command records at two depths. The first tests feed hand-made verbs, flag sets and
 * local rows to the describing functions, so each expected text can be traced to one input. The
 * CliHelp tests then run over the real table, the real probes and the executed help command, where
 * fixed counts and name lists fail as soon as a local command or common flag is added without
 * updating them.
 */
#include "cli/describe.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cli/test_cli_fixture.h"

namespace korvel::cli {
namespace {

// A writing verb with no exemption, which stepsUp calls "always"; the tests change single fields
// from there.
adminapi::Verb Write(std::string noun, std::string verb) {
  adminapi::Verb v;
  v.noun = std::move(noun);
  v.verb = std::move(verb);
  v.write = true;
  return v;
}

TEST(CliDescribe, StepsUpFollowsTheExemption) {
  adminapi::Verb read = Write("x", "read");
  read.write = false;
  adminapi::Verb always = Write("x", "always");
  adminapi::Verb some = Write("x", "some");
  some.step_up_exempt = "a setting that changes nothing";
  // Only the presence of ExemptIf counts here: stepsUp doesn't call it, so its answer has no
  // effect.
  some.ExemptIf = [](const adminclient::Args&) { return true; };
  adminapi::Verb never = Write("x", "never");
  never.step_up_exempt = "always exempt";
  EXPECT_EQ(stepsUp(read), "never");
  EXPECT_EQ(stepsUp(always), "always");
  EXPECT_EQ(stepsUp(some), "some");
  EXPECT_EQ(stepsUp(never), "never");
}

TEST(CliDescribe, VerbRecordsWithTheirActs) {
  // org register has a row without its own stepsUp, so person_acts comes out in three parts joined
  // by "; ": the computed prompt, the batch sentence that v.batch adds, and the row's words.
  adminapi::Verb v = Write("org", "register");
  v.batch = true;
  v.args = {{"org", "string", true, "org handle or id"},
            {"hidden", "string", false, "TEST ONLY: not for people"},
            {"sso_token", "string", false, "a fresh access token"},
            {"size", "int", true, "how big"}};
  command c = describeVerb(v);
  EXPECT_TRUE(c.table);
  EXPECT_EQ(c.steps_up, "always");
  EXPECT_EQ(c.usage, "korvel org register --org <string> --size <int>");
  // Four arguments go in and the test-only one drops out, which moves sso_token to index 1.
  ASSERT_EQ(c.args.size(), 3u);
  EXPECT_EQ(c.args[1].name, "sso_token");
  EXPECT_TRUE(c.args[1].secret);
  EXPECT_FALSE(c.args[0].secret);
  EXPECT_EQ(c.person_acts,
            "passkey prompt: the person approves this exact write with their passkey, after the "
            "CLI shows it in words; it can share one passkey prompt with other writes (korvel "
            "batch run); an Owner approves it with their passkey: it stays pending (exit 3) until "
            "then, then finish it with --approval <id>");

  // A row with its own steps-up replaces the computed words outright.
  adminapi::Verb approve = Write("approval", "approve");
  approve.batch = true;
  // An exemption text without ExemptIf computes to "never", so the "always" below can only come
  // from the row. The batch sentence must be gone too.
  approve.step_up_exempt = "the assertion is the approval";
  command a = describeVerb(approve);
  EXPECT_EQ(a.steps_up, "always");
  EXPECT_EQ(a.person_acts,
            "passkey prompt: the Owner's own passkey is the approval (the CLI shows what it "
            "approves first)");

  // A row without one gives its words alone when nothing was computed.
  adminapi::Verb rotate = Write("owner", "rotate");
  rotate.step_up_exempt = "both passkeys are asked";
  EXPECT_EQ(describeVerb(rotate).person_acts,
            "the person's current and new passkeys are both asked");
  EXPECT_EQ(describeVerb(rotate).steps_up, "never");

  std::string json = json::Marshal(c);
  // bootstrap is false and named in kJsonOmitEmpty, so its key is absent. The next check also pins
  // the field order, with args straight after batch.
  EXPECT_EQ(json.find("\"bootstrap\""), std::string::npos);
  EXPECT_NE(json.find(R"("batch":true,"args":[)"), std::string::npos) << json;
}

TEST(CliDescribe, SecretAndTestOnlyTexts) {
  // The plurals "signatures" and "access tokens" must not match, as the pattern ends on a word
  // boundary; the capitals show that letter case is ignored.
  struct Case {
    std::string help;
    bool secret;
  } cases[] = {
      {"a fresh Access Token from your organization", true},
      {"an ID token whose nonce is --nonce", true},
      {"a passkey assertion over the nonce", true},
      {"the passkey registration JSON over the nonce", true},
      {"the SIGNATURE of the parts", true},
      {"signatures of the parts", false},
      {"access tokens in bulk", false},
      {"the org handle", false},
  };
  for (const Case& c : cases) EXPECT_EQ(secretFlag(c.help), c.secret) << c.help;
  EXPECT_TRUE(testOnly("TEST ONLY: a software passkey"));
  EXPECT_FALSE(testOnly("not TEST ONLY"));
}

TEST(CliDescribe, FlagSetsDescribedAndTheirProblems) {
  FlagSet fs("korvel thing");
  std::string s;
  bool b = false;
  int64_t n = 0;
  Duration d{};
  std::vector<std::string> many;
  fs.String("zeta", &s, "the signature text");
  fs.Bool("alpha", &b, "a switch");
  fs.Int("count", &n, "how many");
  fs.Duration("wait", &d, "how long");
  fs.String("secret-test", &s, "TEST ONLY: hidden");
  auto all = flagArgs(fs, {});
  EXPECT_EQ(all.err, "");
  // Five flags are registered; the TEST ONLY one isn't described.
  ASSERT_EQ(all.list.size(), 4u);
  // The flags come out by name although zeta was registered first, and required and secret have no
  // key while false.
  EXPECT_EQ(
      json::Marshal(all.list),
      R"([{"name":"alpha","type":"bool","help":"a switch"},{"name":"count","type":"int","help":"how many"},)"
      R"({"name":"wait","type":"duration","help":"how long"},{"name":"zeta","type":"string","help":"the signature text","secret":true}])");
  auto some = flagArgs(fs, {"zeta", "count"});
  ASSERT_EQ(some.list.size(), 2u);
  // count comes first though zeta was asked for first: the names filter and don't order.
  EXPECT_EQ(some.list[0].name, "count");
  auto missing = flagArgs(fs, {"count", "nope"});
  EXPECT_EQ(missing.err, "korvel thing has no flag --nope");
  EXPECT_TRUE(missing.list.empty());

  // Registered this late because from here on flagArgs(fs, {}) reports it. The row below names its
  // flags, so the list flag is filtered out there and causes no error.
  fs.StringList("many", &many, "repeated");
  EXPECT_EQ(flagArgs(fs, {}).err, "korvel thing --many: a flag type the table has no name for");

  localCommand row;
  row.Noun = "thing";
  row.Usage = "korvel thing";
  row.Probe = {"thing", "run"};
  row.FlagSet = "korvel thing";
  row.Flags = {"zeta", "alpha"};
  row.Required = {"zeta", "gone"};
  EXPECT_EQ(describeLocal({}, row).err,
            R"(korvel thing: probing ["thing" "run"] built no flag set "korvel thing")");
  FlagSets sets;
  // fs is moved into the map, so the checks that use it directly have to come before.
  sets["korvel thing"] = std::make_shared<FlagSet>(std::move(fs));
  auto described = describeLocal(sets, row);
  EXPECT_EQ(described.err, "korvel thing: required --gone isn't one of its flags");
  // The failed "gone" doesn't undo the rest: alpha stays optional at index 0 and zeta is marked
  // required at index 1.
  ASSERT_EQ(described.list.args.size(), 2u);
  EXPECT_FALSE(described.list.args[0].required);
  EXPECT_TRUE(described.list.args[1].required);
  EXPECT_FALSE(described.list.table);
}

class CliHelp : public testing::CliTest {};

TEST_F(CliHelp, TheWholeListFromTheTableAndTheProbes) {
  auto list = commands();
  ASSERT_EQ(list.err, "");
  size_t locals = 0;
  for (size_t i = 0; i < list.list.size(); ++i) {
    const command& c = list.list[i];
    if (!c.table) ++locals;
    if (i > 0) {
      const command& prev = list.list[i - 1];
      EXPECT_LE(prev.noun + " " + prev.verb, c.noun + " " + c.verb);
    }
    for (const arg& a : c.args) EXPECT_FALSE(testOnly(a.help)) << c.noun << " " << a.name;
  }
  // Each row of localCommands() must yield one record with table false. The fixed number below has
  // to be changed along with the rows when a local command is added or dropped.
  EXPECT_EQ(locals, localCommands().size());
  EXPECT_EQ(locals, 23u);
  auto find = [&](std::string_view noun, std::string_view verb) -> const command* {
    for (const command& c : list.list)
      if (c.noun == noun && c.verb == verb) return &c;
    return nullptr;
  };
  const command* init = find("profile", "init");
  ASSERT_NE(init, nullptr);
  std::vector<std::string> names, required;
  for (const arg& a : init->args) {
    names.push_back(a.name);
    if (a.required) required.push_back(a.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"another", "api", "aud", "home", "json", "key", "org",
                                             "profile", "rp-id", "rp-origin", "sso-client-id",
                                             "sso-issuer", "sso-scope"}));
  EXPECT_EQ(required, (std::vector<std::string>{"api", "aud"}));
  const command* signup = find("signup", "");
  ASSERT_NE(signup, nullptr);
  for (const arg& a : signup->args) {
    EXPECT_NE(a.name, "passkey-file");
    // The mark comes from the words of the help text, so rewording either flag's help can break
    // this.
    if (a.name == "registration" || a.name == "oidc-token") {
      EXPECT_TRUE(a.secret) << a.name;
    }
  }
  const command* version = find("version", "");
  ASSERT_NE(version, nullptr);
  EXPECT_FALSE(version->table);
  const command* batch = find("batch", "run");
  ASSERT_NE(batch, nullptr);
  EXPECT_TRUE(batch->dry_run);

  auto org = commands("org");
  for (const command& c : org.list) EXPECT_EQ(c.noun, "org");
}

TEST_F(CliHelp, CommonFlagsInOrder) {
  auto common = commonFlags();
  ASSERT_EQ(common.err, "");
  std::vector<std::string> names;
  // "!" marks a secret flag: sso-token is the one expected to carry it.
  for (const arg& a : common.list) names.push_back(a.name + ":" + a.type + (a.secret ? "!" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"dry-run:bool", "help:bool", "idempotency-key:string",
                                             "json:bool", "profile:string", "socket:string",
                                             "sso-token:string!"}));
}

TEST_F(CliHelp, TheHelpCommand) {
  // Without --schema the answer is a bare array; with it, an object.
  testing::Outcome list = testing::Exec({"help"});
  EXPECT_EQ(list.code, 0) << list.out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(list.out, ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(v.is_array());

  testing::Outcome doc = testing::Exec({"--help", "--schema", "korvel.help.v1"});
  EXPECT_EQ(doc.code, 0);
  boost::json::value d = boost::json::parse(doc.out, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(d.at("schema").as_string(), "korvel.help.v1");
  const auto& rows = d.at("exit_codes").as_array();
  ASSERT_EQ(rows.size(), 6u);
  // Row i must hold code i, so the exit codes run from 0 to 5 without a gap.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].at("code").as_int64(), int64_t(i));
  EXPECT_FALSE(rows[0].as_object().contains("codes"));
  EXPECT_FALSE(rows[1].as_object().contains("codes"));
  EXPECT_EQ(boost::json::serialize(d.at("not_described")), R"(["control","edge","signer"])");
  EXPECT_EQ(d.at("common_flags").as_array().size(), 7u);

  // The refusal is an answer on stdout, while -h below leaves stdout empty and writes its usage to
  // stderr.
  testing::Outcome bad = testing::Exec({"help", "--schema", "v2"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out,
            "{\n  \"ok\": false,\n  \"error\": \"--schema must be korvel.help.v1\",\n  \"code\": "
            "\"error\"\n}\n");
  testing::Outcome h = testing::Exec({"help", "-h"});
  EXPECT_EQ(h.code, 1);
  EXPECT_EQ(h.out, "");
  EXPECT_NE(h.err.find("Usage of korvel help:"), std::string::npos);
}

}  // namespace
}  // namespace korvel::cli
