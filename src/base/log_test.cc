/*
 * Checks the logger's line format, its quoting and its behaviour under concurrent writers. The
 * fixture installs a sink around each of its tests, so lines land in a vector without their final
 * line feed, and Body strips the date-time prefix before comparison. The concurrency test stays
 * outside the fixture because a sink would bypass the write to standard error; it points that
 * descriptor at a temporary file and reads the file back.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "base/file.h"
#include "base/timefmt.h"

namespace korvel {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogSink(&LogTest::Capture, this); }
  void TearDown() override { SetLogSink(nullptr, nullptr); }
  static void Capture(void* self, std::string_view line) {
    static_cast<LogTest*>(self)->lines_.emplace_back(line);
  }
  // The line without its date-time prefix, after checking the prefix.
  std::string Body(size_t i) {
    // EXPECT_LT records a failure but does not stop, so the next line must return before lines_ is
    // read out of range.
    EXPECT_LT(i, lines_.size());
    if (i >= lines_.size()) return "";
    const std::string& l = lines_[i];
    EXPECT_TRUE(std::regex_search(l, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << l;
    // The prefix is 20 characters: 10 of date, a blank, 8 of time and a blank.
    return l.substr(20);
  }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LinesCarryAUtcDateTimePrefix) {
  Time before = Now();
  LogLine("deviceapi: x: boom");
  Time after = Now();
  ASSERT_EQ(lines_.size(), 1u);
  auto stamp = [](Time t) {
    std::string s = FormatRFC3339(t);  // 2006-01-02T15:04:05Z
    s[4] = s[7] = '/';
    s[10] = ' ';
    return s.substr(0, 19);
  };
  std::string got = lines_[0].substr(0, 19);
  // The second may turn over during the call, so the stamp may match the time taken on either side
  // of it.
  EXPECT_TRUE(got == stamp(before) || got == stamp(after)) << got;
  EXPECT_EQ(Body(0), "deviceapi: x: boom");

  Logf("job {}: {}", "reap", 42);
  LogLine("ends with a line feed\n");
  LogLine("two\nlines");
  EXPECT_EQ(Body(1), "job reap: 42");
  EXPECT_EQ(Body(2), "ends with a line feed");
  EXPECT_EQ(Body(3), "two\nlines");
}

TEST_F(LogTest, RecordsQuoteOnlyWhatNeedsIt) {
  LogRecord("ERROR", "store: after-commit effect failed",
            {{"hook", "notify"}, {"err", "store: the database did not answer in time"}});
  EXPECT_EQ(Body(0),
            "ERROR store: after-commit effect failed hook=notify "
            "err=\"store: the database did not answer in time\"");

  struct Case {
    std::string_view value, want;
  };
  // A backslash alone does not cause quoting, so back\slash stays bare; the byte 0xff is not valid
  // UTF-8 and comes out as an escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"say\"hi", R"("say\"hi")"},
      {"tab\there", R"("tab\there")"},
      {"back\\slash", R"(back\slash)"},
      {"caf\u00e9", "caf\u00e9"},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    LogRecord("INFO", "m", {{"k", std::string(c.value)}});
    EXPECT_EQ(Body(0), "INFO m k=" + std::string(c.want)) << c.value;
  }
  lines_.clear();
  LogRecord("WARN", "m", {{"odd key", "v"}});
  EXPECT_EQ(Body(0), R"(WARN m "odd key"=v)");
}

// Without a sink, concurrent writers' lines reach standard error whole.
TEST(LogStderrTest, ConcurrentLinesStayWhole) {
  char path[] = "/tmp/korvel-log-test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LogLine(std::string(300, char('a' + t)));
    });
  // The writers must finish before standard error is switched back, or late lines would miss the
  // file.
  for (auto& th : threads) th.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::string all = ReadFile(path).value();
  unlink(path);
  size_t lines = 0;
  // Each thread repeats its own letter 300 times, so a line mixing two writers matches no
  // alternative.
  const std::regex line_re(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (a{300}|b{300}|c{300}|d{300})$)");
  for (size_t start = 0; start < all.size();) {
    size_t nl = all.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(all.substr(start, nl - start), line_re)) << lines;
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace korvel
