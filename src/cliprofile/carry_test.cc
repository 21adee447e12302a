/*
 * Checks the carrying hooks against a control inside the test that plays the home: which targets
 * get a statement, when it is renewed, how long a failure holds, and what is warned about or
 * failed. A test sets the control's answer, moves now_ms instead of waiting, calls a hook, and
 * then looks at the result, the warnings and the profile files. The number of requests that
 * reached the home tells a kept statement from a renewed one.
 */
#include "cliprofile/carry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "cliprofile/handoff.h"
#include "cliprofile/renew.h"
#include "cliprofile/test_flows.h"
#include "cliprofile/test_home.h"

namespace korvel::cliprofile {
namespace {

using testing::HomeDocs;
using testing::Sent;

using testing::kT0;

// A home profile at home.json on the in-test control (the home), and a
// visit's profile at visit.json for org_client naming it, both with the
// same software key; the carrying clock is set by the test.
class VsCarry : public testing::Flows {
 protected:
  void SetUp() override {
    Flows::SetUp();
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv gave. UTC is set because the
    // hold's message prints a local time that a test compares.
    tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Reads now_ms at every call, so a test moves the clock by assigning to it.
    carryClock() = [this] { return FromUnixMilli(now_ms); };
    home_path = Path("home.json");
    Profile home = Seed(home_path, h.org);
    home_api = home.API;
    Profile v = Software();
    v.API = "https://client.example";
    v.Aud = "ctl_client";
    v.Org = "org_client";
    v.Home = HomeSeat{std::filesystem::canonical(home_path).string(), home.API, home.Aud, h.org};
    visit_path = Path("visit.json");
    ASSERT_TRUE(v.Save(visit_path));
    // Unless a test sets another answer, a renewal brings a statement that is valid for one hour
    // from kT0.
    AnswerWith(Approved(kT0, kT0 + 3'600'000));
  }
  void TearDown() override {
    // The test's clock holds a pointer to this fixture, so it has to go before the fixture does.
    carryClock() = Clock();
    if (tz_)
      ::setenv("TZ", tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    Flows::TearDown();
  }

  // The same times give the same text, so tests can compare whole statements; another iat is
  // enough to tell a renewed one apart.
  std::string Approved(int64_t iat, int64_t not_after) {
    return h.Statement({HomeDocs::Key(device, "approved", {"admin"})}, iat, not_after);
  }
  void AnswerWith(std::string statement, std::string trust = "") {
    // An empty trust stands for the usual document here; a test that wants an answer without one
    // sets it on the control directly.
    if (trust.empty()) trust = h.Trust();
    control.Answer([statement, trust](const Sent&) {
      return adminclient::Response{.ok = true,
                                   .result = {json::Marshal(std::map<std::string, std::string>{
                                       {"statement", statement}, {"home_trust", trust}})}};
    });
  }
  // The code decides how the failure counts: with "refused" the home has said no, with "internal"
  // it is treated as an outage.
  void AnswerRefusal(std::string code, std::string msg) {
    control.Answer(
        [code, msg](const Sent&) { return adminclient::Response{.error = msg, .code = code}; });
  }
  size_t asked() { return control.All().size(); }
  // A client of the profile at path with the hooks installed; the profile
  // lives in the fixture so the hooks may update it.
  adminclient::Client Carrying(const std::string& path) {
    // Loads its own copy from the file, so clients made for the same path share state only through
    // that file. The checks are EXPECTs because ASSERT needs a function returning void.
    Result<Profile> p = Load(path);
    EXPECT_TRUE(p);
    // Held by unique_ptr because the hooks keep the profile's address, which must not move when
    // the vector grows. The last entry belongs to the newest client.
    profiles_.push_back(std::make_unique<Profile>(p.value_or(Profile{})));
    profiles_.back()->Handoff = std::make_shared<AgentStatementHandoff>();  // no agent here
    Result<adminclient::Client> c = CarryingClient(*profiles_.back(), path, &warned);
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or(adminclient::Client{});
  }
  Result<std::string> CarryFor(adminclient::Client& c, std::string_view org, bool force = false) {
    return c.Carry(ctx, org, force);
  }

  HomeDocs h;
  const protocol::PublicKey device = protocol::testing::SeededEd25519(7)->Public();
  int64_t now_ms = kT0;
  std::string home_path, visit_path, home_api;
  std::ostringstream warned;
  std::vector<std::unique_ptr<Profile>> profiles_;

 private:
  std::optional<std::string> tz_;
};

TEST_F(VsCarry, WhichTargetsCarry) {
  // Both clients use the same home file: the statement renewed for the home's call to org_other is
  // the one the visit then finds there.
  adminclient::Client home = Carrying(home_path);
  adminclient::Client visit = Carrying(visit_path);
  struct Case {
    adminclient::Client* c;
    const char* org;
    bool carries;
  };
  const Case cases[] = {
      {&home, "", false},           {&home, "org_home", false},  {&home, "acme", false},
      {&visit, "", false},          {&visit, "org_home", false}, {&home, "org_other", true},
      {&visit, "org_client", true}, {&visit, "acme", true},
  };
  for (const Case& c : cases) {
    Result<std::string> got = CarryFor(*c.c, c.org);
    ASSERT_TRUE(got) << c.org << ": " << got.error().text();
    EXPECT_EQ(got->empty(), !c.carries) << c.org;
  }
  // One renewal, then the kept statement for the rest.
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(warned.str(), "");
}

// With the default clip of 10 min a statement is due after 300 s. At 299 s it is still kept; once
// the clip is 5 min the limit is 150 s, so the same moment is past due and the next call renews
// without the clock moving.
TEST_F(VsCarry, KeepsRenewsAtHalfTheClipAndCachesTrust) {
  adminclient::Client c = Carrying(visit_path);
  Result<std::string> first = CarryFor(c, "org_client");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, Approved(kT0, kT0 + 3'600'000));
  EXPECT_EQ(*c.CarryTrust(ctx, "org_client", *first), h.Trust());
  ASSERT_TRUE(Reload(home_path).Statement);
  EXPECT_FALSE(Reload(visit_path).Statement) << "a visit's profile keeps no statement of its own";

  now_ms = kT0 + 299'000;  // under half the default clip: no request
  EXPECT_EQ(*CarryFor(c, "org_client"), *first);
  EXPECT_EQ(asked(), 1u);

  // A clip of 5 min halves the wait to 2.5 min; 20 min changes nothing.
  c.SeeClip(std::chrono::minutes(5));
  EXPECT_EQ(Reload(home_path).ClipMS, 300'000);
  c.SeeClip(std::chrono::minutes(20));
  EXPECT_EQ(Reload(home_path).ClipMS, 300'000);
  // Leaves out home_trust, and has a later iat so that the statement differs from the first.
  control.Answer([&](const Sent&) {
    return adminclient::Response{.ok = true,
                                 .result = {json::Marshal(std::map<std::string, std::string>{
                                     {"statement", Approved(kT0 + 299'000, kT0 + 3'600'000)}})}};
  });
  Result<std::string> renewed = CarryFor(c, "org_client");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(asked(), 2u);
  EXPECT_NE(*renewed, *first);
  // The trust is looked up by statement, so the first one's document isn't sent along with the new
  // one.
  EXPECT_EQ(*c.CarryTrust(ctx, "org_client", *renewed), "") << "a statement sent without trust";

  // A report under 2 min counts as 2 min.
  c.SeeClip(std::chrono::seconds(30));
  EXPECT_EQ(Reload(home_path).ClipMS, 120'000);
}

TEST_F(VsCarry, ClipReportsAreBoundedOnTheOwnHome) {
  adminclient::Client c = Carrying(home_path);
  c.SeeClip(std::chrono::hours(2));
  // A ClipMS of 0 means that none is kept; the report is measured against the default and nothing
  // is written.
  EXPECT_EQ(Reload(home_path).ClipMS, 0) << "1 h is longer than the default 10 min";
  c.SeeClip(std::chrono::seconds(30));
  EXPECT_EQ(Reload(home_path).ClipMS, 120'000);
  EXPECT_EQ(profiles_.back()->ClipMS, 120'000) << "its own home: the profile in memory too";
}

TEST_F(VsCarry, RefusalHoldsForAMinute) {
  AnswerRefusal("refused", "this computer is blocked");
  adminclient::Client c = Carrying(visit_path);
  const std::string want =
      "your home refused a statement for this computer (refused): this computer is blocked";
  // The first round asks the home; the second, 1 ms before the hold ends, builds the same error
  // from the code and message kept in the file.
  for (int64_t at : {kT0, kT0 + 59'999}) {
    now_ms = at;
    Result<std::string> got = CarryFor(c, "org_client");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), want);
    EXPECT_TRUE(As<StatementRefusedError>(got.error()));
  }
  EXPECT_EQ(asked(), 1u) << "no request during the hold";
  Profile home = Reload(home_path);
  ASSERT_TRUE(home.Hold);
  EXPECT_EQ(*home.Hold, (StatementHold{kT0 + 60'000, "refused", "this computer is blocked"}));
  // The hold is over at exactly its until time, so this call asks again.
  now_ms = kT0 + 60'000;
  AnswerWith(Approved(now_ms, now_ms + 3'600'000));
  ASSERT_TRUE(CarryFor(c, "org_client"));
  EXPECT_EQ(asked(), 2u);
  EXPECT_FALSE(Reload(home_path).Hold) << "a success clears the hold";
}

TEST_F(VsCarry, KeyNoLongerApprovedDropsTheKeptStatement) {
  adminclient::Client c = Carrying(visit_path);
  ASSERT_TRUE(CarryFor(c, "org_client"));
  now_ms = kT0 + 400'000;
  // The home answers with success here; it is the key's state inside the statement that makes it a
  // refusal. The earlier statement would have run until kT0 + 3,600 s, but is dropped all the
  // same.
  AnswerWith(h.Statement({HomeDocs::Key(device, "revoked", {"admin"})}, now_ms, now_ms + 10'000));
  Result<std::string> got = CarryFor(c, "org_client");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "your home refused a statement for this computer (revoked): your home doesn't approve "
            "this computer's key (revoked)");
  EXPECT_FALSE(Reload(home_path).Statement);
}

// The statement is due from 300 s and lapses at 3,600 s. The outage at 400 s falls between the
// two, so the kept statement goes along and a hold runs until 460 s.
TEST_F(VsCarry, UnreachableHomeCarriesTheValidStatementThenWarnsOnce) {
  adminclient::Client c = Carrying(visit_path);
  Result<std::string> kept = CarryFor(c, "org_client");
  ASSERT_TRUE(kept);
  AnswerRefusal("internal", "boom");
  now_ms = kT0 + 400'000;  // due, still valid
  EXPECT_EQ(*CarryFor(c, "org_client"), *kept);
  Profile home = Reload(home_path);
  ASSERT_TRUE(home.Hold);
  EXPECT_EQ(*home.Hold, (StatementHold{now_ms + 60'000, "", ""}));
  ASSERT_TRUE(home.Statement) << "an outage keeps the statement";

  // Forced during the hold: fails naming when the home is asked again.
  Result<std::string> forced = CarryFor(c, "org_client", true);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().text(),
            "no statement from your home for this computer: your home didn't answer a moment ago "
            "(asking again after 22:21:00)");
  EXPECT_TRUE(Is(forced.error(), kErrNoStatement));
  EXPECT_EQ(asked(), 2u);

  // Past the kept statement's lapse (and the hold): one warning, then none.
  now_ms = kT0 + 3'600'000;
  EXPECT_EQ(*CarryFor(c, "org_client"), "");
  EXPECT_EQ(*CarryFor(c, "org_client"), "");
  EXPECT_EQ(warned.str(),
            "korvel: this request carries no statement from your home: no statement from your home "
            "for this computer: your home's statement: boom (internal)\n");
  // A forced renewal failure fails the call.
  now_ms += 60'000;
  Result<std::string> forced2 = CarryFor(c, "org_client", true);
  ASSERT_FALSE(forced2);
  EXPECT_EQ(forced2.error().text(), "your home's statement: boom (internal)");
}

TEST_F(VsCarry, HomeProfileThatNoLongerFitsWarns) {
  struct Case {
    const char* name;
    std::function<void(Profile&)> change;
    std::string want;
  };
  const std::string shown = std::filesystem::canonical(home_path).string();
  const Case cases[] = {
      {"another org", [](Profile& p) { p.Org = "org_new"; },
       "your profile at home (" + shown + ") is now for org_new at " + home_api +
           ", not the home this visit names (org_home at " + home_api + ")"},
      {"another control", [](Profile& p) { p.API = "https://elsewhere.example"; },
       "your profile at home (" + shown +
           ") is now for org_home at https://elsewhere.example, not the home this visit names "
           "(org_home at " +
           home_api + ")"},
      {"another key", [](Profile& p) { p.KeyName = "Korvel admin other"; },
       "your profile at home (" + shown + ") now holds another key than this visit's"},
      {"a second person's seat", [](Profile& p) { p.Another = true; },
       shown + " is now a second person's sign-in on this Windows account: a visit carries only "
               "your own home's statement"},
  };
  const std::string original = Read(home_path);
  for (const Case& c : cases) {
    // Starts each case from the untouched file, or the changes would add up and an earlier check
    // would hide a later one.
    Write(home_path, original);
    Profile home = Reload(home_path);
    c.change(home);
    ASSERT_TRUE(home.write(home_path));
    warned.str("");
    Result<Profile> visit = Load(visit_path);
    ASSERT_TRUE(visit);
    // Called directly for the exact text, then through the hook below, where the same text comes
    // inside a warning line.
    Status m = homeMatches(*visit, shown, Reload(home_path));
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().text(), c.want) << c.name;
    // The warn-once latch belongs to one client, so each case needs a new one to see its warning.
    adminclient::Client cl = Carrying(visit_path);
    EXPECT_EQ(*CarryFor(cl, "org_client"), "") << c.name;
    EXPECT_NE(warned.str().find(c.want), std::string::npos) << c.name << ": " << warned.str();
  }
  // The mismatch is found before any request is made to the home.
  EXPECT_EQ(asked(), 0u);
}

TEST_F(VsCarry, ANewStatementGoesToTheAgentWhichOnlyWarns) {
  const protocol::PublicKey agent = protocol::testing::SeededEd25519(8)->Public();
  AnswerWith(h.Statement(
      {HomeDocs::Key(device, "approved", {"admin"}), HomeDocs::Key(agent, "approved", {"tech"})},
      kT0, kT0 + 600'000));
  const std::string exe = Path("agent.sh");
  // The script reads its input to the end and then reports one result with ok false, so the
  // hand-off fails after the agent has run.
  Write(exe,
        "#!/bin/sh\ncat > /dev/null\nprintf '%s\\n' "
        "'{\"schema\":\"korvel.tech.v1\",\"kind\":\"result\",\"verb\":\"statement\",\"ok\":false,"
        "\"error\":{\"message\":\"busy\"}}'\n");
  ::chmod(exe.c_str(), 0700);
  adminclient::Client c = Carrying(home_path);
  auto a = std::make_shared<AgentStatementHandoff>();
  a->Exe = exe;
  // Works after the client is made because the hook reads the profile's hand-off at the time of
  // the call.
  profiles_.back()->Handoff = a;
  Result<std::string> got = CarryFor(c, "org_other");
  // The failed hand-off costs a line of warning, not the call: the statement is still returned.
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->empty());
  EXPECT_EQ(warned.str(),
            "korvel: your home's statement is kept on this computer, but the Korvel service didn't "
            "take it: busy\n");
  EXPECT_TRUE(profiles_.back()->Statement) << "its own home: the profile in memory too";
}

TEST_F(VsCarry, CallsCarryTheStatementAndTrust) {
  testing::FakeControl client_org;
  Result<Profile> v = Load(visit_path);
  ASSERT_TRUE(v);
  // Only the visit's own control changes; its home seat still names the other one. The renewal
  // therefore goes there and isn't among the requests counted below.
  v->API = client_org.URL();
  ASSERT_TRUE(v->write(visit_path));
  adminclient::Client c = Carrying(visit_path);
  adminclient::Request req;
  // Goes through the client's own call, so this covers the hooks being used as well as what they
  // return.
  Result<adminclient::Answer> a = c.Call(ctx, "user", "list", req);
  ASSERT_TRUE(a) << a.error().text();
  std::vector<Sent> sent = client_org.All();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Member("home_statement"), json::Marshal(Approved(kT0, kT0 + 3'600'000)));
  EXPECT_EQ(sent[0].Member("home_trust"), json::Marshal(h.Trust()));
}

}  // namespace
}  // namespace korvel::cliprofile
