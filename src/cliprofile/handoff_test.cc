/*
 * Runs HandStatement and StatementAtHome against a shell script that plays the agent, and checks
 * the words and input the script gets, the error that comes of its output, and the cases where it
 * isn't started. The fixture holds a home profile in memory with a ten-minute statement; tests
 * change that profile or the script's body and look at the returned Status. The script writes
 * agent.args when it starts, so that file's presence is the proof of a run. HandStatement works on
 * the profile in memory, while StatementAtHome takes a path, so its test has to save the profile
 * first.
 */
#include "cliprofile/handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cliprofile/renew.h"
#include "cliprofile/test_flows.h"
#include "cliprofile/test_home.h"

namespace korvel::cliprofile {
namespace {

using testing::HomeDocs;
using testing::Sent;

using testing::kT0;

// A home profile with a kept statement, and a stand-in agent: a shell
// script that saves its words and input and prints the lines it is given.
class VsHandoff : public testing::Flows {
 protected:
  void SetUp() override {
    Flows::SetUp();
    path = Path("home.json");
    home = Seed(path, h.org);
    // The statement is good from kT0 for 600,000 ms, and Hand passes kT0 as the present time, so
    // the real clock can't make it expire.
    home.Statement = Carried{TechStatement(), kT0, kT0 + 600'000, h.Trust()};
  }
  // The status applies to the agent's tech key alone; the device's admin key stays approved, so
  // "pending" takes away just the key that gives a reason to run the agent.
  std::string TechStatement(std::string status = "approved") {
    return h.Statement(
        {HomeDocs::Key(device, "approved", {"admin"}), HomeDocs::Key(agent_key, status, {"tech"})},
        kT0, kT0 + 600'000);
  }
  // The agent prints body (a shell fragment) after saving what it was given.
  std::string Agent(const std::string& body) {
    const std::string exe = Path("agent.sh");
    std::ofstream f(exe);
    // The cat reads standard input to its end before the body runs, so the script answers only
    // once the caller has closed its side of the pipe.
    f << "#!/bin/sh\necho \"$@\" > " << Path("agent.args") << "\ncat > " << Path("agent.in") << "\n"
      << body << "\n";
    f.close();
    ::chmod(exe.c_str(), 0700);
    return exe;
  }
  // error_json goes in as it is and must be a whole JSON value without a single quote, which would
  // end the shell's quoting. Printing through %s keeps a \n inside the JSON as two characters; the
  // echo of some shells would turn it into a line break and split the result line.
  static std::string ResultLine(bool ok, const std::string& error_json = "") {
    std::string line = R"({"schema":"korvel.tech.v1","kind":"result","verb":"statement","ok":)";
    line += ok ? "true" : "false";
    if (!error_json.empty()) line += R"(,"error":)" + error_json;
    return "printf '%s\\n' '" + line + "}'";
  }
  Status Hand(const std::string& exe, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    AgentStatementHandoff a;
    a.Exe = exe;
    a.Limit = limit;
    return HandStatement(home, ctx, a, FromUnixMilli(kT0));
  }

  HomeDocs h;
  const protocol::PublicKey device = protocol::testing::SeededEd25519(7)->Public();
  const protocol::PublicKey agent_key = protocol::testing::SeededEd25519(8)->Public();
  std::string path;
  Profile home;
};

TEST_F(VsHandoff, TheLastResultLineDecides) {
  const std::string log = R"(echo '{"schema":"korvel.tech.v1","kind":"log","msg":"starting"}')";
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // error; empty: success
  };
  const std::string taken = kErrStatementNotTaken.text() + ": ";
  // A result counts only with the exact kind "result" and the verb "statement": "Result",
  // "progress" and the "diag" verb change nothing, and output without a result is a success. The
  // long message shows the cut at 200 characters: its line end becomes a space, so "a b" takes 3
  // and 197 of the 300 x's remain.
  const Case cases[] = {
      {"log then ok", log + "\n" + ResultLine(true), ""},
      {"refusal then ok", ResultLine(false, R"({"message":"first"})") + "\n" + ResultLine(true),
       ""},
      {"ok then refusal", ResultLine(true) + "\n" + ResultLine(false, R"({"message":"second"})"),
       taken + "second"},
      {"refusal without a message", ResultLine(false),
       taken + "the Korvel service didn't take the statement"},
      {"a long message with line ends",
       ResultLine(false, "{\"message\":\"a\\nb" + std::string(300, 'x') + "\"}"),
       taken + "a b" + std::string(197, 'x')},
      {"no result line: no agent", log, ""},
      {"another verb's result",
       R"(echo '{"schema":"korvel.tech.v1","kind":"result","verb":"diag","ok":false}')", ""},
      {"ok then lines of kinds this client doesn't know",
       ResultLine(true) + "\n" +
           R"(echo '{"schema":"korvel.tech.v1","kind":"Result","verb":"statement","ok":false}')" +
           "\n" +
           R"(echo '{"schema":"korvel.tech.v1","kind":"progress","verb":"statement","ok":false}')",
       ""},
  };
  for (const Case& c : cases) {
    // Agent writes the same agent.sh anew for each case, so the cases have to run one after the
    // other.
    Status s = Hand(Agent(c.body));
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text(), c.want) << c.name;
      EXPECT_TRUE(Is(s.error(), kErrStatementNotTaken)) << c.name;
    }
  }
  // Each run overwrites the two saved files, so these checks see the last case's run. The words
  // are compared joined by single spaces, as echo prints them.
  EXPECT_EQ(Read(Path("agent.args")), "tech statement --org org_home --user usr_1 --controller " +
                                          home.API + " --anchor " + h.anchor->Public().Kid() +
                                          " --json\n");
  EXPECT_EQ(Read(Path("agent.in")), home.Statement->env + "\n" + home.Statement->trust + "\n");
}

TEST_F(VsHandoff, AHangingAgentIsEnded) {
  // With exec the sleep takes the shell's place, so ending the started process ends the sleep too
  // and leaves no child holding the output open.
  Status s = Hand(Agent("exec sleep 30"), std::chrono::milliseconds(300));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kErrStatementNotTaken.text() +
                                  ": the Korvel service didn't take the statement in time");
}

TEST_F(VsHandoff, SkipsAndRefusesBeforeRunningTheAgent) {
  // This agent would accept the statement, so a refusal below can't have come from its answer.
  const std::string exe = Agent(ResultLine(true));
  struct Case {
    const char* name;
    std::function<void(Profile&)> change;
    std::string want;  // error after the not-taken prefix; empty: success
  };
  // The first two cases have nothing to hand over and succeed; the others are refused with a
  // reason. The other org's trust doc comes from a copy of h that differs in its org alone, so the
  // org is what the refusal is about.
  const Case cases[] = {
      {"no approved tech key", [&](Profile& p) { p.Statement->env = TechStatement("pending"); },
       ""},
      {"a visit's profile",
       [](Profile& p) {
         p.Home = HomeSeat{"/h", "https://h", "c", "org_h"};
       },
       ""},
      {"no trust doc", [](Profile& p) { p.Statement->trust.clear(); },
       "your home sent no trust doc with the statement (a home older than v0.9.39)"},
      {"another control's trust doc", [&](Profile& p) { p.Statement->trust = h.Trust("ctl_9"); },
       "the trust doc kept with the statement names controller ctl_9, not your home's ctl_1"},
      {"a trust doc of another org",
       [&](Profile& p) {
         HomeDocs other = h;
         other.org = "org_other";
         p.Statement->trust = other.Trust();
       },
       "your home's trust doc: trust: doc is for another org"},
      {"no statement", [](Profile& p) { p.Statement.reset(); }, kErrNoStatement.text()},
  };
  const Profile original = home;
  for (const Case& c : cases) {
    // Starting from the original keeps one case's change from reaching the next.
    home = original;
    c.change(home);
    // Removing a file that isn't there is no error here, and a leftover from an earlier run would
    // make the last check of the loop fail wrongly.
    std::filesystem::remove(Path("agent.args"));
    Status s = Hand(exe);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text(), kErrStatementNotTaken.text() + ": " + c.want) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(Path("agent.args"))) << c.name << ": the agent ran";
  }
  // A missing program is no agent: nothing to do.
  home = original;
  EXPECT_TRUE(Hand(Path("nothing-here")));
  EXPECT_TRUE(Hand("relative/agent"));
}

TEST_F(VsHandoff, StatementAtHomeRenewsKeepsAndHandsOver) {
  // StatementAtHome takes no time argument, so this statement is dated from Now() and not from
  // kT0.
  control.Answer([&](const Sent&) {
    return adminclient::Response{
        .ok = true,
        .result = {json::Marshal(std::map<std::string, std::string>{
            {"statement", h.Statement({HomeDocs::Key(device, "approved", {"admin"}),
                                       HomeDocs::Key(agent_key, "approved", {"tech"})},
                                      UnixMilli(Now()), UnixMilli(Now()) + 600'000)},
            {"home_trust", h.Trust()}})}};
  });
  Profile held = home;
  held.Statement.reset();
  // The hold still has a minute to run. The call must renew in spite of it and clear it, which the
  // reloaded profile shows.
  held.Hold = StatementHold{UnixMilli(Now()) + 60'000, "", ""};
  ASSERT_TRUE(held.Save(path));
  AgentStatementHandoff a;
  a.Exe = Agent(ResultLine(false, R"({"message":"agent is busy"})"));
  Status s = StatementAtHome(ctx, path, a);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kErrStatementNotTaken.text() + ": agent is busy");
  Profile kept = Reload(path);
  EXPECT_TRUE(kept.Statement) << "the statement stays kept when the agent refuses";
  EXPECT_FALSE(kept.Hold);
  EXPECT_GT(kept.Ctr, 0u);

  // A refusal at home is returned after the keep; the agent doesn't run.
  control.Answer(
      [](const Sent&) { return adminclient::Response{.error = "no", .code = "refused"}; });
  // The first call ran the agent and left this file.
  std::filesystem::remove(Path("agent.args"));
  s = StatementAtHome(ctx, path, a);
  ASSERT_FALSE(s);
  EXPECT_TRUE(As<StatementRefusedError>(s.error()));
  // The statement the first call kept is gone from the file: the refusal changes the stored
  // profile as well as the returned status.
  EXPECT_FALSE(Reload(path).Statement);
  EXPECT_FALSE(std::filesystem::exists(Path("agent.args")));
}

}  // namespace
}  // namespace korvel::cliprofile
