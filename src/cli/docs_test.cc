/*
 * Checks the reference at three depths: the text functions on hand-built commands, the folder
 * writer on a scratch folder, and whole runs of the docs command with its output captured. The
 * text tests share one sample command, adapted where a test needs it, and mostly compare exact
 * Markdown, so a change of wording in the renderer has to be made here too. The whole runs use
 * this CLI's own command list, so they can also fail when a real command's help text changes.
 */
#include "cli/docs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cli/test_cli_fixture.h"
#include "cli/test_output.h"

namespace korvel::cli {
namespace docs_test {

using testing::Ran;
using testing::Scratch;

Ran docs(const Words& args) {
  return testing::run([&](std::FILE* o, std::FILE* e) { return runDocs(args, o, e); });
}

// The required flag stands second and the secret one last, so that a page shows whether flags were
// reordered and the secret marked. The < in the help and the | in a flag's text put the escaping
// to work inside a whole page.
command sample() {
  command c;
  c.noun = "device";
  c.verb = "rename";
  c.help = "<b> rename";
  c.write = true;
  c.dry_run = true;
  c.role = "admin";
  c.batch = true;
  c.args = {{"name", "text", false, "new | name", false},
            {"id", "text", true, "the device", false},
            {"token", "text", false, "an access token", true}};
  c.steps_up = "always";
  c.table = true;
  c.usage = "korvel device rename --id <id>";
  c.person_acts = "the person approves";
  return c;
}

// The checked-in exclusion list, found from the test executable upwards.
std::string excludedFile() {
  // Starting from the executable, not the working directory, lets the test run from any folder;
  // /proc/self/exe ties it to Linux.
  std::filesystem::path at = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // For an executable in /a/b/bin this tries /a/b/bin, /a/b and /a, nearest first; the root itself
  // is not tried.
  for (; at != at.root_path(); at = at.parent_path())
    if (std::filesystem::exists(at / "src/skill/EXCLUDED")) return (at / "src/skill/EXCLUDED");
  return "";
}

// The probes of the local commands run through the client's entry.
class DocsCommand : public testing::CliTest {};
// GoogleTest wants one fixture class per suite name, and DocsPublic is already used with plain
// TEST, so the runs that need CliTest go under a name of their own.
class DocsPublicRun : public testing::CliTest {};

}  // namespace docs_test

using namespace docs_test;

// Text and cell differ only where a table row would break: "x|y\nz" stays as it is in text, but in
// a cell the pipe is escaped and the newline becomes a space. A # is escaped at the start of the
// text and left alone in "a #b".
TEST(DocsText, Escaping) {
  struct Case {
    std::string in, text, cell;
  } cases[] = {
      {"a <b> c", "a &lt;b> c", "a &lt;b> c"},
      {"# title", "\\# title", "\\# title"},
      {"x|y\nz", "x|y\nz", "x\\|y z"},
      {"a #b", "a #b", "a #b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mdText(c.in), c.text) << c.in;
    EXPECT_EQ(mdCell(c.in), c.cell) << c.in;
  }
}

// Level 2 puts the noun at ## and its command one deeper at ###. The sample lists name, id, token;
// the page lists id first because it is required, then name and token in their old order. The
// usage keeps its bare <id> because it sits in a code block, while the help text is escaped.
TEST(DocsText, NounPageRequiredFlagsFirstAndFacts) {
  EXPECT_EQ(docNoun("device", {sample()}, 2),
            "## `korvel device`\n"
            "\n### `korvel device rename`\n\n"
            "&lt;b> rename\n\n```\nkorvel device rename --id <id>\n```\n\n"
            "**Role:** admin · **Writes:** yes · **Steps up:** always · **Dry run:** `--dry-run` · "
            "**Batch:** may share one passkey prompt\n"
            "\n**Person acts:** the person approves\n"
            "\n| Flag | Type | Required | What |\n|---|---|---|---|\n"
            "| `--id` | text | yes | the device |\n"
            "| `--name` | text | no | new \\| name |\n"
            "| `--token` | text | no | **Secret:** the person's own, never filled in by an AI. an "
            "access token |\n");
  // With no verb, the command's heading repeats the noun's, one level down. Leaving table unset
  // brings out the Local fact, and the unset dry_run and batch leave theirs off the line.
  command local;
  local.noun = "nonce";
  local.role = "anyone";
  local.steps_up = "never";
  local.offline = true;
  local.step_up_exempt = "#1 reason";
  std::string text = docNoun("nonce", {local}, 1);
  EXPECT_NE(text.find("**Writes:** no · **Steps up:** never · **Local:** this CLI runs it, "
                      "outside control's verb table · **Offline:** sends nothing\n"),
            std::string::npos)
      << text;
  // The reason is escaped before it is joined to its label, so its # gets a backslash even though
  // it no longer starts the line.
  EXPECT_NE(text.find("\n**Step-up exempt:** \\#1 reason\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("# `korvel nonce`\n\n## `korvel nonce`\n")) << text;
}

// Two commands of one noun must land on one page, and on one line of the index. The last argument
// of docIndex decides whether the noun links to its page file or stands as plain code.
TEST(DocsText, IndexFrontMatterAndPageLines) {
  std::vector<docPage> pages = docPages({sample(), [] {
                                           command c = sample();
                                           c.verb = "show";
                                           return c;
                                         }()});
  ASSERT_EQ(pages.size(), 1u);
  std::string linked = docIndex(pages, {}, true);
  EXPECT_TRUE(
      linked.starts_with(fmt::format("---\nschema: korvel.help.v1\nversion: {}\ncommit: "
                                     "{}\n---\n\n# The `korvel` CLI reference\n\n",
                                     buildVersion(), buildCommit())))
      << linked;
  EXPECT_TRUE(
      linked.ends_with("\n## Commands\n\n- [`device`](device.md): `device rename`, "
                       "`device show`\n"))
      << linked;
  EXPECT_TRUE(docIndex(pages, {}, false).ends_with("- `device`: `device rename`, `device show`\n"));
  EXPECT_NE(linked.find("| 2 | refused: "), std::string::npos);
}

// A name starts with a lowercase letter and goes on with lowercase letters, digits or hyphens, so
// x9 becomes x9.md and 9x is refused. The word index fits that pattern but is refused too, since
// index.md is the index's own file in the folder.
TEST(DocsText, PageNames) {
  struct Case {
    std::string noun;
    bool ok;
  } cases[] = {{"device", true},  {"admin-device", true}, {"x9", true},   {"index", false},
               {"Device", false}, {"9x", false},          {"a_b", false}, {"", false},
               {"a/b", false}};
  for (const Case& c : cases) {
    Result<std::string> got = pageFile(c.noun);
    EXPECT_EQ(got.has_value(), c.ok) << c.noun;
    if (got) {
      EXPECT_EQ(*got, c.noun + ".md");
    }
    if (!got) {
      EXPECT_EQ(got.error().text(), "the noun " + Quote(c.noun) + " can't be a page name");
    }
  }
}

TEST_F(DocsCommand, RefusedFlagCombinations) {
  // One message serves both halves of the pair: --audience public without a list, and a list
  // without --audience public. The JSON case further down has the pair complete and is still
  // refused, because of its format.
  const std::string both = "--audience public goes with --excluded <skill/EXCLUDED>, and only it";
  struct Case {
    Words args;
    std::string error;
  } cases[] = {
      {{"folder"}, "unexpected \"folder\": a folder goes with --out"},
      {{"--audience", "everyone"}, "--audience must be all or public"},
      {{"--audience", "public"}, both},
      {{"--excluded", "x"}, both},
      {{"--format", "json", "--out", "d"}, "--out and --audience are for --format md"},
      {{"--format", "json", "--audience", "public", "--excluded", "x"},
       "--out and --audience are for --format md"},
      {{"--format", "html"}, "--format must be md or json"},
  };
  for (const Case& c : cases) {
    Ran r = docs(c.args);
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.code_word(), "error");
  }
  // An unknown flag also exits 1 but leaves out empty, unlike the refusals above, which carry an
  // error answer.
  Ran bad = docs({"--nope"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
}

TEST_F(DocsCommand, OneDocumentAndTheJsonHelp) {
  Ran md = docs({});
  ASSERT_EQ(md.code, 0) << md.out;
  EXPECT_TRUE(md.out.starts_with("---\nschema: korvel.help.v1\n"));
  EXPECT_NE(md.out.find("\n## `korvel batch`\n\n### `korvel batch run`\n"), std::string::npos);
  // The single document has no page files beside it, so its index must not link to any.
  EXPECT_EQ(md.out.find("](batch.md)"), std::string::npos);

  // The JSON form has to match the help command's schema output byte for byte, so the two can't
  // drift apart.
  Ran json = docs({"--format", "json"});
  Ran help = testing::run([](std::FILE* o, std::FILE* e) {
    return printHelp({"--schema", "korvel.help.v1"}, o, e);
  });
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, help.out);
}

TEST_F(DocsCommand, FolderOfPages) {
  Scratch s;
  // Both files are absent from the new set, and their first lines decide their fate: gone.md opens
  // with a command page's heading and is removed, notes.md has a heading of its own and is kept.
  s.Write("out/gone.md", "# `korvel gone`\n");
  s.Write("out/notes.md", "# My notes\n");
  Ran r = docs({"--out", s.At("out")});
  ASSERT_EQ(r.code, 0) << r.out;
  auto a = r.answer();
  std::vector<docPage> pages = docPages(commands().list);
  // The extra file is index.md, which is counted along with the noun pages.
  EXPECT_EQ(a.at("result").at("files").as_int64(), static_cast<int64_t>(pages.size() + 1));
  EXPECT_EQ(a.at("result").at("out").as_string(), s.At("out"));
  EXPECT_TRUE(s.Read("out/index.md").starts_with("---\nschema: korvel.help.v1\n"));
  EXPECT_TRUE(s.Read("out/batch.md").starts_with("# `korvel batch`\n\n## `korvel batch run`\n"));
  EXPECT_FALSE(s.Exists("out/gone.md"));
  EXPECT_EQ(s.Read("out/notes.md"), "# My notes\n");
  for (const auto& e : std::filesystem::directory_iterator(s.At("out")))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

// device.md comes first and could be written, yet it must keep its old text because index.md is a
// folder. The targets therefore have to be checked before the first rename.
TEST(DocsWrite, NotARegularFileRefusesTheWholeWrite) {
  Scratch s;
  std::filesystem::create_directories(s.At("out/index.md"));
  s.Write("out/device.md", "old");
  Status st = writeDocs(s.At("out"), {{"device.md", "new"}, {"index.md", "index"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), s.At("out/index.md") + " is not a regular file: not written");
  EXPECT_EQ(s.Read("out/device.md"), "old");
  EXPECT_FALSE(s.Exists("out/device.md.tmp"));

  // A temporary file that can't be made leaves none of the others behind.
  s.Write("out2/b.md.tmp", "left by hand");
  // The leftover b.md.tmp makes the second temporary file fail instead of being overwritten. By
  // then a.md.tmp may already exist, so the writer has to take it back.
  Status st2 = writeDocs(s.At("out2"), {{"a.md", "a"}, {"b.md", "b"}});
  ASSERT_FALSE(st2);
  EXPECT_FALSE(s.Exists("out2/a.md.tmp"));
  EXPECT_FALSE(s.Exists("out2/a.md"));
  EXPECT_TRUE(std::filesystem::is_directory(s.At("out")));
}

// Four commands go in and two come out, in their old order: db falls to its operator role, org
// standup to the exclusion list, while docs and the sample stay.
TEST(DocsPublic, OperatorExcludedAndDocsFlags) {
  command op = sample();
  op.noun = "db";
  op.verb = "";
  op.role = "operator";
  command hidden = sample();
  hidden.noun = "org";
  hidden.verb = "standup";
  command docsCmd;
  docsCmd.noun = "docs";
  docsCmd.role = "anyone";
  docsCmd.args = {{"format", "text", false, "f", false},
                  {"audience", "text", false, "a", false},
                  {"excluded", "text", false, "e", false},
                  {"out", "text", false, "o", false}};
  skilllint::Exclusion ex;
  ex.N = 1;
  // An exclusion names a command by noun and verb with a space between them.
  ex.Value = "org standup";
  ex.Class = "migration";
  ex.File = "skill/EXCLUDED";
  std::vector<command> got = publicCommands({op, hidden, docsCmd, sample()}, {ex});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].noun, "docs");
  std::vector<std::string> names;
  for (const arg& a : got[0].args) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"format", "out"}));
  // The usage line is rebuilt as well, otherwise it would still offer the flags just taken out of
  // the table.
  EXPECT_EQ(got[0].usage, "korvel docs [--format md|json] [--out <dir>]");
  EXPECT_EQ(got[1].noun, "device");
}

// Each problem starts with the place to look: the bare flag for a common one, noun and verb for a
// command's own text, and those plus the flag for an argument. Common flags are reported before
// commands.
TEST(DocsPublic, ProblemsNameWhereTheyAre) {
  command c = sample();
  c.person_acts = "see decision 12";
  c.args = {{"id", "text", true, "as in PR #41", false}};
  std::vector<std::string> problems =
      publicDocProblems({c}, {{"json", "", false, "the v0 output", false}});
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_TRUE(problems[0].starts_with("--json: ")) << problems[0];
  EXPECT_TRUE(problems[1].starts_with("device rename: ")) << problems[1];
  EXPECT_NE(problems[1].find("decision 12"), std::string::npos) << problems[1];
  EXPECT_TRUE(problems[2].starts_with("device rename --id: ")) << problems[2];
  EXPECT_TRUE(publicDocProblems({sample()}, {}).empty());
}

TEST_F(DocsPublicRun, ThisBuildsPublicReference) {
  // Using the checked-in list makes this a check on the real help texts: a new public command with
  // internal wording fails here.
  std::string list = excludedFile();
  ASSERT_FALSE(list.empty());
  Ran r = docs({"--audience", "public", "--excluded", list});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("--audience"), std::string::npos);
  EXPECT_NE(r.out.find("### `korvel docs`"), std::string::npos);
  EXPECT_NE(r.out.find("korvel docs [--format md|json] [--out <dir>]\n"), std::string::npos);
  EXPECT_NE(r.out.find("### `korvel batch run`"), std::string::npos);
  EXPECT_EQ(r.out.find("`korvel db`"), std::string::npos);
  EXPECT_EQ(r.out.find("`korvel keys`"), std::string::npos);
  // A list that leaves nothing out lets the migration command's internal
  // words through, and the run is refused.
  Scratch s;
  s.Write("EXCLUDED", "# nothing left out\n");
  Ran leaky = docs({"--audience", "public", "--excluded", s.At("EXCLUDED")});
  EXPECT_EQ(leaky.code, 1);
  // Every migration command leaks; the list grows with the verb table.
  EXPECT_TRUE(leaky.error().starts_with(
      "the public reference would print internal text (reword the help, describe or "
      "adminapi): org standup: the old v0 system (\"v0\")"))
      << leaky.error();
  // Problems are joined with a semicolon, so a later one is found by its separator and not by its
  // position.
  EXPECT_NE(leaky.error().find("; reservation add: the old v0 system (\"v0\")"), std::string::npos)
      << leaky.error();
  EXPECT_EQ(leaky.code_word(), "error");
  // A list that can't be read is an error and must not count as an empty one, which would let
  // excluded commands into the reference.
  Ran missing = docs({"--audience", "public", "--excluded", "/nonexistent/EXCLUDED"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.code_word(), "error");
}

}  // namespace korvel::cli
