/*
 * Tests the export against real scratch folders, and the role lookup and command with callbacks in
 * place of a sign-in. Most cases export a carried skill, change the folder, export again and
 * compare a snapshot or tree hash with the expected one. Refusals are told from failures by
 * whether the error wraps kErrSkillExport, or in the command by its code. Expected file counts and
 * messages are spelled out, so a change to the carried files or to a text in export.cc must be
 * made here too.
 */
#include "skill/export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "skill/test_folder.h"

namespace korvel::skill {
namespace export_test {

namespace fs = std::filesystem;

using testing::Folder;

// The first star opens the Result, the second follows the tree pointer; callers pass just the two
// carried names.
const FileTree& carried(std::string_view name) { return **FilesOf(name); }

std::string carriedHash(std::string_view name) { return *TreeHash(carried(name)); }

// A tree whose Read fails for one path, to stop an export half-way.
class FailingTree : public FileTree {
 public:
  // Keeps a reference to base, so the base tree must outlive this one; the carried trees used here
  // do.
  FailingTree(const FileTree& base, std::string bad) : base_(base), bad_(std::move(bad)) {}
  Result<std::vector<Entry>> Walk() const override { return base_.Walk(); }
  Result<std::string> Read(std::string_view path) const override {
    // Walk still lists the bad path, so the export gets past its checks and fails only when it
    // reads that file.
    if (path == bad_) return Fail(fmt::format("read {}: broken", path));
    return base_.Read(path);
  }

 private:
  const FileTree& base_;
  std::string bad_;
};

// The end of the error for a stray file, after its path; SkillTarget puts it in brackets, while
// CheckExported passes it on bare.
const std::string kNotASkillFile =
    " isn't a skill file (SKILL.md, CHANGELOG.md, LICENSE, references/*.md)";

}  // namespace export_test

using namespace export_test;

TEST(SkillExport, IntoANewOrEmptyFolder) {
  // Both skills run the same steps, and the trace names the one that failed.
  for (std::string_view name : {"korvel", "korvel-ask"}) {
    SCOPED_TRACE(name);
    Folder f;
    // Neither "a" nor "a/b" exists yet, so this also covers the making of missing parents.
    std::string out = f.At("a/b/skill");
    Result<size_t> n = ExportSkill(carried(name), out, false);
    ASSERT_TRUE(n) << n.error().text();
    // The number of files carried for each skill; the command test below repeats both numbers.
    EXPECT_EQ(*n, name == "korvel" ? 22u : 6u);
    EXPECT_TRUE(fs::is_directory(out + "/references"));
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    auto mode = [](const std::string& p) {
      return static_cast<mode_t>(fs::status(p).permissions() & fs::perms::all);
    };
    // The process umask narrows the modes asked for: with 022 the file stays 0644, with 077 it
    // becomes 0600.
    EXPECT_EQ(mode(out + "/SKILL.md"), 0644 & ~mask);
    // The first parent, the skill folder and references are checked alike, as mkdirAll makes them
    // all.
    for (const std::string& d : {f.At("a"), out, out + "/references"})
      EXPECT_EQ(mode(d), 0755 & ~mask) << d;
    // The carried tree and the folder written from it walk alike.
    auto walked = [](const FileTree& t) {
      std::vector<std::pair<std::string, FileTree::Kind>> out;
      std::vector<FileTree::Entry> entries = *t.Walk();
      for (const FileTree::Entry& e : entries) out.emplace_back(e.path, e.kind);
      return out;
    };
    // Compares paths, kinds and order, so a left-over temporary file or an extra folder would
    // show.
    EXPECT_EQ(walked(*FolderTree(out)), walked(carried(name)));
    Status ok = CheckExported(out, carriedHash(name));
    EXPECT_TRUE(ok) << ok.error().text();
    // The files' times play no part in the tree hash.
    fs::last_write_time(out + "/LICENSE",
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
    EXPECT_TRUE(CheckExported(out, carriedHash(name)));

    Folder g;
    fs::create_directory(g.At("empty"));
    // An existing folder without entries needs no force.
    EXPECT_TRUE(ExportSkill(carried(name), g.At("empty"), false));
  }
}

// Each case prepares "out", tries to export both skills into it, and expects the exact refusal
// with the contents unchanged.
TEST(SkillExport, RefusedFoldersAreUntouched) {
  struct Case {
    std::string what;
    std::function<void(const Folder&)> setup;
    bool force;
    std::string refusal;  // after "skill export: <dir> "
  };
  std::string not_empty = "is not empty: not touched (--force replaces a skill already there)";
  // Puts a whole skill in place before the extra change, so the refusal is due to that change
  // alone. The inner function copies "more", because it runs after this one has returned.
  auto skill_then = [](std::function<void(const Folder&)> more) {
    return [more](const Folder& f) {
      ASSERT_TRUE(ExportSkill(carried("korvel"), f.At("out"), false));
      more(f);
    };
  };
  // Without force the refusal is the same whatever the folder holds. With force the text in
  // brackets tells which check spoke: a file comes with the Paths error, a folder with its bare
  // path. For the folder "references/start.md" the bare path shows that Paths accepted the tree
  // and the check on the kind stopped it.
  for (const Case& c : std::vector<Case>{
           {"a stray file", [](const Folder& f) { f.Write("out/notes.txt", "mine"); }, false,
            not_empty},
           {"a stray file, forced", [](const Folder& f) { f.Write("out/notes.txt", "mine"); }, true,
            "holds more than a skill (notes.txt" + kNotASkillFile + "): not touched"},
           {"a skill and a stray file, forced",
            skill_then([](const Folder& f) { f.Write("out/references/x.txt", ""); }), true,
            "holds more than a skill (references/x.txt" + kNotASkillFile + "): not touched"},
           {"a sub-folder of references, forced",
            skill_then([](const Folder& f) { fs::create_directory(f.At("out/references/old")); }),
            true, "holds more than a skill (references/old): not touched"},
           {"another folder, forced",
            [](const Folder& f) { fs::create_directories(f.At("out/docs")); }, true,
            "holds more than a skill (docs): not touched"},
           {"a folder named like a guide, forced",
            [](const Folder& f) { fs::create_directories(f.At("out/references/start.md")); }, true,
            "holds more than a skill (references/start.md): not touched"},
           // An interrupted export's temporary file is no skill file.
           {"a left-over temporary file, forced",
            skill_then([](const Folder& f) { f.Write("out/SKILL.md.tmp", "half"); }), true,
            "holds more than a skill (SKILL.md.tmp" + kNotASkillFile + "): not touched"},
           {"a skill, not forced", skill_then([](const Folder&) {}), false, not_empty},
       }) {
    SCOPED_TRACE(c.what);
    Folder f;
    fs::create_directory(f.At("out"));
    c.setup(f);
    // Taken after the setup and compared once after both attempts, so neither may leave a trace.
    auto before = f.Snapshot("out");
    for (std::string_view name : {"korvel", "korvel-ask"}) {
      Result<size_t> n = ExportSkill(carried(name), f.At("out"), c.force);
      ASSERT_FALSE(n);
      // RunExport relies on this wrapping to answer "refused" instead of "error".
      EXPECT_TRUE(Is(n.error(), kErrSkillExport));
      EXPECT_EQ(n.error().text(), fmt::format("skill export: {} {}", f.At("out"), c.refusal));
    }
    EXPECT_EQ(f.Snapshot("out"), before);
  }
}

// A plain file and a link to a folder are both refused, and force makes no difference.
TEST(SkillExport, NotAFolder) {
  Folder f;
  f.Write("file", "x");
  fs::create_directory(f.At("dir"));
  // The link leads to a real, empty folder, which would be accepted under its own name.
  fs::create_directory_symlink(f.At("dir"), f.At("link"));
  for (std::string_view rel : {"file", "link"}) {
    for (bool force : {false, true}) {
      Result<size_t> n = ExportSkill(carried("korvel"), f.At(std::string(rel)), force);
      ASSERT_FALSE(n);
      EXPECT_TRUE(Is(n.error(), kErrSkillExport));
      EXPECT_EQ(n.error().text(), fmt::format("skill export: {} is not a folder: not touched",
                                              f.At(std::string(rel))));
    }
  }
  // Nothing was written through the link either.
  EXPECT_TRUE(fs::is_empty(f.At("dir")));
  // A missing parent that is a file is a failure, not a refusal.
  Result<size_t> n = ExportSkill(carried("korvel"), f.At("file/sub"), false);
  // Looking up "file/sub" fails with ENOTDIR, which SkillTarget returns as a plain error before it
  // judges the folder.
  ASSERT_FALSE(n);
  EXPECT_FALSE(Is(n.error(), kErrSkillExport));
}

// The Requester skill over the IT skill removes the IT skill's extra guides,
// and the folder then holds exactly the Requester skill.
TEST(SkillExport, ForceReplacesAnotherSkill) {
  Folder f;
  std::string out = f.At("out");
  ASSERT_TRUE(ExportSkill(carried("korvel"), out, false));
  // Force is needed because the folder is no longer empty; SkillTarget then returns the first
  // skill's names, and those the new tree lacks are unlinked.
  Result<size_t> n = ExportSkill(carried("korvel-ask"), out, true);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 6u);
  // A guide that "korvel" has and "korvel-ask" lacks.
  EXPECT_FALSE(fs::exists(out + "/references/firewall.md"));
  // The hash covers the whole folder, so this would also catch any other guide left behind.
  EXPECT_TRUE(CheckExported(out, carriedHash("korvel-ask")));
  // And back again; a second export of the same skill changes nothing.
  ASSERT_TRUE(ExportSkill(carried("korvel"), out, true));
  // Here the old and new names are the same set, so no file may be unlinked after the renames.
  ASSERT_TRUE(ExportSkill(carried("korvel"), out, true));
  EXPECT_TRUE(CheckExported(out, carriedHash("korvel")));
}

// A failure while the temporary files are written removes them and leaves
// the skill already there as it was.
TEST(SkillExport, FailureWhileWritingReplacesNothing) {
  Folder f;
  std::string out = f.At("out");
  ASSERT_TRUE(ExportSkill(carried("korvel-ask"), out, false));
  // The name is still a skill file's, so a forced export accepts the folder; the edited text then
  // shows whether the old file was really left alone.
  f.Write("out/references/start.md", "edited by hand");
  auto before = f.Snapshot("out");
  // Files that Paths lists ahead of this guide already have their temporary files when its Read
  // fails.
  FailingTree broken(carried("korvel"), "references/people.md");
  Result<size_t> n = ExportSkill(broken, out, true);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "read references/people.md: broken");
  // The folder was accepted and the source failed, so this must not count as a refusal.
  EXPECT_FALSE(Is(n.error(), kErrSkillExport));
  // Equal snapshots mean that no temporary file stayed and no old file was replaced.
  EXPECT_EQ(f.Snapshot("out"), before);
}

// Two ways for the check to fail: the folder hashes to another tree, or it can't be hashed as a
// skill at all.
TEST(SkillExport, CheckNamesTheTreeFound) {
  Folder f;
  std::string out = f.At("out");
  ASSERT_TRUE(ExportSkill(carried("korvel"), out, false));
  // LICENSE is an allowed name, so the folder still has a hash, just a different one.
  f.Write("out/LICENSE", "changed");
  std::string found = *TreeHash(*FolderTree(out));
  Status st = CheckExported(out, carriedHash("korvel"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), fmt::format("{} holds tree {} after the export, not {}", out, found,
                                           carriedHash("korvel")));
  // A stray file makes TreeHash itself fail, so the message names that file and no hash.
  f.Write("out/extra.txt", "");
  st = CheckExported(out, carriedHash("korvel"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "extra.txt" + kNotASkillFile);
}

// ExportSkill gives WriteNew temporary names, and a name already taken must stop it rather than be
// overwritten.
TEST(SkillExport, WriteNewNeverOverwrites) {
  Folder f;
  ASSERT_TRUE(WriteNew(f.At("a"), "one"));
  // The open fails before a byte is written, so the first text must still be there below.
  Status again = WriteNew(f.At("a"), "two");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), fmt::format("open {}: file exists", f.At("a")));
  EXPECT_EQ(f.Snapshot("").at("a"), "one");
}

TEST(SkillRole, HighestRoleOfTheSignin) {
  // The inputs follow the order of SkillRole's steps: the path, opening the profile, the call,
  // then the answer. A case fails at one step, and the error of that step must come back.
  struct Case {
    std::string what;
    std::string path;
    std::optional<std::string> open_err;
    std::optional<std::string> call_err;
    MeShow answer;
    std::string want;  // the role, or the error text
    bool ok;
  };
  // The successful cases cover the choice of role: "tech" wins over "viewer" and "requester"
  // across two orgs, and "owner" wins from the second org. An unlisted role, an org without roles
  // and a result without orgs all give "" and no error.
  for (const Case& c : std::vector<Case>{
           {"no profile", "", std::nullopt, std::nullopt, {}, "no sign-in on this computer", false},
           {"profile error", "p", "profile: broken", std::nullopt, {}, "profile: broken", false},
           {"transport error",
            "p",
            std::nullopt,
            "admin API: refused",
            {},
            "admin API: refused",
            false},
           {"refused answer",
            "p",
            std::nullopt,
            std::nullopt,
            {false, "no session", ""},
            "me show: no session",
            false},
           {"roles of all orgs",
            "p",
            std::nullopt,
            std::nullopt,
            {true, "", R"({"orgs":[{"roles":["viewer"]},{"roles":["requester","tech"]}]})"},
            "tech",
            true},
           {"a requester",
            "p",
            std::nullopt,
            std::nullopt,
            {true, "", R"({"orgs":[{"roles":["requester","viewer"]}]})"},
            "requester",
            true},
           {"owner first",
            "p",
            std::nullopt,
            std::nullopt,
            {true, "", R"({"orgs":[{"roles":["admin"]},{"roles":["owner"]}]})"},
            "owner",
            true},
           {"unknown roles only",
            "p",
            std::nullopt,
            std::nullopt,
            {true, "", R"({"orgs":[{"roles":["operator"]},{}]})"},
            "",
            true},
           {"no orgs", "p", std::nullopt, std::nullopt, {true, "", R"({})"}, "", true},
       }) {
    SCOPED_TRACE(c.what);
    std::string asked_org;
    std::optional<Context::TimePoint> deadline;
    // With an empty path this must not run, since SkillRole returns before it opens anything.
    auto open = [&](std::string_view path) -> Result<Signin> {
      EXPECT_EQ(path, c.path);
      if (c.open_err) return Fail(*c.open_err);
      // The inner function captures by reference, which works because SkillRole calls it while
      // this case's variables are still alive.
      return Signin{.org = "org_1",
                    .me_show = [&](const Context& ctx, std::string_view org) -> Result<MeShow> {
                      asked_org = org;
                      // Kept so that the time limit can be checked after the call without waiting
                      // for it.
                      deadline = ctx.Deadline();
                      if (c.call_err) return Fail(*c.call_err);
                      return c.answer;
                    }};
    };
    auto start = Context::Clock::now();
    Result<std::string> role = SkillRole(Context::Background(), c.path, open);
    if (!c.ok) {
      ASSERT_FALSE(role);
      EXPECT_EQ(role.error().text(), c.want);
      // The checks below need a call that was made, and some failing cases stop before it.
      continue;
    }
    ASSERT_TRUE(role) << role.error().text();
    EXPECT_EQ(*role, c.want);
    // The org passed to the call must be the one the sign-in carries.
    EXPECT_EQ(asked_org, "org_1");
    ASSERT_TRUE(deadline);
    // The 30 seconds start inside SkillRole, a little after "start", so one second of slack is
    // allowed on both sides.
    EXPECT_LE(*deadline - start, std::chrono::seconds(31));
    EXPECT_GE(*deadline - start, std::chrono::seconds(29));
  }
  struct Aud {
    std::string role, audience;
  };
  // A viewer ranks below a requester yet gets "it", so the audience doesn't follow the ranking.
  for (const Aud& a :
       {Aud{"requester", "requester"}, Aud{"viewer", "it"}, Aud{"tech", "it"}, Aud{"owner", "it"}})
    EXPECT_EQ(SkillAudienceOf(a.role), a.audience) << a.role;
}

}  // namespace korvel::skill

namespace korvel::skill {

// Runs the whole command once per case in a fresh scratch folder and checks the answer, its code,
// and whether the role was asked for.
TEST(SkillExportCommand, Answers) {
  struct Case {
    std::string what;
    std::vector<std::string> rest;
    std::string out;  // inside the scratch folder; "" for none
    std::string for_audience;
    // Two layers: the outer one says whether the callback must run, the inner one what it returns,
    // a role or an error.
    std::optional<Result<std::string>> role;  // none: must not be asked
    std::string skill;                        // exported skill, or "" when refused
    std::string error;                        // "<dir>" stands for the folder
    std::string code;
  };
  std::string say = ": say --for it or --for requester";
  // Both codes appear: "error" for a usage fault or a failed lookup of the folder, "refused" when
  // the role can't settle the audience or the folder is not empty.
  for (const Case& c : std::vector<Case>{
           {"a word after the flags",
            {"x"},
            "out",
            "it",
            std::nullopt,
            "",
            "unexpected \"x\": the folder goes with --out",
            "error"},
           {"no --out", {}, "", "it", std::nullopt, "", "--out <folder> is required", "error"},
           {"no sign-in",
            {},
            "out",
            "auto",
            Fail("no sign-in on this computer"),
            "",
            "--for auto couldn't read your role (no sign-in on this computer)" + say,
            "refused"},
           {"no role",
            {},
            "out",
            "auto",
            std::string(),
            "",
            "--for auto found no role for this sign-in in any org" + say,
            "refused"},
           {"a viewer", {}, "out", "auto", std::string("viewer"), "korvel", "", ""},
           {"a requester", {}, "out", "auto", std::string("requester"), "korvel-ask", "", ""},
           {"--for it", {}, "out", "it", std::nullopt, "korvel", "", ""},
           {"--for requester", {}, "out", "requester", std::nullopt, "korvel-ask", "", ""},
           {"an unknown --for",
            {},
            "out",
            "admin",
            std::nullopt,
            "",
            "--for is it, requester or auto, not \"admin\"",
            "error"},
           {"a folder not empty",
            {},
            "full",
            "it",
            std::nullopt,
            "",
            "skill export: <dir> is not empty: not touched (--force replaces a skill already "
            "there)",
            "refused"},
           {"a missing parent that is a file",
            {},
            "full/notes.txt/x",
            "it",
            std::nullopt,
            "",
            "lstat <dir>: not a directory",
            "error"},
       }) {
    SCOPED_TRACE(c.what);
    testing::Folder f;
    // Gives one case a folder that isn't empty and another a parent that is a file.
    f.Write("full/notes.txt", "mine");
    // An empty name stays empty, so that the missing --out is what gets tested.
    std::string out = c.out.empty() ? "" : f.At(c.out);
    ExportRequest req{.rest = c.rest, .out = out, .for_audience = c.for_audience};
    bool asked = false;
    req.role = [&](const Context&) -> Result<std::string> {
      asked = true;
      // The fallback error is for a case where asking is wrong; the check on "asked" below reports
      // it.
      return c.role ? *c.role : Fail("asked");
    };
    ExportAnswer a = RunExport(Context::Background(), req);
    // Explicit audiences and usage faults must not ask for the role, as that could mean a call to
    // the server.
    EXPECT_EQ(asked, c.role.has_value());
    if (c.skill.empty()) {
      EXPECT_FALSE(a.ok);
      std::string want = c.error;
      // 5 is the length of "<dir>"; no expected text holds it more than once.
      if (size_t at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, out);
      EXPECT_EQ(a.error, want);
      EXPECT_EQ(a.code, c.code);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.error;
    // The expected tree and version come from the skill's current release, not from the answer
    // under test.
    Release cur = CurrentOf(c.skill);
    // Compares every field at once through the defaulted operator==.
    EXPECT_EQ(a.result, (ExportResult{.files = c.skill == "korvel" ? 22u : 6u,
                                      .out = out,
                                      .skill = c.skill,
                                      .tree = cur.tree,
                                      .version = cur.version}));
    // Hashes the folder again, so the answer is checked against what is really on disk.
    EXPECT_TRUE(CheckExported(out, cur.tree));
  }
}

}  // namespace korvel::skill
