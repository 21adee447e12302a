#include "cmd/dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace korvel::cmd {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

std::string Slurp(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

Outcome Exec(const Words& w) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int code = Run(w, out, err);
  return {code, Slurp(out), Slurp(err)};
}

TEST(Dispatch, RoutesWordsToTheRightLauncher) {
  for (const char* v :
       {"KORVEL_CONTROL_URL", "KORVEL_EDGE_ORG", "KORVEL_EDGE_ANCHOR", "KORVEL_EDGE_CONTROLLER_ID"})
    unsetenv(v);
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
    std::string joined;
    for (auto& w : c.words) joined += w + " ";
    Outcome o = Exec(c.words);
    EXPECT_EQ(o.code, c.code) << joined;
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << joined << "-> " << o.err;
  }
}

// Lines the roles don't take reach the client's dispatcher, which answers
// on standard output.
TEST(Dispatch, ClientLinesReachTheClientDispatcher) {
  unsetenv("KORVEL_ADMIN_SOCKET");
  unsetenv("KORVEL_PROFILE");
  setenv("XDG_CONFIG_HOME", "/nonexistent/korvel-dispatch-test", 1);
  setenv("HOME", "/nonexistent/korvel-dispatch-test", 1);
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
    EXPECT_EQ(o.code, c.code) << c.words[1];
    EXPECT_NE(o.out.find(c.out_has), std::string::npos) << c.words[1] << " -> " << o.out;
  }
}

TEST(Dispatch, VersionPrintsVersionAndCommit) {
  Outcome o = Exec({"version"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(o.out.starts_with("korvel 0.9.41 (")) << o.out;
  EXPECT_EQ(Exec({"--version"}).out, o.out);
  EXPECT_EQ(CurrentClientVersion().name, "korvel-cli");
  EXPECT_EQ(CurrentClientVersion().version, "0.9.41");
}

TEST(ParseInterspersed, CollectsPositionalsAndAppliesEveryFlag) {
  int64_t x = 0;
  FlagSet fs("t");
  fs.Int("x", &x, "");
  auto r = ParseInterspersed(fs, {"a", "-x", "1", "b"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (Words{"a", "b"}));
  EXPECT_EQ(x, 1);

  FlagSet fs2("t");
  auto bad = ParseInterspersed(fs2, {"a", "-y"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "flag provided but not defined: -y");
}

}  // namespace
}  // namespace korvel::cmd
