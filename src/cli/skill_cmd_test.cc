/*
 * Drives the skill commands through runSkill and checks exit codes, both output streams and the
 * folders written. The SkillCommand fixture swaps the global opener for a fake that records what
 * it was asked and answers with the JSON in roles, then restores it. SkillRoleOfProfile leaves the
 * real opener in place and goes through a saved profile to a fake API. Throughout, exit 1 with
 * code "error" means wrong usage, while exit 2 with "refused" means the request was understood and
 * turned down.
 */
#include "cli/skill_cmd.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/test_cli_fixture.h"
#include "cli/test_output.h"
#include "skill/skill.h"

namespace korvel::cli {
namespace skill_cmd_test {

using testing::Ran;

Ran skillCmd(const Words& args) {
  return testing::run([&](std::FILE* o, std::FILE* e) { return runSkill(args, o, e); });
}

// The role look-up answers as control would for one profile path.
class SkillCommand : public testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // Saved before the swap. The fake captures this, so leaving it in the process-wide opener
    // would give later tests a pointer to a destroyed fixture.
    saved = skillOpener();
    skillOpener() = [this](std::string_view path, std::FILE*) -> Result<skill::Signin> {
      opened.emplace_back(path);
      // This one path fails, which drives the branch where the profile can't be opened; other
      // paths yield a sign-in in org_1.
      if (path == "/p/broken.json") return Fail("open /p/broken.json: no such file or directory");
      skill::Signin s;
      s.org = "org_1";
      // Reads roles when called, not when the sign-in is made, so a test can change the field
      // between two runs.
      s.me_show = [this](const Context&, std::string_view org) -> Result<skill::MeShow> {
        asked_org = org;
        return skill::MeShow{true, "", roles};
      };
      return s;
    };
  }
  void TearDown() override {
    skillOpener() = saved;
    CliTest::TearDown();
  }

  SkillOpener saved;
  // The paths the opener was given, in order; empty means that no profile was touched.
  std::vector<std::string> opened;
  std::string asked_org;
  // A viewer by default, a role for which auto picks the korvel skill.
  std::string roles = R"({"orgs":[{"roles":["viewer"]}]})";
  testing::Scratch s;
};

// The role asked of control through a saved profile.
class SkillRoleOfProfile : public testing::CliTest {};

}  // namespace skill_cmd_test

using namespace skill_cmd_test;

TEST_F(SkillCommand, UsageAndShow) {
  const std::string usage =
      "usage: korvel skill show [--json] | korvel skill export --out <folder> [--for "
      "it|requester|auto] [--force]\n";
  // No word at all and an unknown word end the same way: usage on err, nothing on out.
  for (const Words& w : {Words{}, Words{"list"}}) {
    Ran r = skillCmd(w);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
  // The expected version and tree come from the library itself, so a new skill release doesn't
  // break this test.
  skill::Release cur = skill::Current();
  Ran words = skillCmd({"show"});
  EXPECT_EQ(words.code, 0);
  EXPECT_TRUE(words.out.starts_with("Korvel skill " + cur.version + " (tree " + cur.tree + ")"))
      << words.out;
  Ran js = skillCmd({"show", "--json"});
  EXPECT_EQ(js.code, 0);
  EXPECT_TRUE(js.out.starts_with("{\"name\":\"korvel\",\"version\":\"" + cur.version + "\""))
      << js.out;
  EXPECT_TRUE(js.out.ends_with("}\n"));
}

// The four exports share the folder "ai" and build on one another: fill it, be refused, replace it
// with --force, then be refused over a stray file. Their order can't be changed.
TEST_F(SkillCommand, ExportIntoFolders) {
  Ran it = skillCmd({"export", "--out", s.At("ai"), "--for", "it"});
  ASSERT_EQ(it.code, 0) << it.out;
  auto r = it.answer().at("result");
  // The file counts, 22 here and 6 for the requester skill below, are fixed numbers, so adding or
  // removing a skill file means updating them.
  EXPECT_EQ(r.at("files").as_int64(), 22);
  EXPECT_EQ(r.at("skill").as_string(), "korvel");
  EXPECT_EQ(r.at("out").as_string(), s.At("ai"));
  EXPECT_EQ(r.at("tree").as_string(), skill::CurrentOf("korvel").tree);
  // A named audience needs no role, so the opener was not called.
  EXPECT_TRUE(opened.empty());

  // Not empty without --force: refused, and the folder is as it was.
  Ran again = skillCmd({"export", "--out", s.At("ai"), "--for", "requester"});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.code_word(), "refused");
  EXPECT_TRUE(again.error().starts_with("skill export: ")) << again.error();
  // firewall.md belongs to the IT skill but not to the requester one, so its presence shows that
  // the refused export removed nothing.
  EXPECT_TRUE(s.Exists("ai/references/firewall.md"));

  // With --force the requester skill replaces it and the IT guides go.
  Ran ask = skillCmd({"export", "--out", s.At("ai"), "--for", "requester", "--force"});
  ASSERT_EQ(ask.code, 0) << ask.out;
  EXPECT_EQ(ask.answer().at("result").at("files").as_int64(), 6);
  EXPECT_FALSE(s.Exists("ai/references/firewall.md"));
  EXPECT_TRUE(s.Exists("ai/references/reading.md"));

  // A stray file: refused with --force too.
  s.Write("ai/notes.txt", "mine");
  Ran stray = skillCmd({"export", "--out", s.At("ai"), "--for", "it", "--force"});
  EXPECT_EQ(stray.code, 2);
  EXPECT_NE(stray.error().find("holds more than a skill"), std::string::npos) << stray.error();
  EXPECT_EQ(s.Read("ai/notes.txt"), "mine");
}

TEST_F(SkillCommand, UsageFaults) {
  struct Case {
    Words args;
    std::string error;
  } cases[] = {
      {{"export", "--out", "x", "extra"}, "unexpected \"extra\": the folder goes with --out"},
      {{"export", "--for", "it"}, "--out <folder> is required"},
      {{"export", "--out", "x", "--for", "boss"}, "--for is it, requester or auto, not \"boss\""},
  };
  // These faults pass flag parsing and are reported as an answer on out, with code "error" and
  // exit 1.
  for (const Case& c : cases) {
    Ran r = skillCmd(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.code_word(), "error");
  }
  // An unknown flag fails in the parser instead, so out stays empty and there is no answer to
  // read.
  Ran flag = skillCmd({"export", "--nope"});
  EXPECT_EQ(flag.code, 1);
  EXPECT_EQ(flag.out, "");
}

TEST_F(SkillCommand, ForAutoAsksThisSignInsRole) {
  // No case passes --for, so auto is also the default. A requester role beside an org without
  // roles gives korvel-ask; a tech role in a second org outranks requester and gives korvel.
  struct Case {
    std::string roles;
    std::string skill;
  } cases[] = {
      {R"({"orgs":[{"roles":["viewer"]}]})", "korvel"},
      {R"({"orgs":[{"roles":["requester"]},{"roles":[]}]})", "korvel-ask"},
      {R"({"orgs":[{"roles":["requester"]},{"roles":["tech"]}]})", "korvel"},
  };
  int n = 0;
  for (const Case& c : cases) {
    roles = c.roles;
    // Each case gets its own folder, auto0 to auto2, because a second export into a filled one
    // would be refused without --force.
    std::string dir = s.At("auto" + std::to_string(n++));
    Ran r = skillCmd({"export", "--out", dir, "--profile", "/p/me.json"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.answer().at("result").at("skill").as_string(), c.skill) << c.roles;
    // The org named by the opened sign-in is the one me_show is asked about.
    EXPECT_EQ(asked_org, "org_1");
  }
  // With no org there is no role to rank, and auto refuses with exit 2 instead of falling back to
  // either skill.
  roles = R"({"orgs":[]})";
  Ran none = skillCmd({"export", "--out", s.At("none"), "--profile", "/p/me.json"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(
      none.error(),
      "--for auto found no role for this sign-in in any org: say --for it or --for requester");
  Ran broken = skillCmd({"export", "--out", s.At("broken"), "--profile", "/p/broken.json"});
  EXPECT_EQ(broken.code, 2);
  EXPECT_EQ(broken.error(),
            "--for auto couldn't read your role (open /p/broken.json: no such file or directory): "
            "say --for it or --for requester");
  // The role is settled before anything is written, so a failed look-up leaves no folder behind.
  EXPECT_FALSE(s.Exists("broken"));

  // No --profile and no sign-in on this computer.
  Ran nobodyHere = skillCmd({"export", "--out", s.At("nobody")});
  EXPECT_EQ(nobodyHere.code, 2);
  EXPECT_EQ(nobodyHere.error(),
            "--for auto couldn't read your role (no sign-in on this computer): say --for it or "
            "--for requester");

  // The fake opener would accept an empty path, so this error shows that the path is turned down
  // before the opener is called. The text is the bare one that --for auto wraps in "couldn't read
  // your role (...)".
  Result<std::string> nobody = skillRole(Context::Background(), "", stderr);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "no sign-in on this computer");
}

// Covers what the fake hides: the request openProfile sends, the counter written back to the file,
// and a refusal from the server.
TEST_F(SkillRoleOfProfile, AsksMeShowInTheProfilesOrg) {
  auto& api = API([](const testing::Seen&) {
    return testing::Reply(
        R"({"ok":true,"result":{"orgs":[{"roles":["requester"]},{"roles":[]}]}})");
  });
  std::string path = MakeProfile(api.URL());
  Result<std::string> role = skillRole(Context::Background(), path, stderr);
  ASSERT_TRUE(role) << role.error().text();
  EXPECT_EQ(*role, "requester");
  std::vector<testing::Seen> seen = api.All();
  // Exactly one request is made, and its org argument comes from the profile, since skillRole is
  // given only a path.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/admin/me/show");
  EXPECT_NE(seen[0].body.find(R"("args":{"org":"org_a"})"), std::string::npos) << seen[0].body;
  // The counter the call used is the profile's now.
  Result<cliprofile::Profile> kept = cliprofile::Load(path);
  // Loaded again from disk, because the counter has to survive in the file and not just in the
  // client's memory.
  ASSERT_TRUE(kept);
  EXPECT_GE(kept->Ctr, 1u);

  // The call itself succeeds but its answer says ok false. That must surface as an error with the
  // server's text, not as an empty role.
  api.SetAnswer([](const testing::Seen&) {
    return testing::Reply(R"({"ok":false,"error":"not signed in","code":"refused"})");
  });
  Result<std::string> refused = skillRole(Context::Background(), path, stderr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "me show: not signed in");
}

}  // namespace korvel::cli
