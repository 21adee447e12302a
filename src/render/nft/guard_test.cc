/*
 * Checks which documents the table guard accepts and the exact message for those it refuses. A
 * table of small documents goes through OwnTableOnly, and a short test fixes how strictly IsDelete
 * compares. The last two tests share one document that reads differently depending on whether a
 * backslash escapes a quote: the first expects the guard to refuse it, the second loads it with
 * nft and looks at the tables that remain, to show that the guard's reading matches nft's.
 */
#include "render/nft/guard.h"

#include <gtest/gtest.h>

#include "render/nft/testing/nft_ns.h"

namespace korvel::render::nft {
namespace {

// Expected when the text ends without the table: nothing in it, only an add, or a delete as the
// last statement.
constexpr std::string_view kNone =
    "nft: the doc doesn't end with table inet dadaze_nat defined (it would leave the gateway with "
    "none)";

TEST(OwnTableOnly, ReadsDocumentsAsTheCasesSay) {
  struct Case {
    std::string name, doc, want;  // want empty: accepted
  };
  // Accepted by itself, so when a case built on it is refused, the cause is the line added before
  // or after it.
  const std::string table = "table inet dadaze_nat {\n}\n";
  // Faults met during the scan carry a line number; those found only at the end of the text, such
  // as an unclosed brace or a bad last line without a break, have none.
  const std::vector<Case> cases = {
      {"empty", "", std::string(kNone)},
      {"add only", "add table inet dadaze_nat\n", std::string(kNone)},
      {"ends with delete", table + "delete table inet dadaze_nat", std::string(kNone)},
      {"delete after table", table + "delete table inet dadaze_nat\n", std::string(kNone)},
      {"table", table, ""},
      {"add delete table", "add table inet dadaze_nat\ndelete table inet dadaze_nat\n" + table, ""},
      {"no final newline", "table inet dadaze_nat {\n}", ""},
      {"brace on next line", "table inet dadaze_nat\n{\n}\n",
       "nft: line 1: \"table inet dadaze_nat\" touches more than table inet dadaze_nat"},
      {"flush ruleset", "flush ruleset\n" + table,
       "nft: line 1: \"flush ruleset\" touches more than table inet dadaze_nat"},
      {"other table", "table ip filter {\n}\n",
       "nft: line 1: \"table ip filter\" opens a block outside table inet dadaze_nat"},
      {"ruleset in a chain name", "table inet dadaze_nat {\n  chain myruleset {\n  }\n}\n",
       "nft: line 2: \"ruleset\" isn't allowed in a gateway doc"},
      {"include in a block", "table inet dadaze_nat {\n  include \"/etc/x\"\n}\n",
       "nft: line 2: \"include\" isn't allowed in a gateway doc"},
      {"Ruleset in another case", "table inet dadaze_nat {\n  chain Ruleset {\n  }\n}\n", ""},
      {"ruleset quoted", "table inet dadaze_nat {\n  chain c {\n    comment \"ruleset\"\n  }\n}\n",
       ""},
      {"ruleset in a comment", "table inet dadaze_nat { # flush ruleset\n}\n", ""},
      {"comment after brace", "table inet dadaze_nat {\n}  # done\n", ""},
      {"quote after brace", "table inet dadaze_nat {\n} \"x\"\n", ""},
      {"text after brace", "table inet dadaze_nat {\n} add table ip x\n",
       "nft: line 2: something follows table inet dadaze_nat's closing brace"},
      {"spaces tabs crlf",
       "  add\ttable  inet   dadaze_nat \r\n\tdelete table inet\tdadaze_nat\r\ntable  inet "
       "dadaze_nat  {\r\n}\r\n",
       ""},
      {"semicolon", "add table inet dadaze_nat;\n" + table, "nft: line 1: ';' at the top level"},
      {"semicolon inside",
       "table inet dadaze_nat {\n  chain c { type filter hook input priority 0; }\n}\n", ""},
      {"lone brace", "add table inet dadaze_nat\n}\n", "nft: line 2: unbalanced braces"},
      {"unclosed", "table inet dadaze_nat {\n", "nft: unbalanced braces"},
      {"unterminated", "table inet dadaze_nat {\n \"abc", "nft: an unterminated quoted string"},
      {"newline in string", "table inet dadaze_nat {\n \"a\nb\"\n}\n",
       "nft: line 2: a newline inside a quoted string"},
      {"single quotes", "table inet dadaze_nat {\n comment 'a { b'\n}\n", ""},
      {"last line other", table + "flush ruleset",
       "nft: \"flush ruleset\" touches more than table inet dadaze_nat"},
      {"line counts", "\n\n\nlist ruleset\n",
       "nft: line 4: \"list ruleset\" touches more than table inet dadaze_nat"},
      // A backslash is an ordinary byte of a string, as nft reads it: the
      // string ends at the quote after it, and what follows is code.
      {"backslash before quote", "table inet dadaze_nat {\n comment \"x\\\" }\n}\n",
       "nft: line 3: unbalanced braces"},
      {"backslash newline", "table inet dadaze_nat {\n comment \"x\\\n\"\n}\n",
       "nft: line 2: a newline inside a quoted string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = OwnTableOnly(c.doc);
    // The streamed error text is evaluated only when the expectation fails, and "accepted" takes
    // its place on an unexpected success, so error() isn't called on an Ok status.
    if (c.want.empty())
      EXPECT_TRUE(st) << st.error().text();
    else
      EXPECT_EQ(st ? "accepted" : st.error().text(), c.want);
  }
}

TEST(IsDelete, MatchesTheNormalisedStatementOnly) {
  EXPECT_TRUE(IsDelete("delete table inet dadaze_nat"));
  // One trailing blank is enough for a mismatch: callers have to normalise first, as OwnTableOnly
  // does.
  EXPECT_FALSE(IsDelete("delete table inet dadaze_nat "));
  EXPECT_FALSE(IsDelete("delete table ip filter"));
}

// Read with backslash escapes, this document looks like one table whose
// chain carries a long comment; nft ends the string at the quote after the
// backslash and deletes the host's filter table.
constexpr std::string_view kHiddenDelete =
    "add table inet dadaze_nat\n"
    "delete table inet dadaze_nat\n"
    "table inet dadaze_nat {\n"
    "  chain c {\n"
    "    comment \"x\\\" # \\\n"
    "  } # \\\n"
    "} # \\\n"
    "delete table ip filter # \\\n"
    "table inet dadaze_nat { # \\\n"
    "  chain d { # \"\n"
    "  }\n"
    "}\n";

TEST(OwnTableOnly, RefusesAStatementHiddenBehindABackslash) {
  Status st = OwnTableOnly(kHiddenDelete);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "nft: line 8: \"delete table ip filter\" touches more than table inet dadaze_nat");
}

// The same document run for real: it does delete the other table.
TEST(OwnTableOnly, TheHiddenStatementRunsInNft) {
  KORVEL_NEED_NFT();
  // The filter table is added before the document is loaded, so its absence from the final listing
  // shows that the document removed it.
  testing::NsRun r =
      testing::InNamespace("nft add table ip filter; nft -f doc.nft; nft list tables",
                           {{"doc.nft", std::string(kHiddenDelete)}});
  ASSERT_EQ(r.rc, 0) << r.out;
  // Nothing else in the command creates this table, and nft applies a file as one transaction, so
  // finding it shows that the whole document was loaded, not just its first lines.
  EXPECT_NE(r.out.find("table inet dadaze_nat"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("table ip filter"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvel::render::nft
