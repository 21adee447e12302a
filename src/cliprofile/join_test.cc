/*
 * Exercises joins from an invite link with a fake agent program and profile files made for the
 * test. The fixture steers the fake through environment variables: one picks how it answers, the
 * other names the log that AgentRuns reads back. Expected builds the challenge on its own from the
 * link, the nonce and a key id, and the tests compare it with what joinV2 returns. The later tests
 * cover the token and text readers and the choice of profile file.
 */
#include "cliprofile/join.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cliprofile/init.h"
#include "cliprofile/test_flows.h"
#include "protocol/codes.h"

namespace korvel::cliprofile {
namespace join_test {

// Names no SSO issuer, so the tests that need one add the i and k members to it.
constexpr std::string_view kLink =
    "korvel://invite?u=https://api.example.com&d=ctl_1&o=org_a&c=ABCDEFGHJKMN&r=admin&n=Ann";

// Holds a parsed link, a client with a software key and the agent's log path, set up afresh for
// each test.
class CliprofileJoin : public testing::Flows {
 protected:
  void SetUp() override {
    Flows::SetUp();
    log = Path("agent.log");
    ::setenv("KORVEL_FAKE_AGENT_LOG", log.c_str(), 1);
    ::unsetenv("KORVEL_FAKE_AGENT_MODE");
    // The limit is a process-wide value, so it is set here and put back in TearDown; otherwise a
    // short limit from one test would reach the next.
    agentTimeout() = std::chrono::milliseconds(20'000);
    Result<protocol::InviteLink> l = protocol::ParseInviteLink(kLink);
    ASSERT_TRUE(l) << l.error().text();
    // A copy the test may replace; Expected reads it at the time of the call, so it follows the
    // change.
    link = *l;
    Profile p = Software();
    Result<adminclient::Client> c = p.Client();
    ASSERT_TRUE(c);
    client = *c;
  }
  void TearDown() override {
    ::unsetenv("KORVEL_FAKE_AGENT_LOG");
    ::unsetenv("KORVEL_FAKE_AGENT_MODE");
    agentTimeout() = std::chrono::milliseconds(60'000);
    Flows::TearDown();
  }
  // One entry per logged line. A log that doesn't exist yet gives an empty list, because the
  // stream then reads nothing.
  std::vector<std::string> AgentRuns() {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The challenge a join with this machine key id computes.
  Digest Expected(std::string_view nonce, std::string machine_kid, Bytes lock = {}) {
    // An empty machine_kid stands for a join whose proof failed, and an empty lock for one without
    // a token.
    protocol::JoinChallengeInput in{.nonce = std::string(nonce),
                                    .org = NamedOrg(link.Org),
                                    .controller = link.Controller,
                                    .shown = {TextOrEmpty(link.Role), link.Name, link.Approve},
                                    .console_kid = client.Key->Public().Kid(),
                                    .machine_kid = std::move(machine_kid),
                                    .sso_lock = std::move(lock)};
    Digest code = *protocol::HashCode(link.Code);
    in.invite_code_hash.assign(code.begin(), code.end());
    return protocol::JoinChallenge(in);
  }
  // An unsigned token with these claims.
  static std::string Token(std::string_view claims) {
    // The third part is plain filler: the readers need it for the count of dots but don't look at
    // its content.
    return B64UrlEncode(std::string(R"({"alg":"none"})")) + "." + B64UrlEncode(claims) + ".sig";
  }

  std::string log;
  protocol::InviteLink link;
  adminclient::Client client;
  const std::string nonce = "bm9uY2Utb2YtdGhlLWpvaW4";
};

// The good path: the proof is accepted, and its key shows up in extra, in the report and in the
// challenge.
TEST_F(CliprofileJoin, TheAgentsProofNamesThisComputersTunnelKey) {
  AgentJoinProver agent;
  agent.Exe = KORVEL_FAKE_AGENT;
  Result<JoinV2> v = joinV2(ctx, client, link, std::nullopt, &agent, nonce, "");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_TRUE(v->extra.contains("tech"));
  // Read back from the JSON in extra, so the test sees the member as it would be sent.
  protocol::JoinTech tech;
  ASSERT_TRUE(json::Unmarshal(v->extra.at("tech").text, &tech));
  Result<protocol::PublicKey> key = tech.PublicKey();
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(tech.name, "LAB-PC");
  EXPECT_EQ(tech.claims.text, R"({"tpm":"same"})");
  // Compares the whole record, which also proves that skipped, reason and unavailable stayed
  // empty.
  EXPECT_EQ(v->tech, (JoinTechResult{.kid = tech.kid, .computer = "LAB-PC", .claims = true}));
  EXPECT_EQ(v->extra.at("v").text, "2");
  EXPECT_EQ(v->extra.at("shown").text, R"({"role":"admin","name":"Ann","approve":false})");
  // Fails if the challenge was hashed before the agent's key id was put in.
  EXPECT_EQ(v->challenge, Expected(nonce, tech.kid));
  std::vector<std::string> runs = AgentRuns();
  // One run for Begin and one for Finish; the challenge goes with the second.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].starts_with("tech join-proof --org org_a --kid ")) << runs[0];
  EXPECT_TRUE(runs[0].ends_with(" --json")) << runs[0];
  EXPECT_NE(runs[1].find(" --challenge "), std::string::npos);
  // joinV2 got no sign-in here, so there is no provider to hand over.
  EXPECT_EQ(runs[1].find("--home-sso"), std::string::npos);
}

// Runs one join for each way the agent can fail, plus one where extra output must do no harm. A
// failure shows in the report, while joinV2 itself still succeeds.
TEST_F(CliprofileJoin, AgentFailuresNeverStopTheJoin) {
  struct Case {
    std::string mode;
    std::string exe = KORVEL_FAKE_AGENT;
    std::string skipped;  // "" the proof stands
    // Empty for "no_agent", which carries no reason. In the "fail" case the 18 bytes of the
    // opening words and 182 times x make exactly the 200 bytes that oneLine lets through.
    std::string reason;
  } cases[] = {
      {"", "/nonexistent/agent", "no_agent"},
      {"", "relative/agent", "no_agent"},
      {"noline", KORVEL_FAKE_AGENT, "no_agent"},
      {"fail", KORVEL_FAKE_AGENT, "error", "the agent broke:  " + std::string(182, 'x')},
      {"badsig", KORVEL_FAKE_AGENT, "error", "the Korvel service's join proof doesn't check out"},
      {"wrongkid", KORVEL_FAKE_AGENT, "error", "the Korvel service's join proof doesn't check out"},
      {"slow", KORVEL_FAKE_AGENT, "error", "the Korvel service gave no join proof in time"},
      {"many", KORVEL_FAKE_AGENT, ""},  // the last well-formed line counts
  };
  for (const Case& c : cases) {
    ::setenv("KORVEL_FAKE_AGENT_MODE", c.mode.c_str(), 1);
    // The slow case gets 300 ms so that it hits the limit quickly; the others get 20 s so that a
    // busy machine doesn't time them out.
    agentTimeout() = std::chrono::milliseconds(c.mode == "slow" ? 300 : 20'000);
    AgentJoinProver agent;
    agent.Exe = c.exe;
    Result<JoinV2> v = joinV2(ctx, client, link, std::nullopt, &agent, nonce, "");
    ASSERT_TRUE(v) << c.mode;
    if (c.skipped.empty()) {
      EXPECT_TRUE(v->extra.contains("tech")) << c.mode;
      EXPECT_TRUE(v->tech.skipped.empty()) << c.mode;
      continue;
    }
    EXPECT_FALSE(v->extra.contains("tech")) << c.mode;
    // The key id, computer name and claims must be empty too, even where the agent had given a
    // good first answer.
    EXPECT_EQ(v->tech, (JoinTechResult{.skipped = c.skipped, .reason = c.reason})) << c.mode;
    // The challenge carries no agent key id.
    EXPECT_EQ(v->challenge, Expected(nonce, "")) << c.mode;
  }
  EXPECT_EQ(oneLine(std::string(300, 'x')).size(), 200u);
}

// Claims don't decide whether the proof stands: both cases still carry a tech member.
TEST_F(CliprofileJoin, TheAgentsClaims) {
  struct Case {
    std::string mode;
    // What is sent on. The object keeps its own text, escapes included, while the array is
    // replaced by nothing.
    std::string tech_claims;
    // What is reported. The newline and the tab in the agent's reason turn into blanks, as oneLine
    // does it.
    JoinTechResult want;
  } cases[] = {
      {"claims-unavailable",
       R"({"unavailable":"no TPM\non this\tcomputer"})",
       {.computer = "LAB-PC", .claims = false, .unavailable = "no TPM on this computer"}},
      {"claims-array", "", {.computer = "LAB-PC", .claims = false}},
  };
  for (const Case& c : cases) {
    ::setenv("KORVEL_FAKE_AGENT_MODE", c.mode.c_str(), 1);
    AgentJoinProver agent;
    agent.Exe = KORVEL_FAKE_AGENT;
    Result<JoinV2> v = joinV2(ctx, client, link, std::nullopt, &agent, nonce, "");
    ASSERT_TRUE(v) << c.mode;
    protocol::JoinTech tech;
    ASSERT_TRUE(json::Unmarshal(v->extra.at("tech").text, &tech)) << c.mode;
    EXPECT_EQ(tech.claims.text, c.tech_claims) << c.mode;
    JoinTechResult want = c.want;
    // The table can't know the fake agent's key id, so it is taken from the answer before
    // comparing.
    want.kid = tech.kid;
    EXPECT_EQ(v->tech, want) << c.mode;
  }
}

// First checks the choice of provider by itself, then whether it reaches the agent's command line.
TEST_F(CliprofileJoin, TheHomeSSOGoesToTheAgentOnlyForTheLinksOwnProvider) {
  Result<protocol::InviteLink> l =
      protocol::ParseInviteLink(std::string(kLink) + "&i=https://idp.example/t&k=cid");
  ASSERT_TRUE(l) << l.error().text();
  const std::string token =
      Token(R"({"iss":"https://idp.example/t","tid":"T1","preferred_username":"Ann@X"})");
  // The empty third member is the API scope, which makes homeSSO build the default one from the
  // client id.
  const signin::SSO mine{"https://idp.example/t", "cid", ""};
  const std::vector<protocol::SSOProvider> one = {
      {"https://idp.example/t", "cid", "api://cid/.default"}};
  EXPECT_EQ(homeSSO(*l, mine, token), one);
  // From here one input at a time is spoiled: the token's issuer, the client id, the sign-in, the
  // token, and last the link, which in the fixture names no issuer.
  EXPECT_TRUE(homeSSO(*l, mine, Token(R"({"iss":"https://other"})")).empty());
  EXPECT_TRUE(homeSSO(*l, signin::SSO{"https://idp.example/t", "other", ""}, token).empty());
  EXPECT_TRUE(homeSSO(*l, std::nullopt, token).empty());
  EXPECT_TRUE(homeSSO(*l, mine, "").empty());
  EXPECT_TRUE(homeSSO(link, mine, token).empty());
  // A scope that the sign-in brings along is kept as it is.
  EXPECT_EQ(homeSSO(*l, signin::SSO{"https://idp.example/t", "cid", "sc"}, token)[0].api_scope,
            "sc");

  // Handed over only when the agent said at its first answer that it takes it.
  link = *l;
  for (std::string mode : {"", "home-sso"}) {
    ::setenv("KORVEL_FAKE_AGENT_MODE", mode.c_str(), 1);
    // Removes the log of the pass before, so that the count of two runs below belongs to this pass
    // alone.
    std::filesystem::remove(log);
    AgentJoinProver agent;
    agent.Exe = KORVEL_FAKE_AGENT;
    Result<JoinV2> v = joinV2(ctx, client, link, mine, &agent, nonce, token);
    ASSERT_TRUE(v);
    std::vector<std::string> runs = AgentRuns();
    ASSERT_EQ(runs.size(), 2u);
    // Tests both directions: the words must be there in the "home-sso" mode and must be missing in
    // the other.
    EXPECT_EQ(runs[1].find("--home-sso") != std::string::npos, mode == "home-sso") << mode;
    // The SSO lock of the token is part of the challenge.
    EXPECT_EQ(v->challenge, Expected(nonce, v->tech.kid, ssoLock(token)));
  }
  // The lock depends on the three claims iss, tid and preferred_username, taken from the token
  // unchanged.
  Digest lock = protocol::SSOLockHash("https://idp.example/t", "T1", "Ann@X");
  EXPECT_EQ(ssoLock(token), Bytes(lock.begin(), lock.end()));
}

TEST_F(CliprofileJoin, TokenAndTextReaders) {
  const std::string good = Token(R"({"iss":"https://i","sub":"s-1"})");
  EXPECT_EQ(tokenIssuer(good), "https://i");
  EXPECT_EQ(tokenIdentity(good), (protocol::HomeIdentity{"https://i", "s-1"}));
  // One dot too few, one too many, a payload that is an array, and a payload that is broken JSON.
  for (std::string bad : {std::string("a.b"), std::string("a.b.c.d"), Token("[1]"), Token("{")}) {
    EXPECT_EQ(tokenIssuer(bad), "") << bad;
    EXPECT_TRUE(ssoLock(bad).empty()) << bad;
  }
  // Trailing pad characters on the payload are dropped before decoding.
  std::string padded =
      B64UrlEncode(std::string("{}")) + "." + B64UrlEncode(std::string(R"({"iss":"x"})")) + "==.s";
  EXPECT_EQ(tokenIssuer(padded), "x");

  EXPECT_TRUE(jsonObject(R"({"a":1})"));
  for (std::string_view not_object : {"", "null", "[]", "1", "{"})
    EXPECT_FALSE(jsonObject(not_object)) << not_object;

  // The delete character counts as a control character as well; here it becomes a blank and is
  // then trimmed off.
  EXPECT_EQ(oneLine("  a\nb\tc\x7f  "), "a b c");
  // A cut through a multi-byte character drops its broken tail.
  std::string accents = std::string(199, 'a') + "\u00e9\u00e9";
  // The accented letter takes two bytes, so the cut at 200 falls inside the first one and leaves
  // 199 letters.
  EXPECT_EQ(oneLine(accents), std::string(199, 'a'));
  // Here the letter fills bytes 199 and 200 exactly, so it stays whole and just the z is cut.
  EXPECT_EQ(oneLine(std::string(198, 'a') + "\u00e9z"), std::string(198, 'a') + "\u00e9");
}

// Covers a new file, a second join into the same unfinished profile, and then the refusals.
TEST_F(CliprofileJoin, JoinProfileMakesOrReusesTheProfileTheSignUpFills) {
  auto yes = [](const protocol::InviteLink&) { return true; };
  const std::string path = Path("j.json");
  Result<JoinProfileResult> made = JoinProfile(path, kLink, "software", yes);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->code, link.Code);
  EXPECT_FALSE(made->sso);
  Profile p = Reload(path);
  EXPECT_EQ(p.API, link.API);
  EXPECT_EQ(p.Aud, "ctl_1");
  EXPECT_EQ(p.Org, "org_a");
  EXPECT_EQ(p.seed.size(), 32u);
  // Not signed up yet: reused as it is.
  ASSERT_TRUE(JoinProfile(path, kLink, "software", yes));
  // The same seed shows that the second join kept the key and didn't make a new one.
  EXPECT_EQ(Reload(path).seed, p.seed);

  const std::string signed_up = Path("s.json");
  Profile s = p;
  // A session is enough to make the profile count as signed up; no passkey id is needed.
  s.session = "tok";
  ASSERT_TRUE(s.Save(signed_up));
  const std::string foreign = Path("f.json");
  Profile f = p;
  // Differs from the good profile in its org alone, so it is that difference that gets it refused.
  f.Org = "org_z";
  ASSERT_TRUE(f.Save(foreign));
  const std::string junk = Path("junk.json");
  Write(junk, "not a profile");

  struct Case {
    std::string path;
    std::string link = std::string(kLink);
    bool confirm = true;
    std::string want;  // a prefix for the load error case
  } cases[] = {
      {path, "https://example.com", true,
       "not a Korvel invite link (korvel://invite?...): ask whoever invited you for the link "
       "`korvel user invite` showed"},
      {"", std::string(kLink), true,
       "--profile is required: the file this computer keeps your Korvel sign-in in"},
      {path, std::string(kLink), false,
       "not joined: check the link with whoever invited you, then run again (--yes to skip this "
       "question)"},
      {signed_up, std::string(kLink), true,
       signed_up + " is already signed up: sign in with korvel login, or pick a new --profile "
                   "file for another seat"},
      {foreign, std::string(kLink), true,
       foreign + " is already a profile for another control or org: pick a new --profile file"},
      {junk, std::string(kLink), true, junk + " exists and isn't a profile ("},
  };
  for (const Case& c : cases) {
    Result<JoinProfileResult> r = JoinProfile(
        c.path, c.link, "software", [&c](const protocol::InviteLink&) { return c.confirm; });
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
  }
  // Without a confirm function the join is refused, though the path is free and the link is good.
  EXPECT_FALSE(JoinProfile(Path("n.json"), kLink, "software", nullptr));
  // The refused file must keep its content: a join doesn't overwrite what it can't read as a
  // profile.
  EXPECT_EQ(Read(junk), "not a profile");
}

TEST_F(CliprofileJoin, JoinDefaultContinuesInTheFileThatHoldsTheSeat) {
  // This computer already holds the seat (a TPM key) in a file of its own.
  InitOptions seat{.API = link.API, .Aud = "ctl_1", .Org = "org_a", .Key = "tpm"};
  ASSERT_TRUE(Init(Path("mine.json"), seat));
  ::setenv("KORVEL_PROFILE", Path("mine.json").c_str(), 1);
  int asked = 0;
  Result<JoinDefaultResult> r = JoinDefault(kLink, "tpm", [&](const protocol::InviteLink&) {
    asked++;
    return true;
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, Path("mine.json"));
  EXPECT_EQ(r->join.code, link.Code);
  // The person is asked once however many files are tried.
  EXPECT_EQ(asked, 1);

  // A refused confirmation never retries.
  asked = 0;
  Result<JoinDefaultResult> no = JoinDefault(kLink, "tpm", [&](const protocol::InviteLink&) {
    asked++;
    return false;
  });
  ASSERT_FALSE(no);
  // A refusal isn't an ExistingError, so JoinDefault returns it at once and doesn't go on to
  // another file.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(no.error().text().starts_with("not joined: "));
}

}  // namespace join_test
}  // namespace korvel::cliprofile
