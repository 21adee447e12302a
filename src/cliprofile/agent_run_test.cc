#include "cliprofile/agent_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "cliprofile/test_scratch.h"

namespace korvel::cliprofile {
namespace {

using namespace std::chrono_literals;

// Shell scripts as stand-in agents in the test's scratch folder.
class AgentRun : public testing::Scratch {
 protected:
  std::string Script(const std::string& body) {
    std::string exe = dir_ + "/agent" + std::to_string(++n_) + ".sh";
    std::ofstream(exe) << "#!/bin/sh\n" << body << "\n";
    ::chmod(exe.c_str(), 0700);
    return exe;
  }
  struct Run {
    Result<AgentRunEnd> end;
    std::vector<std::string> lines;
  };
  Run Go(const std::string& exe, const AgentRunOptions& opts = {},
         std::chrono::milliseconds limit = 20s, const std::vector<std::string>& args = {}) {
    Run r{.end = AgentRunEnd{}, .lines = {}};
    r.end = RunAgent(Context::Background(), exe, args, limit, opts,
                     [&](std::string_view l) { r.lines.emplace_back(l); });
    return r;
  }
  int n_ = 0;
};

TEST_F(AgentRun, LinesArgumentsAndInput) {
  // Every line without its end, a last one without a line feed too.
  Run r = Go(Script(R"(printf 'a\r\nb\n\nlast')"));
  ASSERT_TRUE(r.end) << r.end.error().text();
  EXPECT_FALSE(r.end->error);
  EXPECT_FALSE(r.end->timed_out);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b", "", "last"}));

  // The arguments follow the program; without input the agent reads nothing.
  r = Go(Script(R"(echo "$@"; cat)"), {}, 20s, {"tech", "x y"});
  ASSERT_TRUE(r.end);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"tech x y"}));

  // The input reaches standard input whole, larger than a pipe holds.
  const std::string big(300'000, 'i');
  r = Go(Script("wc -c"), {.input = big + "\n"});
  ASSERT_TRUE(r.end);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(std::stoul(r.lines[0]), big.size() + 1);

  // An agent that never reads its input is no failure of this process.
  r = Go(Script("echo done"), {.input = std::string(1 << 20, 'z')});
  ASSERT_TRUE(r.end);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"done"}));
}

// A line past 1 MiB: skipped whole with the option, else the reading's end;
// a line of exactly 1 MiB is read. Just past the limit, the line ends in
// the read that crosses it.
TEST_F(AgentRun, LongLines) {
  for (size_t n : {size_t(1) << 20, (size_t(1) << 20) + 1, size_t(1'100'000)}) {
    SCOPED_TRACE(n);
    const std::string exe = Script("echo before; head -c " + std::to_string(n) +
                                   " /dev/zero | tr '\\0' 'x'; echo; echo after");
    const bool kept = n <= (size_t(1) << 20);
    Run skipped = Go(exe, {.skip_long_lines = true});
    ASSERT_TRUE(skipped.end);
    EXPECT_FALSE(skipped.end->error);
    ASSERT_EQ(skipped.lines.size(), kept ? 3u : 2u);
    EXPECT_EQ(skipped.lines.front(), "before");
    EXPECT_EQ(skipped.lines.back(), "after");
    if (kept) {
      EXPECT_EQ(skipped.lines[1], std::string(n, 'x'));
    }

    Run refused = Go(exe);
    ASSERT_TRUE(refused.end);
    if (kept) {
      EXPECT_FALSE(refused.end->error);
      EXPECT_EQ(refused.lines.size(), 3u);
      continue;
    }
    ASSERT_TRUE(refused.end->error);
    EXPECT_EQ(refused.end->error->text(), "the agent's output: a line is longer than 1 MiB");
    EXPECT_EQ(refused.lines, (std::vector<std::string>{"before"}));
  }
}

TEST_F(AgentRun, NoAgentAndTimeOut) {
  for (const std::string& exe : {std::string("/nonexistent/agent"), std::string("relative/agent"),
                                 dir_ /* a folder: can't be started */}) {
    Run r = Go(exe);
    ASSERT_FALSE(r.end) << exe;
    EXPECT_TRUE(Is(r.end.error(), kErrNoAgent)) << exe;
  }
  ::unsetenv(kLabAgentEnv);
  Run none = Go("");
  ASSERT_FALSE(none.end);
  EXPECT_TRUE(Is(none.end.error(), kErrNoAgent));

  // A hanging agent is ended at the limit; a half line it left is not read.
  Run slow = Go(Script("printf 'half'; exec sleep 30"), {}, 300ms);
  ASSERT_TRUE(slow.end);
  EXPECT_TRUE(slow.end->timed_out);
  EXPECT_TRUE(slow.lines.empty());
}

}  // namespace
}  // namespace korvel::cliprofile
