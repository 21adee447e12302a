/*
 * Runs whole command lines through Run in this process and checks the exit code, standard output
 * and standard error. Exec gives each line two temporary files and Slurp reads them back, so no
 * child process is started. Most tests are tables of words with the expected answer, and they use
 * nonexistent paths to stop a launcher early at a known message. Environment variables and the
 * client version are process-wide, so a test sets or clears what its lines depend on. The last
 * test leaves Run aside and checks the flag parser directly.
 */
#include "cmd/dispatch.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvel::cmd {
namespace {

// What one command line left behind: its exit code and the full text of both streams.
struct Outcome {
  int code;
  std::string out, err;
};

// Takes ownership of f: it is closed here and must not be used afterwards.
std::string Slurp(std::FILE* f) {
  // The launcher wrote through this same stream, so the position is at the end; without the rewind
  // the first read would return nothing. It also allows the switch from writing to reading.
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  // The text is gathered by byte count, so output holding NUL bytes would come back whole.
  return s;
}

Outcome Exec(const Words& w) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // Run must finish before either file is read, so its code is stored first and not computed
  // inside the braces below.
  int code = Run(w, out, err);
  return {code, Slurp(out), Slurp(err)};
}

TEST(Dispatch, RoutesWordsToTheRightLauncher) {
  // RunEdge takes these variables as flag defaults. If the shell running the test had them set,
  // the lines that expect the "are required" message would get past that check.
  for (const char* v :
       {"KORVEL_CONTROL_URL", "KORVEL_EDGE_ORG", "KORVEL_EDGE_ANCHOR", "KORVEL_EDGE_CONTROLLER_ID"})
    unsetenv(v);
  // err_has is a part of the expected standard error, not the whole. The flag messages name a flag
  // with one dash even when it was typed with two, so `--x` is expected as `-x`.
  struct Case {
    Words words;
    int code;
    std::string err_has;
  } cases[] = {
      {{}, 1, "usage: korvel control|signer|edge [flags] | korvel <noun> <verb> [flags]\n"},
      {{"edge"}, 2, "korvel edge: --mode splash, host, instance or node\n"},
      {{"edge", "--mode", "host"},
       1,
       "korvel edge: --control-url, --org, --anchor and --controller-id are required\n"},
      {{"edge", "run", "--mode", "host"},
       1,
       "korvel edge: --control-url, --org, --anchor and --controller-id are required\n"},
      {{"edge", "--mode=node", "--x"}, 1, "flag provided but not defined: -x"},
      {{"edge", "--mode", "node", "--params", "/nonexistent/node.json"},
       1,
       "korvel edge: params: open /nonexistent/node.json: no such file or directory\n"},
      {{"edge", "--mode", "instance", "--dir", "/nonexistent"},
       1,
       "korvel edge: instance: params: open /nonexistent/params.json: no such file or directory\n"},
      // The one-dash form is not seen by the mode scan; the flag set then
      // reads it, and node is not a mode the flag set serves.
      {{"edge", "-mode", "node"}, 2, "korvel edge: --mode splash, host, instance or node\n"},
      {{"edge", "--mode", "splash", "--org", "org_a"},
       1,
       "korvel edge: --control-url, --org, --anchor and --controller-id are required\n"},
      // The splash server runs: without a device and a code file its run
      // ends at once (exit 2).
      {{"edge", "--mode", "splash", "--control-url", "http://127.0.0.1:1", "--org", "org_a",
        "--anchor", "kid", "--controller-id", "ctl", "--state-dir", "/nonexistent/state",
        "--enrol-code-file", "/nonexistent/code"},
       2,
       "korvel edge: splash: no device and no infra code: open /nonexistent/code: no such file "
       "or directory\n"},
      {{"edge", "--bogus"}, 1, "flag provided but not defined: -bogus"},
      // The control role without -config: the empty path does not open.
      {{"control"}, 1, "korvel control: open : no such file or directory\n"},
      // The signer's ceremony verbs and the key ceremony have their own
      // flag sets and usage.
      {{"signer", "reseal", "--bogus"}, 1, "flag provided but not defined: -bogus"},
      {{"keys"}, 1, "usage: korvel keys new|sign-delegation|verify-delegation|"},
  };
  for (const Case& c : cases) {
    // The words joined with spaces label a failure, since all cases share the same two checks.
    std::string joined;
    for (auto& w : c.words) joined += w + " ";
    Outcome o = Exec(c.words);
    EXPECT_EQ(o.code, c.code) << joined;
    // A substring search, as a flag message may be followed by more text.
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << joined << "-> " << o.err;
  }
}

// The site node's launcher names the parameters a file lacks.
TEST(Dispatch, ANodesIncompleteParamsNameWhatIsMissing) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char dir[] = "/tmp/korvel-dispatch-node-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string params = std::string(dir) + "/node.json";
  std::FILE* f = std::fopen(params.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Of the four required members only control_url and org are given, so the message has to list
  // exactly anchor and name. The file itself opens and parses, which sets this case apart from the
  // nonexistent path in the routing test.
  std::fputs(R"({"control_url": "http://127.0.0.1:1", "org": "org_a", "kind": "relay"})", f);
  std::fclose(f);
  Outcome o = Exec({"edge", "--mode", "node", "--params", params, "--state-dir",
                    std::string(dir) + "/state", "--enrol-code-file", std::string(dir) + "/code"});
  EXPECT_EQ(o.code, 1);
  // The whole text is compared, so an additional line on standard error would fail the test too.
  EXPECT_EQ(o.err,
            "korvel edge: node: params incomplete: no anchor, name (control_url, org, anchor and "
            "name are required)\n");
  std::filesystem::remove_all(dir);
}

// Lines the roles don't take reach the client's dispatcher, which answers
// on standard output.
TEST(Dispatch, ClientLinesReachTheClientDispatcher) {
  // With no socket, no profile and both configuration roots pointing nowhere, the client can't
  // find a real setup on the machine running the test. These changes are not undone and hold for
  // tests that run later in the same process.
  unsetenv("KORVEL_ADMIN_SOCKET");
  unsetenv("KORVEL_PROFILE");
  setenv("XDG_CONFIG_HOME", "/nonexistent/korvel-dispatch-test", 1);
  setenv("HOME", "/nonexistent/korvel-dispatch-test", 1);
  // `edge list` checks the client route for a word that is neither a flag nor `run`. The four-word
  // ignition-check line misses the three-word route in Run and reaches the client, which answers 4
  // for an unknown command.
  struct Case {
    Words words;
    int code;
    std::string out_has;
  } cases[] = {
      {{"edge", "list"}, 1, "no admin socket or profile"},
      {{"edge", "ignition-check", "a", "b"}, 4, R"(unknown command \"edge\" \"ignition-check\")"},
  };
  for (const Case& c : cases) {
    Outcome o = Exec(c.words);
    // words[1] is a sufficient label here because both cases have at least two words and differ in
    // the second.
    EXPECT_EQ(o.code, c.code) << c.words[1];
    EXPECT_NE(o.out.find(c.out_has), std::string::npos) << c.words[1] << " -> " << o.out;
  }
}

// A local command's --help is its record of the help document, on standard
// output with exit code 0, whichever flags stand beside it.
TEST(Dispatch, ALocalCommandsHelpIsItsRecord) {
  // noun and verb are the expected members of the record. An empty verb marks a command that is
  // one noun, and a longer verb keeps its spaces, as in "site-node fetch".
  struct Case {
    Words words;
    std::string noun, verb;
  } cases[] = {
      {{"signup", "--help"}, "signup", ""},
      {{"login", "--profile", "/nonexistent/p.json", "--help"}, "login", ""},
      {{"nonce", "-help"}, "nonce", ""},
      {{"db", "--help"}, "db", ""},
      {{"db", "status", "--help"}, "db", ""},
      {{"keys", "--help"}, "keys", ""},
      {{"version", "--help"}, "version", ""},
      {{"docs", "--help"}, "docs", ""},
      {{"registry", "--help"}, "registry", ""},
      {{"opchannel", "--help"}, "opchannel", ""},
      {{"skill", "show", "--help"}, "skill", "show"},
      {{"bug", "collect", "--help"}, "bug", "collect"},
      {{"edge", "ignition-check", "--help"}, "edge", "ignition-check"},
      {{"edge", "site-node", "fetch", "--help"}, "edge", "site-node fetch"},
      {{"org", "setup", "--help"}, "org", "setup"},
      {{"batch", "run", "--help"}, "batch", "run"},
      {{"profile", "init", "--help"}, "profile", "init"},
      {{"join", "https://example.test/join#x", "--help"}, "join", ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (auto& w : c.words) joined += w + " ";
    Outcome o = Exec(c.words);
    EXPECT_EQ(o.code, 0) << joined << o.out << o.err;
    // Help is a successful answer, so nothing may appear on standard error, not even for `login`,
    // whose profile path does not exist.
    EXPECT_EQ(o.err, "") << joined;
    // With an error code the parser reports bad JSON through ec, and the assertion can show the
    // output; the overload without it throws.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(o.out, ec);
    ASSERT_FALSE(ec) << joined << o.out;
    ASSERT_TRUE(v.is_object()) << joined << o.out;
    EXPECT_EQ(v.at("noun").as_string(), c.noun) << joined;
    EXPECT_EQ(v.at("verb").as_string(), c.verb) << joined;
    // False for local commands; the next test expects true for verbs of control's table.
    EXPECT_FALSE(v.at("table").as_bool()) << joined;
    EXPECT_TRUE(v.at("usage").as_string().starts_with("korvel " + c.noun)) << joined;
  }
}

// A verb of control's table answers its record too, where a local handler
// serves it as where the dispatcher does.
TEST(Dispatch, ATableVerbsHelpIsItsRecord) {
  // The noun is left out because these lines check the verb and the table member. The flags before
  // --help have values that name nothing real, so a command that ran instead of answering would
  // not exit 0 with a record.
  struct Case {
    Words words;
    std::string verb;
  } cases[] = {
      {{"audit", "export", "--org", "o", "--help"}, "export"},
      {{"audit", "verify", "--file=/nonexistent/x", "--help"}, "verify"},
      {{"owner", "emergency-key", "new", "--help"}, "emergency-key new"},
  };
  for (const Case& c : cases) {
    Outcome o = Exec(c.words);
    EXPECT_EQ(o.code, 0) << c.verb << o.out << o.err;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(o.out, ec);
    ASSERT_FALSE(ec) << c.verb << o.out;
    EXPECT_EQ(v.at("verb").as_string(), c.verb);
    EXPECT_TRUE(v.at("table").as_bool());
  }
}

// Where a command answers a word in that place with its own usage, or "-h"
// (the help describer's probe), the answer stays the command's.
TEST(Dispatch, UsageAnswersThatStay) {
  // These lines are the exceptions to the two tests above: exit code 1, an empty standard output
  // and usage text on standard error.
  struct Case {
    Words words;
    std::string err_has;
  } cases[] = {
      {{"help", "--help"}, "Usage of korvel help:"},
      {{"signup", "-h"}, "Usage of korvel signup:"},
      {{"join", "--help"}, "usage: korvel join <invite link>"},
      {{"skill", "--help"}, "usage: korvel skill show"},
      {{"control", "--help"}, "Usage of korvel control:\n  -config string\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Exec(c.words);
    EXPECT_EQ(o.code, 1) << c.words[0];
    EXPECT_EQ(o.out, "") << c.words[0];
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << c.words[0] << " -> " << o.err;
  }
  // A second control: what its configuration shares and what is its own.
  std::string control = Exec({"control", "--help"}).err;
  // Each phrase is looked up on its own, so the surrounding help text may change. The "\n" in the
  // first ties two lines together and fixes where that line breaks.
  for (const char* says : {"same\ncontroller_id", "signer_socket", "urls",
                           "a listen, an admin_socket", "bounded by the one signer"})
    EXPECT_NE(control.find(says), std::string::npos) << says << " -> " << control;
}

// `korvel help` with words answers the part of the list they name.
TEST(Dispatch, HelpWordsNameAPartOfTheList) {
  boost::system::error_code ec;
  // Two words that name one command give a single object; a noun alone, further down, gives an
  // array.
  Outcome one = Exec({"help", "user", "invite"});
  EXPECT_EQ(one.code, 0) << one.out;
  boost::json::value v = boost::json::parse(one.out, ec);
  ASSERT_FALSE(ec) << one.out;
  ASSERT_TRUE(v.is_object()) << one.out;
  EXPECT_EQ(v.at("noun").as_string(), "user");
  EXPECT_EQ(v.at("verb").as_string(), "invite");
  // The same record as the verb's own --help.
  EXPECT_EQ(one.out, Exec({"user", "invite", "--help"}).out);

  // A verb of several words is matched across separate arguments: "emergency-key" and "new" come
  // back as one verb with a space.
  Outcome two = Exec({"help", "owner", "emergency-key", "new"});
  EXPECT_EQ(two.code, 0) << two.out;
  EXPECT_EQ(boost::json::parse(two.out).at("verb").as_string(), "emergency-key new");

  Outcome noun = Exec({"help", "user"});
  EXPECT_EQ(noun.code, 0);
  boost::json::value list = boost::json::parse(noun.out, ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(list.is_array());
  // More than one entry shows that the noun selects a group; the loop after it shows that no other
  // noun slipped in.
  EXPECT_GT(list.as_array().size(), 1u);
  for (const auto& c : list.as_array()) EXPECT_EQ(c.at("noun").as_string(), "user");
  EXPECT_EQ(noun.out, Exec({"user", "--help"}).out);

  // With --schema the answer is an object that carries the schema name and puts the list under
  // `commands`. The noun still narrows that list.
  Outcome doc = Exec({"help", "--schema", "korvel.help.v1", "bug"});
  EXPECT_EQ(doc.code, 0);
  boost::json::value d = boost::json::parse(doc.out, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(d.at("schema").as_string(), "korvel.help.v1");
  for (const auto& c : d.at("commands").as_array()) EXPECT_EQ(c.at("noun").as_string(), "bug");

  // error holds backslashes because the message sits inside a JSON string, where its quotes are
  // escaped.
  struct Missing {
    Words words;
    std::string error;
  } missing[] = {
      {{"help", "nosuch"}, R"(unknown command \"nosuch\")"},
      {{"help", "user", "nosuch"}, R"(unknown command \"user\" \"nosuch\")"},
  };
  for (const Missing& m : missing) {
    Outcome o = Exec(m.words);
    EXPECT_EQ(o.code, 4) << o.out;
    EXPECT_NE(o.out.find(m.error), std::string::npos) << o.out;
    // The space after the colon is part of the match, so this also depends on the indented form of
    // the output.
    EXPECT_NE(o.out.find(R"("code": "not_found")"), std::string::npos) << o.out;
  }
}

TEST(Dispatch, TheUsageNamesTheReference) {
  // An empty command line is the shortest way to the usage text, which must point to the
  // reference.
  Outcome o = Exec({});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("korvel docs --format md"), std::string::npos) << o.err;
}

TEST(Dispatch, VersionPrintsVersionAndCommit) {
  Outcome o = Exec({"version"});
  EXPECT_EQ(o.code, 0);
  // The number is written out here and again below, so a change of kVersion has to be made in both
  // places.
  EXPECT_TRUE(o.out.starts_with("korvel 0.9.41 (")) << o.out;
  EXPECT_EQ(Exec({"--version"}).out, o.out);
  // Holds because the Exec calls above went through Run, which sets the process-wide value.
  EXPECT_EQ(CurrentClientVersion().name, "korvel-cli");
  EXPECT_EQ(CurrentClientVersion().version, "0.9.41");
}

TEST(ParseInterspersed, CollectsPositionalsAndAppliesEveryFlag) {
  int64_t x = 0;
  FlagSet fs("t");
  fs.Int("x", &x, "");
  // The flag and its value stand between two positional words. The parse must go on after "a",
  // take "1" as the value of -x and not as a word, and return a and b in order.
  auto r = ParseInterspersed(fs, {"a", "-x", "1", "b"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (Words{"a", "b"}));
  EXPECT_EQ(x, 1);

  // A fresh set with no flags defined, so -y is unknown even though it follows a positional word.
  FlagSet fs2("t");
  auto bad = ParseInterspersed(fs2, {"a", "-y"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "flag provided but not defined: -y");
}

}  // namespace
}  // namespace korvel::cmd
