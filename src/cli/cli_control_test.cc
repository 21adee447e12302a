// The dispatcher against the real admin API's operator socket over a
// migrated database: the client's table is the server's, the arguments it
// types are the ones control reads, and control's codes give the exit
// codes. Needs KORVEL_TEST_PG.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "adminapi/test_remote_fixture.h"
#include "base/testing/shell.h"
#include "cli/test_cli_fixture.h"

namespace korvel::cli {
namespace cli_control_test {

class CliControl : public adminapi::testing::RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    remote.OpenOperatorSocket();
    SetProcessEntry(testing::Entry);
  }
};

}  // namespace cli_control_test

using namespace cli_control_test;

TEST_F(CliControl, OperatorCallsThroughTheSocket) {
  OrgID org = SeedOrg();
  struct Case {
    Words words;
    int code;
    std::string out_has;
  } cases[] = {
      {{"org", "show", "--org", org.Text()}, 0, R"("ok": true)"},
      {{"org", "show", "--org", org.Text(), "--json"}, 0, R"({"ok":true,)"},
      {{"device", "show", "--org", org.Text(), "--device", "dev_nope"},
       4,
       R"("code": "not_found")"},
      {{"org", "show", "--help"}, 0, R"("table": true)"},
  };
  for (const Case& c : cases) {
    Words w = c.words;
    w.insert(w.end(), {"--socket", remote.sock});
    testing::Outcome o = testing::Exec(w);
    EXPECT_EQ(o.code, c.code) << c.words[0] << " " << c.words[1] << ": " << o.out << o.err;
    EXPECT_NE(o.out.find(c.out_has), std::string::npos) << o.out;
  }
}

// The real executable as a child process, as a person runs it: one answer
// on standard output and control's code as the exit code.
TEST_F(CliControl, TheExecutableAsAChildProcess) {
  const char* bin = std::getenv("KORVEL_BIN");
  if (!bin || !*bin) GTEST_SKIP() << "KORVEL_BIN names no korvel executable";
  OrgID org = SeedOrg();
  struct Case {
    std::string args;
    int code;
    std::string out_has;
  } cases[] = {
      {"org show --org " + org.Text() + " --json", 0, R"({"ok":true,)"},
      {"device show --org " + org.Text() + " --device dev_nope --json", 4, R"("code":"not_found")"},
      {"device", 1, ""},
  };
  for (const Case& c : cases) {
    std::string cmd =
        fmt::format("env -u KORVEL_PROFILE KORVEL_ADMIN_SOCKET='{}' '{}' {} 2>/dev/null",
                    remote.sock, bin, c.args);
    auto [status, out] = korvel::testing::Shell(cmd);
    ASSERT_NE(status, -1) << c.args;
    EXPECT_EQ(status, c.code) << c.args << ": " << out;
    EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.out_has.empty() ? 0 : 1) << out;
  }
}

// A stray word after a verb must not drop the flags behind it (--dry-run
// among them): the line is refused and control holds no new rule or org.
TEST_F(CliControl, AStrayWordWritesNothing) {
  OrgID org = SeedOrg();
  // The socket from the environment, so that a dropped flag can't hide it.
  ::setenv("KORVEL_ADMIN_SOCKET", remote.sock.c_str(), 1);
  ::unsetenv("KORVEL_PROFILE");
  auto run = [&](Words w) {
    w.push_back("--json");
    return testing::Exec(w);
  };
  struct Case {
    Words words;
  } refused[] = {
      {{"rule", "add", "--org", org.Text(), "--ports", "22", "--proto", "tcp", "oops",
        "--dry-run"}},
      {{"org", "create", "--handle", "x1", "--no_owner_invite", "--discoverable", "maybe",
        "--dry-run"}},
  };
  for (const Case& c : refused) {
    testing::Outcome o = run(c.words);
    EXPECT_EQ(o.code, 1) << c.words[0] << " " << c.words[1] << ": " << o.out;
    EXPECT_EQ(o.out, "");
  }
  testing::Outcome rules = run({"rule", "list", "--org", org.Text()});
  EXPECT_EQ(rules.code, 0) << rules.out;
  EXPECT_EQ(rules.out.find("\"22\""), std::string::npos) << rules.out;
  testing::Outcome orgs = run({"org", "list"});
  EXPECT_EQ(orgs.code, 0) << orgs.out;
  EXPECT_NE(orgs.out.find(org), std::string::npos) << orgs.out;
  EXPECT_EQ(orgs.out.find(R"("handle":"x1")"), std::string::npos) << orgs.out;
  ::unsetenv("KORVEL_ADMIN_SOCKET");
}

}  // namespace korvel::cli
