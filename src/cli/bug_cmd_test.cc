/*
 * Exercises the bug commands at three levels: reading a draft, shrinking and measuring a report,
 * and running a whole guide or collect line. readDraft and submitReport are called directly, on
 * scratch files and strings built to sit on either side of a limit. The command cases go through
 * the bug helper, which hands runBug two captured streams, so a Ran holds the exit code and what
 * went to each stream.
 */
#include "cli/bug_cmd.h"

#include <gtest/gtest.h>

#include "cli/test_output.h"

namespace korvel::cli {
namespace bug_cmd_test {

using testing::Ran;

constexpr std::string_view kCollectUsage =
    "usage: korvel bug collect --draft <report.md> [--device] [--agent-exe <path>] [--unmask "
    "<kinds>] [--out <dir>] [--json] (korvel bug guide shows the template)";

Ran bug(const Words& args) {
  return testing::run([&](std::FILE* o, std::FILE* e) { return runBug(args, o, e); });
}

}  // namespace bug_cmd_test

using namespace bug_cmd_test;

TEST(BugDraft, SizeLimitAndMissingFile) {
  testing::Scratch s;
  // The limit is inclusive: a file of exactly kMaxDraft bytes, 1048576 by the message below, is
  // read whole, and one byte more is refused.
  s.Write("fits.md", std::string(kMaxDraft, 'a'));
  s.Write("over.md", std::string(kMaxDraft + 1, 'a'));
  s.Write("small.md", "## What happened\nit broke\n");
  Result<std::string> fits = readDraft(s.At("fits.md"));
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->size(), kMaxDraft);
  EXPECT_EQ(*readDraft(s.At("small.md")), "## What happened\nit broke\n");
  Result<std::string> over = readDraft(s.At("over.md"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "the draft is over 1048576 bytes: it should be the template, filled in");
  Result<std::string> missing = readDraft(s.At("none.md"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "the draft: open " + s.At("none.md") + ": no such file or directory");
}

TEST(BugSubmit, CompactedAndMeasured) {
  // {"r":"..."} is 8 bytes around the string's content.
  auto report = [](size_t content, std::string_view gap) {
    return "{" + std::string(gap) + "\"r\"" + std::string(gap) + ":" + std::string(gap) + "\"" +
           std::string(content, 'x') + "\"" + std::string(gap) + "}";
  };
  // The 8 bytes of wrapping plus kReportBudget - 8 of content land exactly on the budget. The four
  // gaps add 16 bytes to the raw text, so this passes only if the size is taken after compaction.
  Result<std::string> fits = submitReport(report(kReportBudget - 8, "\n   "));
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(*fits, report(kReportBudget - 8, ""));
  // One more byte of content compacts to 43649 against a budget of 43648. The message gives the
  // compacted size, as the raw text with its four spaces is 43653 bytes.
  Result<std::string> over = submitReport(report(kReportBudget - 7, " "));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "--report is 43649 bytes, over the 43648 a report may take: run korvel bug collect "
            "again (it trims the logs to fit)");
  // White space inside strings, and escaped quotes, stay as they are.
  EXPECT_EQ(*submitReport("{ \"a\" : \"x \\\" y\" ,\t\"b\": [1, 2] }"),
            "{\"a\":\"x \\\" y\",\"b\":[1,2]}");
  // The last text is a complete value followed by another one, so a parser that stopped after the
  // first value would let it through.
  for (std::string_view bad : {"", "{", "not json", "{\"a\":1} 2"}) {
    Result<std::string> got = submitReport(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "--report must be JSON (@report.json)");
  }
}

TEST(BugCommands, GuideCollectAndFlagErrors) {
  struct Case {
    Words args;
    int code;
    std::string_view error;
  } cases[] = {
      {{"collect", "--draft", "/nonexistent/d.md", "--unmask", "ip"},
       1,
       "the draft: open /nonexistent/d.md: no such file or directory"},
      {{"collect", "--draft", "/dev/null", "--unmask", "secret"},
       1,
       "redact: unknown kind \"secret\" (want host, ip, user, org or mac; secrets can never be "
       "unmasked)"},
      {{"guide", "--nope"}, 1, ""},
      {{"guide", "oops", "--json"}, 1, ""},
      {{"collect", "-h"}, 1, ""},
      // A stray word is refused before the later flags could be read.
      {{"collect", "--draft", "/dev/null", "oops", "--unmask", "secret"}, 1, kCollectUsage},
      {{"collect", "--unmask", "ip"}, 1, kCollectUsage},
  };
  // An empty error in a row stands for a line that prints no answer: standard output stays empty
  // and the explanation goes to standard error.
  for (const Case& c : cases) {
    Ran r = bug(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.error(), c.error) << r.out;
    if (c.error.empty()) {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err, "");
    }
  }
  Ran words = bug({"guide"});
  EXPECT_EQ(words.code, 0);
  EXPECT_TRUE(words.out.starts_with("Report a bug to Korvel, with your AI\n")) << words.out;
  Ran js = bug({"guide", "--json"});
  EXPECT_EQ(js.code, 0);
  // The flags are listed in sorted order of their names.
  EXPECT_LT(js.out.find("\"--agent-exe\""), js.out.find("\"--device\"")) << js.out;
}

}  // namespace korvel::cli
