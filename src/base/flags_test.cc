/*
 * Pins down how flags parse: the word forms, integer syntax, exact error and help output, and
 * which words are left as positionals. Fixture binds a flag of each kind to its own members and
 * collects printed text in out, so a test parses a word list and then looks at the variables,
 * Args() and out. Tables and blocks build a new Fixture per case, because stored values and set
 * marks would carry over. Error and help tests take the expected usage from DefaultsText(), whose
 * layout is spelled out literally in a test of its own.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Words = std::vector<std::string>;

// A flag set of every kind, writing its output into `out`.
struct Fixture {
  // The starting values become the defaults once the constructor binds them, so s and d show a
  // default in the usage, while b, n and l match their zero texts and show none.
  std::string s = "def";
  bool b = false;
  int64_t n = 0;
  korvel::Duration d = minutes(5);
  std::vector<std::string> l;
  std::string out;
  // Declared after the variables its flags point to, so it is destroyed before them.
  FlagSet fs{"korvel test"};
  Fixture() {
    fs.String("s", &s, "a string");
    fs.Bool("b", &b, "a switch");
    fs.Int("n", &n, "a number");
    fs.Duration("d", &d, "an interval");
    fs.StringList("l", &l, "repeatable");
    // The flags and this callback hold addresses inside the Fixture, so it must stay where it was
    // built; a copy would still write to the first one.
    fs.SetOutput([this](std::string_view t) { out += t; });
  }
};

TEST(FlagsTest, ParsesGoForms) {
  {
    Fixture f;
    // The second -n stands after the first positional and stays unread, so n keeps 5.
    ASSERT_TRUE(f.fs.Parse({"-s", "x", "-b", "-n=5", "pos", "-n", "6"}).has_value());
    EXPECT_EQ(f.s, "x");
    EXPECT_TRUE(f.b);
    EXPECT_EQ(f.n, 5);
    EXPECT_EQ(f.fs.Args(), (Words{"pos", "-n", "6"}));  // stops at the first positional
    EXPECT_TRUE(f.fs.IsSet("s"));
    EXPECT_FALSE(f.fs.IsSet("d"));
    EXPECT_EQ(f.out, "");
  }
  {
    Fixture f;
    // Starting from true makes the effect of --b=false visible.
    f.b = true;
    ASSERT_TRUE(f.fs.Parse({"--s=y", "--b=false", "--d", "90s", "-l", "a", "--l=b"}).has_value());
    EXPECT_EQ(f.s, "y");
    EXPECT_FALSE(f.b);
    EXPECT_EQ(f.d, seconds(90));
    EXPECT_EQ(f.l, (Words{"a", "b"}));
    EXPECT_TRUE(f.fs.Args().empty());
  }
  {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse({"-b", "false"}).has_value());  // a boolean takes no separate value
    EXPECT_TRUE(f.b);
    EXPECT_EQ(f.fs.Args(), Words{"false"});
  }
  {
    Fixture f;
    // The empty value after = counts as given, so s does not take "--" as its value; that word
    // ends the flags and is left out of Args().
    ASSERT_TRUE(f.fs.Parse({"-s=", "--", "-n", "1"}).has_value());
    EXPECT_EQ(f.s, "");
    EXPECT_TRUE(f.fs.IsSet("s"));
    EXPECT_EQ(f.fs.Args(), (Words{"-n", "1"}));
  }
  {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse({"-", "-b"}).has_value());  // a lone "-" is a positional
    EXPECT_FALSE(f.b);
    EXPECT_EQ(f.fs.Args(), (Words{"-", "-b"}));
  }
  {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse({"-s", "-b"}).has_value());  // a string takes the next word
    EXPECT_EQ(f.s, "-b");
    EXPECT_FALSE(f.b);
  }
}

TEST(FlagsTest, IntegerForms) {
  struct Case {
    std::string_view in;
    int64_t want;
  };
  // By hand, 0x1F is 1 * 16 + 15 = 31, 017 and 0o17 are 1 * 8 + 7 = 15, and 0b101 is 4 + 1 = 5.
  // The last two rows are the ends of the 64-bit range, where an overflow test that is off by one
  // would fail.
  const Case cases[] = {{"42", 42},
                        {"-7", -7},
                        {"+7", 7},
                        {"0x1F", 31},
                        {"0o17", 15},
                        {"017", 15},
                        {"0b101", 5},
                        {"1_000", 1000},
                        {"0", 0},
                        {"9223372036854775807", INT64_MAX},
                        {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse({"-n", std::string(c.in)}).has_value()) << c.in << f.out;
    EXPECT_EQ(f.n, c.want) << c.in;
  }
}

TEST(FlagsTest, ErrorsWriteMessageAndUsage) {
  struct Case {
    Words args;
    std::string want;
  };
  // Messages show the name with one dash even if two were typed. 0x and 08 both fail in the octal
  // branch, as x and 8 are not octal digits. 9223372036854775808 is one above INT64_MAX and gets
  // the range text instead of the parse text.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--no-such=1"}, "flag provided but not defined: -no-such"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-n", "1__0"}, R"(invalid value "1__0" for flag -n: parse error)"},
      {{"-n", "0x"}, R"(invalid value "0x" for flag -n: parse error)"},
      {{"-n", "08"}, R"(invalid value "08" for flag -n: parse error)"},
      {{"-n", ""}, R"(invalid value "" for flag -n: parse error)"},
      {{"-d", "5"}, R"(invalid value "5" for flag -d: parse error)"},
      {{"-b=maybe"}, R"(invalid boolean value "maybe" for -b: parse error)"},
      {{"---s"}, "bad flag syntax: ---s"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Status st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_FALSE(Is(st.error(), kErrHelp));
    // Comparing the whole output also checks that the message comes first and the usage is printed
    // just once.
    EXPECT_EQ(f.out, c.want + "\nUsage of korvel test:\n" + f.fs.DefaultsText());
  }
}

TEST(FlagsTest, HelpWritesUsageOnly) {
  for (std::string word : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    // The flag after the help word shows that parsing stops there: -n 1 is not read and n stays 0.
    Status st = f.fs.Parse({"-s", "x", word, "-n", "1"});
    ASSERT_FALSE(st.has_value()) << word;
    EXPECT_TRUE(Is(st.error(), kErrHelp));
    EXPECT_EQ(st.error().text(), "flag: help requested");
    EXPECT_EQ(f.out, "Usage of korvel test:\n" + f.fs.DefaultsText());
    EXPECT_EQ(f.n, 0);
  }
  // A custom usage writer replaces the default one; a defined "h" is a flag.
  Fixture f;
  bool h = false;
  // Defining h takes over the short word only; -help is still not a registered flag and goes on
  // asking for the usage.
  f.fs.Bool("h", &h, "host mode");
  f.fs.SetUsage([&] { f.fs.Print("custom\n"); });
  ASSERT_TRUE(f.fs.Parse({"-h"}).has_value());
  EXPECT_TRUE(h);
  ASSERT_FALSE(f.fs.Parse({"-help"}).has_value());
  EXPECT_EQ(f.out, "custom\n");
}

TEST(FlagsTest, DefaultsTextLooksLikeGo) {
  FlagSet fs("korvel edge");
  // The quote character inside suffix makes its default show the escaping.
  std::string mode, listen = "[::]:443", suffix = "a\"b";
  bool v = false, on = true;
  int64_t n = 0, port = 8443;
  korvel::Duration interval = minutes(5), zero{};
  std::vector<std::string> tags;
  fs.String("mode", &mode, "splash | host | instance | node");
  fs.String("listen", &listen, "the TLS listener");
  fs.String("suffix", &suffix, "the org-zone `domain`");
  fs.Bool("v", &v, "verbose");
  fs.Bool("on", &on, "a long switch");
  fs.Int("n", &n, "count\nsecond line");
  fs.Int("port", &port, "port");
  fs.Duration("interval", &interval, "check-in interval");
  fs.Duration("wait", &zero, "wait");
  fs.StringList("tag", &tags, "a tag, repeatable");
  // Entries are sorted by name, not by registration. Only -v has a heading short enough to keep
  // its usage on the same line; -n has one letter too, but its type word makes it longer. mode, n,
  // tag, v and wait start at their zero texts, so no default is printed for them.
  EXPECT_EQ(fs.DefaultsText(),
            "  -interval duration\n"
            "    \tcheck-in interval (default 5m0s)\n"
            "  -listen string\n"
            "    \tthe TLS listener (default \"[::]:443\")\n"
            "  -mode string\n"
            "    \tsplash | host | instance | node\n"
            "  -n int\n"
            "    \tcount\n"
            "    \tsecond line\n"
            "  -on\n"
            "    \ta long switch (default true)\n"
            "  -port int\n"
            "    \tport (default 8443)\n"
            "  -suffix domain\n"
            "    \tthe org-zone domain (default \"a\\\"b\")\n"
            "  -tag value\n"
            "    \ta tag, repeatable\n"
            "  -v\tverbose\n"
            "  -wait duration\n"
            "    \twait\n");
}

TEST(FlagsTest, InterspersedCollectsFlagsAnywhere) {
  {
    Fixture f;
    f.fs.SetInterspersed(true);
    ASSERT_TRUE(f.fs.Parse({"a", "-n", "1", "b", "-b"}).has_value());
    EXPECT_EQ(f.fs.Args(), (Words{"a", "b"}));
    EXPECT_EQ(f.n, 1);
    EXPECT_TRUE(f.b);
  }
  {
    Fixture f;
    f.fs.SetInterspersed(true);
    Status st = f.fs.Parse({"a", "-x", "b"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "flag provided but not defined: -x");
    // The word "a" had already been taken as a positional, but a failed parse leaves Args() empty.
    EXPECT_TRUE(f.fs.Args().empty());
  }
  {
    // "--" ends one run of flags: the word after it is a positional, and
    // flags after that are parsed again.
    Fixture f;
    f.fs.SetInterspersed(true);
    // The run after "a" ends at "--", so -b is taken as a word; the next run reads -n 2 and stops
    // at c.
    ASSERT_TRUE(f.fs.Parse({"a", "--", "-b", "-n", "2", "c"}).has_value());
    EXPECT_EQ(f.fs.Args(), (Words{"a", "-b", "c"}));
    EXPECT_FALSE(f.b);
    EXPECT_EQ(f.n, 2);
  }
}

TEST(FlagsTest, FlagsOnlyRefusesAWordLeftAfterTheFlags) {
  const std::string why =
      ": only flags follow the command (a switch takes its value as -name=false)";
  struct Case {
    Words args;
    std::string word;  // the word refused; "" when the line parses
  };
  // In the "maybe" row, -b takes no separate value, so parsing stops there and -n 3 would go
  // unread; the stray word is refused instead.
  const Case cases[] = {
      {{"-s", "x", "-b"}, ""},
      {{"-b=false", "-n", "3"}, ""},
      {{"-s", "x", "oops", "-b"}, "oops"},
      {{"-b", "-s", "x", "oops"}, "oops"},
      {{"-b", "maybe", "-n", "3"}, "maybe"},
      {{"-s", "x", "--", "-b"}, "-b"},
      {{"--", "oops"}, "oops"},
      {{"oops"}, "oops"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Status st = f.fs.ParseFlagsOnly(c.args);
    if (c.word.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(f.out, "");
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.word;
    const std::string want = "unexpected word \"" + c.word + "\"" + why;
    EXPECT_EQ(st.error().text(), want);
    EXPECT_EQ(f.out, want + "\nUsage of korvel test:\n" + f.fs.DefaultsText());
  }
  // A bad flag before the stray word is the error reported.
  Fixture f;
  // The flags are parsed before leftover words are checked, so the error at -x returns first.
  Status st = f.fs.ParseFlagsOnly({"-x", "oops"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "flag provided but not defined: -x");
}

}  // namespace
}  // namespace korvel
