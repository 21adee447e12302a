/*
 * Tests the batch command from the inside out: word splitting, item checks and file reading as
 * plain functions, then whole runs through testing::Exec. The whole runs use a fixture whose fake
 * API answers through a lambda given by the test, with a profile pointing at its URL. They compare
 * exit codes, output, the statuses of the items and the requests the API saw. In the lambdas the
 * text "dry_run":true in a request body tells a dry run from a real write.
 */
#include "cli/batch.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "cli/test_cli_fixture.h"

namespace korvel::cli {
namespace {

using testing::Reply;
using testing::Seen;

// Covers empty quoted words, quotes in mid-word and a backslash, which stays in the word while the
// blank after it still splits. The FF byte comes back as U+FFFD, and the valid two-byte character
// before it is unchanged.
TEST(CliSplitCommand, QuotesGroupAndNothingEscapes) {
  struct Case {
    std::string line;
    Words want;
  } cases[] = {
      {"a  b\tc", {"a", "b", "c"}},
      {R"(--name "a b" --x 'c d')", {"--name", "a b", "--x", "c d"}},
      {R"(--x "" --y '')", {"--x", "", "--y", ""}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("it's" 'say "hi"')", {"it's", R"(say "hi")"}},
      {R"(a\ b)", {R"(a\)", "b"}},
      {"caf\xC3\xA9 \xFFx", {"caf\xC3\xA9", "\xEF\xBF\xBDx"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Result<Words> got = splitCommand(c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(*got, c.want) << c.line;
  }
  // The third case closes its first quote and leaves the second open, so an earlier matched pair
  // must not hide the error.
  for (std::string_view open : {R"(--x "a b)", "'", R"(a "b" 'c)"}) {
    Result<Words> got = splitCommand(open);
    ASSERT_FALSE(got) << open;
    EXPECT_EQ(got.error().text(), "an unclosed quote");
  }
}

// The cases follow the order of the checks in batchItem. A call with several faults reports the
// earliest: device approve --bogus also lacks --device, yet the unknown flag is what is named.
TEST(CliBatchItem, RefusalsInOrder) {
  struct Case {
    Words words;
    std::string want;  // the refusal, or "" for an item
  } cases[] = {
      {{"org"}, "want <noun> <verb> [flags]"},
      {{"foo", "bar"}, R"(unknown command "foo" "bar")"},
      {{"org", "show", "--org", "o"}, "org show is a read: a batch is writes"},
      {{"device", "approve", "--bogus"}, "device approve: flag provided but not defined: -bogus"},
      {{"device", "approve", "--device", "d", "extra"}, R"(device approve: unexpected "extra")"},
      {{"code", "create", "--kind", "device", "--cap", "1x"},
       "code create: --cap must be an integer"},
      {{"rule", "add", "--ports", "80"}, "rule add: missing --proto"},
      {{"ca", "flip", "--org", "o"},
       "ca flip can't share a step-up with other writes (decision 372): run it on its own"},
      {{"org", "nat-prefix", "add", "--approval", "ap_1"},
       "org nat-prefix add can't share a step-up with other writes (decision 372): run it on its "
       "own"},
      {{"org", "set", "--key", "k"},
       "org set can't share a step-up with other writes (decision 372): run it on its own"},
      {{"device", "approve", "--device", "d"}, ""},
  };
  for (const Case& c : cases) {
    Result<adminclient::BatchItem> got = batchItem(c.words);
    std::string line;
    // Joins the words only to label a failed check.
    for (const auto& w : c.words) line += w + " ";
    if (c.want.empty()) {
      EXPECT_TRUE(got) << line << got.error().text();
    } else {
      ASSERT_FALSE(got) << line;
      EXPECT_EQ(got.error().text(), c.want) << line;
    }
  }
  // The same verb is refused above when it has --approval, so the arguments decide whether it can
  // join a batch.
  Result<adminclient::BatchItem> three = batchItem({"org", "nat-prefix", "add"});
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(three->verb, "org nat-prefix add");
  // Values arrive typed: "3" becomes the number 3, and "a, b" becomes a list of two with the blank
  // after the comma dropped.
  Result<adminclient::BatchItem> typed =
      batchItem({"code", "create", "--kind", "device", "--cap", "3", "--groups", "a, b"});
  ASSERT_TRUE(typed);
  EXPECT_EQ(json::Marshal(typed->args), R"({"cap":3,"groups":["a","b"],"kind":"device"})");
}

// Mixes CRLF and LF endings, and puts a # inside quotes to show that it doesn't start a comment
// there.
TEST(CliReadBatch, LinesCommentsAndNumbers) {
  std::istringstream good(
      "# a comment\r\n"
      "\n"
      "korvel device approve --device a\r\n"
      "   # indented comment\n"
      "device approve --device \"b c#\"\n");
  Result<std::vector<adminclient::BatchItem>> items = readBatch(good);
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 2u);
  // Compared with an item built from bare words, which shows that the leading korvel and the
  // carriage return are both gone.
  EXPECT_EQ((*items)[0], *batchItem({"device", "approve", "--device", "a"}));
  EXPECT_EQ(adminclient::Str((*items)[1].args, "device"), "b c#");

  std::istringstream bad("device approve --device a\n\ndevice approve --device \"b\norg show\n");
  Result<std::vector<adminclient::BatchItem>> refused = readBatch(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "line 3: an unclosed quote");
}

class CliBatch : public testing::CliTest {
 protected:
  // Each call writes the same path, so a later batch replaces the one before; use the returned
  // path before calling it again.
  std::string File(const std::string& text) {
    std::string path = dir_ + "/batch.txt";
    EXPECT_TRUE(WriteFileDurable(path, text));
    return path;
  }
  // Builds n valid commands with devices d0, d1 and so on, to reach a wanted batch size.
  static std::string Lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "device approve --device d" + std::to_string(i) + "\n";
    return out;
  }
  // The statuses of the answer's items, in order.
  static std::vector<std::string> Statuses(const std::string& out) {
    std::vector<std::string> got;
    // With an error code the parse doesn't throw: output that isn't JSON gives an empty list, and
    // the comparison in the test fails with a readable message.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(out, ec);
    if (ec || !v.as_object().contains("result")) return got;
    for (const auto& it : v.at("result").at("items").as_array())
      got.emplace_back(it.at("status").as_string());
    return got;
  }
};

// The API would say yes to anything, so the empty request list at the end proves that the refusals
// are made locally.
TEST_F(CliBatch, RefusesBeforeSendingAnything) {
  auto& api = API([](const Seen&) { return Reply(R"({"ok":true})"); });
  std::string profile = MakeProfile(api.URL());
  // The full expected output, indentation and final newline included, since these runs don't pass
  // --json.
  auto answer = [](std::string error) {
    return "{\n  \"ok\": false,\n  \"error\": " + json::Marshal(error) +
           ",\n  \"code\": \"error\"\n}\n";
  };
  struct Case {
    std::string file;
    // Sizes 0, 1 and 21 lie just outside the allowed range; the last two cases have an allowed
    // size or a bad line, and fail on the org and on a read.
    std::string error;
  } cases[] = {
      {"", "a batch is 2 to 20 writes (it has 0): run a single write on its own"},
      {"# only\n\n", "a batch is 2 to 20 writes (it has 0): run a single write on its own"},
      {Lines(1), "a batch is 2 to 20 writes (it has 1): run a single write on its own"},
      {Lines(21), "a batch is 2 to 20 writes (it has 21): run a single write on its own"},
      {"device approve --device a\ndevice approve --device b --org org_b\n",
       "item 2 (device approve) names another org (org_b): a batch runs in the profile's org "
       "(org_a) "
       "only"},
      {"device approve --device a\norg show\n", "line 2: org show is a read: a batch is writes"},
  };
  for (const Case& c : cases) {
    testing::Outcome o =
        testing::Exec({"batch", "run", "--file", File(c.file), "--profile", profile});
    EXPECT_EQ(o.code, 1) << c.error;
    EXPECT_EQ(o.out, answer(c.error));
  }
  testing::Outcome none = testing::Exec({"batch", "run", "--profile", profile});
  EXPECT_EQ(none.out,
            answer("korvel batch run needs --file and a profile (--profile / KORVEL_PROFILE)"));
  // A wrong subcommand gets the usage on the error stream and no JSON on the output.
  testing::Outcome usage = testing::Exec({"batch", "go"});
  EXPECT_EQ(usage.code, 1);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err,
            "usage: korvel batch run --file <file>|- [--profile p] [--json] [--dry-run]\n");
  EXPECT_TRUE(api.All().empty());
}

TEST_F(CliBatch, DryRunPassComesFirst) {
  // The lambda captures this by reference, so changing it below changes the reply for the next
  // run.
  std::string dry = R"({"ok":true})";
  auto& api = API([&](const Seen& s) {
    if (s.body.find(R"("dry_run":true)") != std::string::npos) return Reply(dry);
    // A real write would get an error here, so a run that sent one couldn't end with code 0.
    return Reply(R"({"ok":false,"error":"not a dry run","code":"error"})");
  });
  std::string profile = MakeProfile(api.URL());
  // code create has no dry run: it stays not_run.
  std::string file =
      File("device approve --device a\ncode create --kind device\ndevice approve --device b\n");
  testing::Outcome o =
      testing::Exec({"batch", "run", "--file", file, "--profile", profile, "--dry-run", "--json"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(Statuses(o.out), (std::vector<std::string>{"dry_run_ok", "not_run", "dry_run_ok"}));
  EXPECT_NE(o.out.find(R"("result":{"dry_run":true,"items":[)"), std::string::npos) << o.out;
  // Three items but two requests: code create sends nothing in the dry-run pass.
  EXPECT_EQ(api.All().size(), 2u);

  dry = R"({"ok":false,"error":"that key is unknown","code":"conflict"})";
  testing::Outcome refused = testing::Exec({"batch", "run", "--file", file, "--profile", profile});
  // The exit code follows the code in the refused reply, here conflict, instead of the general 1.
  EXPECT_EQ(refused.code, 5);
  EXPECT_NE(
      refused.out.find(
          R"("error": "item 1 (device approve) is refused in its dry run: nothing was changed")"),
      std::string::npos)
      << refused.out;
  // The third item has a dry run but is never tried, because the pass stops at the first refusal.
  EXPECT_EQ(Statuses(refused.out), (std::vector<std::string>{"refused", "not_run", "not_run"}));

  // Without a passkey the batch itself can't run.
  dry = R"({"ok":true})";
  testing::Outcome noProver = testing::Exec({"batch", "run", "--file", file, "--profile", profile});
  EXPECT_EQ(noProver.code, 1);
  EXPECT_NE(noProver.out.find("a batch needs a step-up prover"), std::string::npos) << noProver.out;
}

TEST_F(CliBatch, StopsAtTheItemControlRefuses) {
  // Counts real writes only; dry runs return before the increment. The count picks the reply: 1
  // succeeds, 2 waits, 3 is refused.
  int writes = 0;
  auto& api = API([&](const Seen& s) {
    if (s.body.find(R"("dry_run":true)") != std::string::npos) return Reply(R"({"ok":true})");
    ++writes;
    if (writes == 2) return Reply(R"({"ok":false,"error":"waits","code":"pending"})");
    if (writes == 3) return Reply(R"({"ok":false,"error":"nope","code":"refused"})");
    return Reply(R"({"ok":true})");
  });
  std::string profile = MakeProfile(api.URL());
  // Control answers each write without a step-up, so the prover is never asked.
  proverSource() = [](const cliprofile::Profile&, const std::string&, std::FILE*) {
    return adminclient::Prover(
        [](const Context&, const adminclient::StepUpTicket&) -> Result<adminclient::ProverAnswer> {
          return Fail("the prover isn't asked here");
        });
  };
  testing::Outcome o =
      testing::Exec({"batch", "run", "--file", File(Lines(5)), "--profile", profile});
  EXPECT_EQ(o.code, 2) << o.out;
  EXPECT_NE(
      o.out.find(
          R"("error": "item 3 (device approve) was refused: nope; the items after it didn't run")"),
      std::string::npos)
      << o.out;
  // The waiting second item doesn't stop the batch; the refused third one does, and items 4 and 5
  // keep their not-run status.
  EXPECT_EQ(Statuses(o.out),
            (std::vector<std::string>{"done", "pending", "refused", "not_run", "not_run"}));
  EXPECT_EQ(writes, 3);
  // The counter the batch used is stored back.
  Result<cliprofile::Profile> after = cliprofile::Load(profile);
  ASSERT_TRUE(after);
  // Five dry runs and three writes make eight requests, which is where the lower bound comes from.
  EXPECT_GE(after->Ctr, 8u);
}

}  // namespace
}  // namespace korvel::cli
