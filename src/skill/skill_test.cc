/*
 * Checks the skill functions in two ways: against the carried skills, whose files, versions,
 * hashes and texts must agree with each other and with values written here, and against small
 * made-up trees and lists that reach the edge cases. MapTree supplies trees from memory where
 * names and texts are enough; Folder and FolderTree supply real folders where links and empty
 * folders matter. The carried-skill tests hold literal guide names and versions, so a new guide or
 * version needs an edit here too.
 */
#include "skill/skill.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "base/file.h"
#include "base/sha256.h"
#include "skill/test_folder.h"
#include "skilllint/lint.h"

namespace korvel::skill {
namespace skill_test {

namespace fs = std::filesystem;

// A tree over a map of paths to texts; every path is a file.
class MapTree : public FileTree {
 public:
  explicit MapTree(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  // Folders aren't reported, not even for "references/a.md". Paths skips folder entries, so this
  // makes no difference to it, TreeHash or FactsOf.
  Result<std::vector<Entry>> Walk() const override {
    std::vector<Entry> out;
    for (const auto& [p, _] : files_) out.push_back({p, Kind::kFile});
    return out;
  }
  Result<std::string> Read(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return Fail(fmt::format("open {}: no such file", path));
    return it->second;
  }

 private:
  std::map<std::string, std::string> files_;
};

using testing::Folder;

// ASSERT_TRUE returns without a value, so it can't be used in this function. EXPECT_TRUE records
// the failure, and the fallback to "korvel" gives the caller a valid reference to go on with.
const FileTree& carriedTree(std::string_view name) {
  Result<const FileTree*> t = FilesOf(name);
  EXPECT_TRUE(t) << name;
  return t ? **t : Files();
}

}  // namespace skill_test

using namespace skill_test;

TEST(SkillCarried, FilesAreTheListedOnes) {
  std::vector<std::string> refs_it{
      "bug-report", "checks",      "devices",           "egress",  "fewer-prompts",
      "firewall",   "gateways",    "incoming-requests", "names",   "new-org",
      "owner",      "people",      "requests",          "sharing", "sites-nat",
      "start",      "tech-access", "troubleshooting",   "updates"};
  std::vector<std::string> refs_ask{"reading", "requests", "start"};
  // Both skills are compared with their full list, so a missing guide fails as well as an extra
  // one.
  for (const auto& [name, refs] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"korvel", refs_it}, {"korvel-ask", refs_ask}}) {
    SCOPED_TRACE(name);
    std::vector<std::string> want{"CHANGELOG.md", "LICENSE", "SKILL.md"};
    for (const std::string& r : refs) want.push_back("references/" + r + ".md");
    std::ranges::sort(want);
    Result<std::vector<std::string>> got = Paths(carriedTree(name));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
  }
  // 19 guides and 3 top files make 22; 3 guides and 3 top files make 6.
  EXPECT_EQ(Paths(carriedTree("korvel"))->size(), 22u);
  EXPECT_EQ(Paths(carriedTree("korvel-ask"))->size(), 6u);
  // Names must match in full: a carried name with an ending added isn't accepted.
  Result<const FileTree*> none = FilesOf("korvel-it");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "skill.FilesOf: korvel-it isn't a carried skill");
}

TEST(SkillCarried, AudiencesPickTheirSkill) {
  EXPECT_EQ(ForAudience("it")->Name, "korvel");
  EXPECT_EQ(ForAudience("requester")->Name, "korvel-ask");
  // Neither an unknown audience nor an empty one falls back to a default skill.
  EXPECT_FALSE(ForAudience("auto"));
  EXPECT_FALSE(ForAudience(""));
}

// The front matter carries the versions the release list names, and each
// skill's last release line is the hash of exactly the files carried: an
// edited guide without a new release fails here.
TEST(SkillCarried, FactsMatchTheReleaseList) {
  struct Case {
    std::string name, version, min_cli, verified_cli;
  };
  // These versions are written out, not read from the skill, so a release must change them here
  // along with SKILL.md and the release list.
  for (const Case& c : {Case{"korvel", "2.0.9", "0.9.31", "0.9.41"},
                        Case{"korvel-ask", "1.0.0", "0.9.39", "0.9.41"}}) {
    SCOPED_TRACE(c.name);
    const FileTree& tree = carriedTree(c.name);
    FactsResult f = FactsOf(tree);
    ASSERT_FALSE(f.error) << f.error->text();
    EXPECT_EQ(f.facts.name, c.name);
    EXPECT_EQ(f.facts.version, c.version);
    EXPECT_EQ(f.facts.min_cli, c.min_cli);
    EXPECT_EQ(f.facts.license, "MIT");
    EXPECT_EQ(f.facts.tree, *TreeHash(tree));
    // verified-cli isn't a member of Facts, so it is looked for in the raw text, with its two
    // spaces of indent, its quotes and a line feed on both sides.
    EXPECT_NE(
        tree.Read("SKILL.md")->find(fmt::format("\n  verified-cli: \"{}\"\n", c.verified_cli)),
        std::string::npos);
    Release cur = CurrentOf(c.name);
    EXPECT_EQ(cur.version, c.version);
    EXPECT_EQ(cur.tree, f.facts.tree);
  }
  EXPECT_EQ(Current(), CurrentOf("korvel"));
  // A skill that isn't in the list gives a Release with empty members, not an error.
  EXPECT_EQ(CurrentOf("other"), Release{});
}

// The guides and the exclusion list are published: they must pass the
// public-text scan in full, and the list must read cleanly and keep the
// migration and operator commands out of the public reference.
TEST(SkillCarried, TextsArePublicAndTheListClassesCommands) {
  for (std::string_view name : {"korvel", "korvel-ask"}) {
    const FileTree& tree = carriedTree(name);
    std::vector<std::string> paths = *Paths(tree);
    for (const std::string& p : paths) {
      std::vector<std::string> findings = skilllint::PublicText(*tree.Read(p), true);
      // The streamed parts are evaluated only when the check fails, so front() isn't called on an
      // empty vector.
      EXPECT_TRUE(findings.empty()) << name << "/" << p << ": " << findings.front();
    }
  }
  // The macro must be a string literal, because it is joined with "/EXCLUDED" at compile time.
  skilllint::Excluded ex = skilllint::ReadExcluded(KORVEL_SKILL_SOURCE_DIR "/EXCLUDED");
  ASSERT_FALSE(ex.error) << ex.error->text();
  struct Case {
    skilllint::Command c;
    bool is_public;
  };
  // The "operator" rows are refused by their role before the list is looked at. The other false
  // rows need an entry that excludes them, and for the true rows there must be none.
  for (const Case& k : {
           Case{{"org", "standup", "admin", ""}, false},
           Case{{"import", "v0", "operator", ""}, false},
           Case{{"device", "handoff", "admin", ""}, false},
           Case{{"org", "abandon", "operator", ""}, false},
           Case{{"home", "voucher", "viewer", ""}, false},
           Case{{"approval", "approve", "owner", ""}, true},
           Case{{"device", "list", "viewer", ""}, true},
       }) {
    EXPECT_EQ(skilllint::PublicCommand(ex.list, k.c), k.is_public) << k.c.Name();
  }
}

// SKILL.md's tables point at every guide the skill carries, and at no
// other.
TEST(SkillCarried, SkillMdNamesEveryGuide) {
  for (std::string_view name : {"korvel", "korvel-ask"}) {
    SCOPED_TRACE(name);
    const FileTree& tree = carriedTree(name);
    // Sets, because SKILL.md may name a guide more than once. Their equality catches both a guide
    // that SKILL.md leaves out and a name without a file.
    std::set<std::string> carried, named;
    std::vector<std::string> paths = *Paths(tree);
    for (const std::string& p : paths)
      if (p.starts_with("references/")) carried.insert(p);
    std::string text = *tree.Read("SKILL.md");
    // Used for searching, not for matching a whole string, so it finds paths in the middle of a
    // line. The iterator points into `text`, which must therefore outlive the loop.
    static const std::regex kGuide(R"(references/[a-z0-9-]+\.md)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kGuide);
         it != std::sregex_iterator(); ++it)
      named.insert(it->str());
    EXPECT_EQ(named, carried);
  }
}

TEST(SkillRelease, LinesAndTheLastOneOfASkill) {
  struct Case {
    std::string line;
    std::optional<Release> want;
  };
  // The second row has a tab, doubled blanks and a carriage return around its fields. "2.0.0" has
  // one field and the last row has four; both give none.
  for (const Case& c : {
           Case{"2.0.0 aa", Release{"korvel", "2.0.0", "aa"}},
           Case{"  korvel-ask\t1.0.0  bb \r", Release{"korvel-ask", "1.0.0", "bb"}},
           Case{"# korvel 1.0.0 aa", std::nullopt},
           Case{"", std::nullopt},
           Case{"   ", std::nullopt},
           Case{"2.0.0", std::nullopt},
           Case{"korvel 2.0.0 aa extra", std::nullopt},
       }) {
    EXPECT_EQ(ReleaseLine(c.line), c.want) << c.line;
  }
  // "1.0.0 h1" counts for "korvel" by the two-field form and is replaced by "korvel 2.0.0 h2".
  // "2.0.1 h3 x y" has four fields and is skipped, so 2.0.0 stays the last. The final line has no
  // line feed and must still be read.
  std::string list =
      "# comment\n1.0.0 h1\nkorvel-ask 1.0.0 a1\nkorvel 2.0.0 h2\none\n2.0.1 h3 x y\n"
      "korvel-ask 1.0.1 a2";
  EXPECT_EQ(CurrentIn(list, "korvel"), (Release{"korvel", "2.0.0", "h2"}));
  EXPECT_EQ(CurrentIn(list, "korvel-ask"), (Release{"korvel-ask", "1.0.1", "a2"}));
  EXPECT_EQ(CurrentIn(list, "nobody"), Release{});
}

TEST(SkillFacts, FrontMatter) {
  struct Case {
    std::string skill_md;
    Facts want;
    std::string err;
  };
  const std::string body = "\n# body\n";
  // The first row also checks a value with no space after the colon. In the last two rows the
  // closing line is found at index 3 and 4, so there is no front matter between the two lines.
  for (const Case& c : {
           Case{"---\nname: a\nlicense:MIT\nmetadata:\n  version: \"1.2.3\"\n  min-cli: "
                "\"0.1\"\n---\n" +
                    body,
                {"a", "1.2.3", "", "0.1", "MIT"},
                ""},
           // A later line wins; a nested value without quotes, or indented by
           // more or less than two, is not read.
           Case{"---\nname: a\nname: b\n  version: 1.0\n version: \"2\"\n   version: \"3\"\n"
                "  version: \"4\"\n---\n",
                {"b", "4", "", "", ""},
                ""},
           Case{"name: a\n---\n", {}, "SKILL.md doesn't start with its front matter"},
           Case{"---\nname: a\n", {}, "SKILL.md doesn't start with its front matter"},
           Case{"---\n---\nname: a\n---\n", {}, "SKILL.md doesn't start with its front matter"},
           Case{"---\n\n---\nname: a\n", {}, "SKILL.md doesn't start with its front matter"},
       }) {
    SCOPED_TRACE(c.skill_md);
    MapTree tree({{"SKILL.md", c.skill_md}});
    FactsResult f = FactsOf(tree);
    if (!c.err.empty()) {
      ASSERT_TRUE(f.error);
      EXPECT_EQ(f.error->text(), c.err);
      EXPECT_EQ(f.facts, Facts{});
      continue;
    }
    ASSERT_FALSE(f.error) << f.error->text();
    // The rows leave `tree` empty because it depends on the row's text; it is filled in from
    // TreeHash before the comparison.
    Facts want = c.want;
    want.tree = *TreeHash(tree);
    EXPECT_EQ(f.facts, want);
  }
  // A tree hash failure comes back beside the facts read.
  MapTree stray({{"SKILL.md", "---\nname: a\n---\n"}, {"notes.txt", ""}});
  // SKILL.md is parsed before the tree is hashed, so the name is there although notes.txt makes
  // Paths fail.
  FactsResult f = FactsOf(stray);
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.facts.name, "a");
  EXPECT_EQ(f.error->text(),
            "notes.txt isn't a skill file (SKILL.md, CHANGELOG.md, LICENSE, references/*.md)");
  // Here reading SKILL.md itself fails, before there is anything to parse.
  EXPECT_TRUE(FactsOf(MapTree({})).error);
}

TEST(SkillTree, HashLinesOverSortedPaths) {
  std::map<std::string, std::string> files{
      {"references/a.md", "A"}, {"SKILL.md", "S"}, {"LICENSE", "L"}};
  std::string lines;
  // Rebuilds the hashed text by hand, with the paths already in byte order, so that a change to
  // the line format or the order shows up. The hashes in the release list depend on both.
  for (const char* p : {"LICENSE", "SKILL.md", "references/a.md"})
    lines += fmt::format("{}  {}\n", Sha256Hex(files[p]), p);
  std::string base = *TreeHash(MapTree(files));
  EXPECT_EQ(base, Sha256Hex(lines));

  // One change each: a blank added to a file, a path changed with its content kept, and an empty
  // file added, which still brings a line of its own.
  auto changed = files;
  changed["LICENSE"] = "L ";
  auto renamed = files;
  renamed.erase("references/a.md");
  renamed["references/b.md"] = "A";
  auto added = files;
  added["CHANGELOG.md"] = "";
  for (const auto& other : {changed, renamed, added}) EXPECT_NE(*TreeHash(MapTree(other)), base);
}

TEST(SkillTree, PathsRefuseWhatIsNoSkillFile) {
  struct Case {
    std::string rel;
    std::string err;
  };
  // The rows break the name rule in different ways: an unknown top file, a capital, a deeper
  // folder, another folder, and text after ".md", which a prefix match would let through.
  for (const Case& c : {
           Case{"notes.txt", "notes.txt"},
           Case{"references/Start.md", "references/Start.md"},
           Case{"references/sub/a.md", "references/sub/a.md"},
           Case{"docs/a.md", "docs/a.md"},
           Case{"references/a.md.tmp", "references/a.md.tmp"},
       }) {
    // A new folder for each row keeps one row's stray file from failing the next. SKILL.md is
    // valid, so the error must come from the row's own file.
    Folder d;
    d.Write("SKILL.md", "x");
    d.Write(c.rel, "x");
    // The temporary tree lives until the end of this statement, which is enough because Paths
    // returns strings of its own.
    Result<std::vector<std::string>> p = Paths(*FolderTree(d.At("")));
    ASSERT_FALSE(p) << c.rel;
    EXPECT_EQ(p.error().text(),
              c.err + " isn't a skill file (SKILL.md, CHANGELOG.md, LICENSE, references/*.md)");
  }
  Folder d;
  d.Write("SKILL.md", "x");
  fs::create_directory(fs::path(d.At("")) / "references");
  // The link has a valid guide name and points to a regular file, so being a link is the one
  // reason to refuse it.
  fs::create_symlink(fs::path(d.At("")) / "SKILL.md", fs::path(d.At("")) / "references/a.md");
  Result<std::vector<std::string>> p = Paths(*FolderTree(d.At("")));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "references/a.md isn't a plain file");
  // Empty folders are passed over.
  Folder e;
  e.Write("LICENSE", "x");
  // This makes two folder entries, "references" and "references/empty", and both must be skipped.
  fs::create_directories(fs::path(e.At("")) / "references/empty");
  EXPECT_EQ(*Paths(*FolderTree(e.At(""))), std::vector<std::string>{"LICENSE"});
}

TEST(SkillShow, CarriedFactsInWordsOrJSON) {
  // Taken from the skill itself, so the check of the words needs no edit for a new version; the
  // JSON below has its versions written out.
  Facts f = FactsOf(Files()).facts;
  ShowOutput words = RunShow(false);
  ASSERT_FALSE(words.error);
  EXPECT_EQ(words.out, ShowText(f));
  ShowOutput js = RunShow(true);
  ASSERT_FALSE(js.error);
  // Compared as a whole string, so the member order, the lack of blanks and the final line feed
  // are checked too. Doubled braces are fmt's way to write one brace.
  EXPECT_EQ(js.out, fmt::format(R"({{"name":"korvel","version":"2.0.9","tree":"{}",)"
                                R"("min_cli":"0.9.31","license":"MIT"}})"
                                "\n",
                                f.tree));
}

TEST(SkillShow, Words) {
  // The values follow the member order of Facts: name, version, tree, min_cli, license.
  EXPECT_EQ(ShowText({"korvel", "2.0.9", "ab", "0.9.31", "MIT"}),
            "Korvel skill 2.0.9 (tree ab), for the Korvel CLI 0.9.31 or later.\nLicense: MIT\n"
            "To get it: korvel skill export --out <folder> --for it\n");
}

}  // namespace korvel::skill
