/*
 * Checks renewal timing, the tests an answer must pass, what renew does to the kept statement, and
 * how admin answers are mapped, each with a table of cases run in a loop. Time is a fixed kT0
 * passed in as now, so ages and lapses are exact to the millisecond. HomeDocs makes the statements
 * and Device supplies the key they list; the last test goes through a client whose control gives
 * scripted responses.
 */
#include "cliprofile/renew.h"

#include <gtest/gtest.h>

#include "cliprofile/test_flows.h"
#include "cliprofile/test_home.h"

namespace korvel::cliprofile {
namespace {

using testing::HomeDocs;

using testing::kT0;
Time At(int64_t ms) { return FromUnixMilli(ms); }

// One key from a fixed seed, shared by the tests so that its Kid matches between the statements
// listing it and the calls to accept and renew.
const protocol::PublicKey& Device() {
  static const protocol::PublicKey k = protocol::testing::SeededEd25519(7)->Public();
  return k;
}

// Each clip is tried just below and exactly at its half. Those rows stay valid for 60'000 ms, so
// only age can make them due; the last row turns that round, one second old but with not_after
// equal to now.
TEST(VsRenewDue, ClipAndLapse) {
  struct Case {
    const char* name;
    int64_t clip_ms;
    int64_t age_ms;
    int64_t valid_for_ms;  // from now
    bool due;
  };
  const Case cases[] = {
      {"default clip, 4:59 old", 0, 299'000, 60'000, false},
      {"default clip, 5:00 old", 0, 300'000, 60'000, true},
      {"90 s counts as 2 min: 59 s", 90'000, 59'000, 60'000, false},
      {"90 s counts as 2 min: 60 s", 90'000, 60'000, 60'000, true},
      {"2 h counts as 1 h: 29:59", 7'200'000, 1'799'000, 60'000, false},
      {"2 h counts as 1 h: 30:00", 7'200'000, 1'800'000, 60'000, true},
      {"young but lapsed", 0, 1'000, 0, true},
  };
  for (const Case& c : cases) {
    Profile p;
    p.ClipMS = c.clip_ms;
    p.Statement = Carried{"env", kT0 - c.age_ms, kT0 + c.valid_for_ms, ""};
    EXPECT_EQ(StatementDue(p, At(kT0)), c.due) << c.name;
  }
  EXPECT_TRUE(StatementDue(Profile{}, At(kT0))) << "no statement";
}

// The failing cases follow the order of accept's checks, and each input is valid up to the check
// it aims at, so the expected text shows which check stopped it.
TEST(VsRenewAccept, RefusalsInOrder) {
  HomeDocs h;
  Profile p;
  p.Org = h.org;
  const std::string trust = h.Trust();
  const std::string good =
      h.Statement({HomeDocs::Key(Device(), "approved", {"admin"})}, kT0 - 10, kT0 + 60'000);
  // A properly sealed envelope with the wrong purpose, so the rejection must come from the purpose
  // check and not from a parse failure.
  Result<protocol::Envelope> other_purpose =
      protocol::Seal(*h.controller, "home-visit", std::string_view("{}"), false);
  ASSERT_TRUE(other_purpose);
  struct Case {
    std::string statement;
    std::string trust;
    Time now;
    // "*" asks only for a failure, since the text from checkTrust isn't pinned here.
    std::string want;  // error text; empty: accepted
  };
  const Case cases[] = {
      {"a=", trust, At(kT0), "your home's answer isn't a statement (not base64url)"},
      {B64UrlEncode(std::string("{}")), trust, At(kT0),
       "your home's answer isn't a home statement"},
      {B64UrlEncode(other_purpose->Marshal()), trust, At(kT0),
       "your home's answer isn't a home statement"},
      {h.Statement({HomeDocs::Key(Device(), "approved", {"admin"})}, kT0, kT0 + 1, "org_other"),
       trust, At(kT0), "the statement is from org_other, not your home org_home"},
      {h.Statement({HomeDocs::Key(h.anchor->Public(), "approved", {"admin"})}, kT0, kT0 + 1), trust,
       At(kT0), "the statement doesn't list this computer's key " + Device().Kid()},
      {h.Statement({HomeDocs::Key(Device(), "pending", {"admin"})}, kT0, kT0 + 1), trust, At(kT0),
       "your home refused a statement for this computer (pending): your home doesn't approve "
       "this computer's key (pending)"},
      {good, trust, At(kT0 + 60'000),
       "the statement has already lapsed (is this computer's clock "
       "right?)"},
      {good, "not base64url!", At(kT0), "*"},
      {good, trust, At(kT0), ""},
      {good, "", At(kT0), ""},
  };
  for (const Case& c : cases) {
    Result<Carried> got = accept(p, c.statement, c.trust, Device().Kid(), c.now);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // The times must come from the statement's body, and both texts must be kept unchanged; an
      // empty trust is accepted as well.
      EXPECT_EQ(*got, (Carried{c.statement, kT0 - 10, kT0 + 60'000, c.trust}));
    } else {
      ASSERT_FALSE(got) << c.want;
      if (c.want != "*") {
        EXPECT_EQ(got.error().text(), c.want);
      }
    }
  }
  // A visit's profile checks against its seat's org.
  Profile visit;
  // Org differs from the statement's home on purpose: this passes only if accept compares with
  // Home->org when a seat is set.
  visit.Org = "org_client";
  visit.Home = HomeSeat{"/x", "https://h", "ctl_1", h.org};
  EXPECT_TRUE(accept(visit, good, trust, Device().Kid(), At(kT0)));
}

class FixedSource final : public StatementSource {
 public:
  Result<FetchedStatement> FetchStatement(const Context&) override { return next; }
  Result<FetchedStatement> next = FetchedStatement{};
};

TEST(VsRenew, OnlyRefusalsDropTheKeptStatement) {
  HomeDocs h;
  Profile p;
  p.Org = h.org;
  const Carried old{"old", kT0 - 1000, kT0 + 1000, ""};
  const std::string approved =
      h.Statement({HomeDocs::Key(Device(), "approved", {"admin"})}, kT0, kT0 + 60'000);
  // kept_old and refused are opposites in each row: the kept statement goes exactly when the error
  // carries a StatementRefusedError.
  struct Case {
    const char* name;
    Result<FetchedStatement> answer;
    bool kept_old;
    bool refused;
  };
  const Case cases[] = {
      {"outage", Fail("connection refused"), true, false},
      {"home refuses", Fail(StatementRefusedError{"refused", "no"}.AsError()), false, true},
      {"another org's statement",
       FetchedStatement{h.Statement({HomeDocs::Key(Device(), "approved", {"admin"})}, kT0,
                                    kT0 + 60'000, "org_x"),
                        ""},
       true, false},
      {"key revoked",
       FetchedStatement{
           h.Statement({HomeDocs::Key(Device(), "revoked", {"admin"})}, kT0, kT0 + 60'000), ""},
       false, true},
  };
  FixedSource src;
  for (const Case& c : cases) {
    // Set again for each case, since a refusal in an earlier one leaves p without a statement.
    p.Statement = old;
    src.next = c.answer;
    Status s = renew(p, Context::Background(), src, Device().Kid(), At(kT0));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(As<StatementRefusedError>(s.error()) != nullptr, c.refused) << c.name;
    EXPECT_EQ(p.Statement.has_value(), c.kept_old) << c.name;
  }
  // After a refusal the same key approved is kept again.
  src.next = FetchedStatement{approved, ""};
  ASSERT_TRUE(renew(p, Context::Background(), src, Device().Kid(), At(kT0)));
  ASSERT_TRUE(p.Statement);
  EXPECT_EQ(p.Statement->env, approved);
}

class VsRenewFetch : public testing::Flows {};

TEST_F(VsRenewFetch, AnswersOfTheHomeVerb) {
  Profile home = Seed(Path("home.json"), "org_home");
  Result<adminclient::Client> c = home.Client();
  ASSERT_TRUE(c);
  // src borrows the client held in c, so c must outlive it.
  adminStatements src(*c, "org_home");
  struct Case {
    adminclient::Response answer;
    std::string want;  // error; empty: ok
    std::string code;  // of a refusal
  };
  // An ok answer fails both when the statement member is missing and when the result is empty; the
  // last three rows tell the two refusal codes from another error code.
  const Case cases[] = {
      {{.ok = true, .result = {R"({"statement":"c3Q","home_trust":"dHI"})"}}, "", ""},
      {{.ok = true, .result = {R"({"home_trust":"dHI"})"}},
       "your home's answer has no statement",
       ""},
      {{.ok = true}, "your home's answer has no statement", ""},
      {{.error = "no", .code = "refused"},
       "your home refused a statement for this computer (refused): no",
       "refused"},
      {{.error = "blocked", .code = "statement_refused"},
       "your home refused a statement for this computer (statement_refused): blocked",
       "statement_refused"},
      {{.error = "boom", .code = "internal"}, "your home's statement: boom (internal)", ""},
  };
  for (const Case& cs : cases) {
    // cs is captured by reference, which holds because the request is made within the same pass.
    control.Answer([&](const testing::Sent&) { return cs.answer; });
    Result<FetchedStatement> got = src.FetchStatement(ctx);
    if (cs.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->statement, "c3Q");
      EXPECT_EQ(got->trust, "dHI");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), cs.want);
    const auto* refused = As<StatementRefusedError>(got.error());
    EXPECT_EQ(refused ? refused->Code : "", cs.code);
  }
  std::vector<testing::Sent> sent = control.All();
  ASSERT_FALSE(sent.empty());
  // Only the first request is looked at: the verb shapes the path, and the org goes out as a
  // quoted JSON string in args.
  EXPECT_EQ(sent[0].path, "/v1/admin/home/statement");
  EXPECT_NE(sent[0].Member("args").find(R"("org":"org_home")"), std::string::npos)
      << sent[0].Member("args");
}

}  // namespace
}  // namespace korvel::cliprofile
