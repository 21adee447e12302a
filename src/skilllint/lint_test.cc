/*
 * Pins the lint's behaviour by exact comparison: a scan's findings with their words, quotes and
 * order, the parsing of an exclusion list with its error text, and the verdict on single commands.
 * The table of scan cases goes through PublicText and so uses the build's settings, while the
 * settings' own effect is tested on Scanner objects made in place. The command cases parse a small
 * list first and hand it to PublicCommand.
 */
#include "skilllint/lint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"

namespace korvel::skilllint {
namespace lint_test {

using Findings = std::vector<std::string>;

TEST(SkillLintText, FindsInternalReferences) {
  struct Case {
    std::string text;
    Findings plain;   // a plain scan's findings
    Findings strict;  // a strict scan's, when they differ
  };
  // Several inputs sit right at a pattern's edge. I1234 has one digit too many for a goal ID, #1
  // is too short for a bare pull request number, and v01 has no word end after the 0. In "pr #42"
  // the match takes the number too, so #42 isn't found again. The R"x(...)x" form is needed where
  // a finding holds )", which would close a plain raw string.
  std::vector<Case> cases = {
      {"Plain words about devices and keys.", {}, {}},
      {"as decision 12 says", {R"(a decision row ("decision 12"))"}, {}},
      {"see ADR-7 and Rows 3", {R"(a decision row ("ADR-7"))", R"(a decision row ("Rows 3"))"}, {}},
      {"NAT64, DNS64, SHA256, SHA512, AES256, RFC1918, RFC4193, RFC6052 and UTF8", {}, {}},
      {"left by ABC12 and WXYZ3b",
       {R"(a lane or session ID ("ABC12"))", R"(a lane or session ID ("WXYZ3b"))"},
       {}},
      {"read the Audit-Plan.md, then §4",
       {R"(an internal spec or plan ("Audit-Plan.md"))", R"(an internal spec or plan ("§"))"},
       {}},
      {"goal I12, not I1234", {R"(a goal ID ("I12"))"}, {}},
      {"as agreed (214) and (31,",
       {R"x(a decision row in brackets ("(214)"))x", R"x(a decision row in brackets ("(31,"))x"},
       {}},
      {"merged in pr #42, see #77 and #1",
       {R"(a pull request ("pr #42"))", R"(a pull request ("#77"))"},
       {}},
      {"on The Blue lane today", {R"(an internal lane ("The Blue lane"))"}, {}},
      {"for ZINDU only", {R"(a client's name ("ZINDU"))"}, {}},
      {"sealed with chacha20-poly1305", {R"(a never-claim (the cipher) ("chacha20"))"}, {}},
      {"it is Open-Source", {R"(a never-claim (open source) ("Open-Source"))"}, {}},
      {"built on Dadaze, not dadaze", {R"(a never-claim (built on Dadaze) ("Dadaze"))"}, {}},
      {"unlike V0 (and not v01)", {}, {R"(the old v0 system ("V0"))"}},
      {"see skill/EXCLUDED: [never] and [other]",
       {},
       {R"(the skill's own lists ("skill/EXCLUDED"))", R"(the skill's own lists ("[never]"))"}},
      // Rule order first, then text order.
      {"ABC12 then decision 7",
       {R"(a decision row ("decision 7"))", R"(a lane or session ID ("ABC12"))"},
       {}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(PublicText(tc.text, false), tc.plain) << tc.text;
    // tc.strict holds just the findings a strict scan adds. Appending them works since the
    // strict-only rules are last in the rule table; one placed earlier would mix its findings into
    // the plain ones.
    Findings strict = tc.plain;
    strict.insert(strict.end(), tc.strict.begin(), tc.strict.end());
    EXPECT_EQ(PublicText(tc.text, true), strict) << tc.text;
  }
}

TEST(SkillLintText, TheDeploymentsWords) {
  Scanner s("Robin", "quill");
  // "Robins" fails at the closing word boundary and "robin" on case.
  EXPECT_EQ(s.Find("Robin wrote it; Robins and robin didn't", false),
            Findings{R"(a person's name ("Robin"))"});
  // The setting is given as "quill" but searched as QUILL, so the mixed-case form passes.
  EXPECT_EQ(s.Find("the QUILL run, not Quill or QUILLS", false),
            Findings{R"(an internal lane ("QUILL"))"});
  // The lane words stay whatever the settings.
  EXPECT_EQ(s.Find("the red lane", false), Findings{R"(an internal lane ("the red lane"))"});
  Scanner none("", "");
  EXPECT_EQ(none.Find("Robin and QUILL", false), Findings{});
  EXPECT_EQ(none.Find("the red lane", false), Findings{R"(an internal lane ("the red lane"))"});
  // A setting is a word, never a pattern.
  Scanner dotted("R.b", "");
  // Unquoted, the dot would match the o and report "Rob" as well.
  EXPECT_EQ(dotted.Find("Rob and R.b", false), Findings{R"(a person's name ("R.b"))"});
}

TEST(SkillLintExcluded, ReadsEveryLineAndReportsEveryProblem) {
  const std::string text =
      "# the commands the guides leave out\n"
      "\n"
      "  org   standup : [migration] moves an old org in  \n"
      "device list : [help]   safe to look up\n"
      "@role operator : the instance's own\n"
      "@person_acts passkey prompt : a person's own act\n"
      "device rename: [help] no space before the colon\n"
      "device show : [often] an unknown class\n"
      "device key : [help]\n"
      "@role : no role\n"
      "@colour red : no such rule\n";
  Excluded got = ParseExcluded(text, "skill/EXCLUDED");
  // N counts comment and blank lines too, so the first entry is 3. Members not named here are
  // empty, which also checks that command lines have no Rule and rule lines no Class.
  EXPECT_EQ(got.list, (std::vector<Exclusion>{
                          {.N = 3,
                           .Value = "org standup",
                           .Class = "migration",
                           .Reason = "moves an old org in",
                           .File = "skill/EXCLUDED"},
                          {.N = 4,
                           .Value = "device list",
                           .Class = "help",
                           .Reason = "safe to look up",
                           .File = "skill/EXCLUDED"},
                          {.N = 5,
                           .Rule = "role",
                           .Value = "operator",
                           .Reason = "the instance's own",
                           .File = "skill/EXCLUDED"},
                          {.N = 6,
                           .Rule = "person_acts",
                           .Value = "passkey prompt",
                           .Reason = "a person's own act",
                           .File = "skill/EXCLUDED"},
                      }));
  ASSERT_TRUE(got.error);
  const std::string classes = "[help], [later], [migration], [never], [owner], [plumbing]";
  // The good lines are kept beside the error, and the problems come joined in file order, with no
  // newline after the last.
  EXPECT_EQ(got.error->text(),
            "skill/EXCLUDED:7: want \"<command> : <reason>\" or \"@<rule> <value> : <reason>\"\n"
            "skill/EXCLUDED:8: a command's reason starts with its class in brackets: " +
                classes +
                "\n"
                "skill/EXCLUDED:9: a command's reason starts with its class in brackets: " +
                classes +
                "\n"
                "skill/EXCLUDED:10: the rules are @role <role> and @person_acts <words>\n"
                "skill/EXCLUDED:11: the rules are @role <role> and @person_acts <words>");

  EXPECT_FALSE(ParseExcluded("# nothing\n\ndevice list : [later] not yet\n", "x").error);

  // From a file: the label is "skill/" and its base name; a file that can't
  // be read gives its error and no list.
  std::string dir = ::testing::TempDir() + "skilllint-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, hence the writable data().
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ASSERT_TRUE(WriteFileDurable(dir + "/EXCLUDED", "device list : [help] fine\nbad line\n"));
  Excluded read = ReadExcluded(dir + "/EXCLUDED");
  ASSERT_EQ(read.list.size(), 1u);
  EXPECT_EQ(read.list[0].File, "skill/EXCLUDED");
  ASSERT_TRUE(read.error);
  // The prefix "skill/EXCLUDED:2:" is 17 characters; the wording after it is checked above.
  EXPECT_EQ(read.error->text().substr(0, 17), "skill/EXCLUDED:2:");
  Excluded missing = ReadExcluded(dir + "/GONE");
  EXPECT_TRUE(missing.list.empty());
  ASSERT_TRUE(missing.error);
  // An unreadable file is named by its real path rather than by the label.
  EXPECT_EQ(missing.error->text(), "open " + dir + "/GONE: no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(SkillLintCommands, WhatThePublicReferenceKeeps) {
  Excluded ex = ParseExcluded(
      "org  standup : [migration] moves an old org in\n"
      "device list : [help] safe to look up\n"
      "device rename : [later] no guide yet\n"
      "owner rotate : [owner] the Owner guide names it\n"
      "device delete : [never] not on an AI's idea\n"
      "@role signer : the signer's own\n"
      "@person_acts passkey : a person's own act\n",
      "skill/EXCLUDED");
  // A parse problem would drop a line and make the verdicts below misleading, so the test stops
  // here.
  ASSERT_FALSE(ex.error) << ex.error->text();
  struct Case {
    Command c;
    bool is_public;
  };
  // The classes split here: help, later and owner stay public, migration and never do not. An
  // operator's command is refused although this list has no rule for that role. "signers" is not
  // "signer", so it stays. Around passkey, digits and letters such as é or ж continue a word,
  // while a dash or full stop ends it. In "passkeyé then passkey—done" the first hit fails and the
  // second counts, so the search must go on past a failed one.
  std::vector<Case> cases = {
      {{.Noun = "org", .Verb = "standup", .Role = "member"}, false},
      {{.Noun = "device", .Verb = "list", .Role = "member"}, true},
      {{.Noun = "device", .Verb = "rename", .Role = "member"}, true},
      {{.Noun = "owner", .Verb = "rotate", .Role = "owner"}, true},
      {{.Noun = "device", .Verb = "delete", .Role = "member"}, false},
      {{.Noun = "device", .Verb = "show", .Role = "operator"}, false},
      {{.Noun = "key", .Verb = "show", .Role = "signer"}, false},
      {{.Noun = "key", .Verb = "show", .Role = "signers"}, true},
      {{.Noun = "me", .Verb = "show", .PersonActs = "confirms with a passkey."}, false},
      {{.Noun = "me", .Verb = "show", .PersonActs = "passkey"}, false},
      {{.Noun = "me", .Verb = "show", .PersonActs = "lists passkeys"}, true},
      {{.Noun = "me", .Verb = "show", .PersonActs = "Passkey"}, true},
      {{.Noun = "me", .Verb = "show", .PersonActs = "passkey2 or xpasskey"}, true},
      {{.Noun = "me", .Verb = "show", .PersonActs = "passkeyé then passkey—done"}, false},
      {{.Noun = "me", .Verb = "show", .PersonActs = "passkeyé or passkeyж"}, true},
      {{.Noun = "", .Verb = "list", .Role = "member"}, true},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(PublicCommand(ex.list, tc.c), tc.is_public)
        << tc.c.Name() << " / " << tc.c.Role << " / " << tc.c.PersonActs;
  EXPECT_EQ((Command{.Noun = " org", .Verb = "standup "}).Name(), "org standup");
  // Without a noun the joining blank comes first and is trimmed away.
  EXPECT_EQ((Command{.Verb = "version"}).Name(), "version");
}

}  // namespace lint_test
}  // namespace korvel::skilllint
