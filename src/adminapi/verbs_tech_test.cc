/*
 * Checks that revoke, unblock and release answer malformed ids just as they answer well-formed ids
 * of a device that isn't found. The fixture seeds one org, Op sends a single verb as the operator,
 * and the test runs a table of cases through it, comparing error text and code. A last query on
 * the audit table shows that the refused calls recorded nothing.
 */
#include "adminapi/verbs_tech.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "adminapi/adminapi.h"
#include "adminapi/test_remote_fixture.h"

namespace korvel::adminapi {
namespace verbs_tech_test {
namespace {

using adminclient::Args;
using adminclient::Response;
using testing::S;

class TechVerbs : public testing::RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // test the seeding would run on a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    org = stepup.Seed("admin").org;
  }

  Response Op(const std::string& verb, const std::string& kid, const std::string& user) {
    Args args{{"org", S(org)}, {"kid", S(kid)}};
    // "-" drops the argument altogether, which lets the table tell an absent user from an empty
    // one.
    if (user != "-") args["user"] = S(user);
    return Do(api.server(), ctx, api.Operator(), "tech", verb, {.args = std::move(args)});
  }

  std::string org;
};

// A kid or person id not of its form names a device no row holds: each verb
// answers it exactly as it answers well-formed ids of a device it doesn't
// find, and writes nothing.
TEST_F(TechVerbs, IdsNotOfTheirFormAnswerAsADeviceNotFound) {
  const std::string kid = NewKey(),
                    user = SeedUser(ParsedHome(org)).Text();  // no tech device of theirs here
  const std::string revoke = "not found: tech device {} of {}";
  const std::string computer =
      "refused by policy: computer {} isn't blocked here (a person's revoke is lifted with "
      "--user)";
  const std::string outside =
      "refused by policy: tech device {} of {} isn't an outside person's device here: approve it "
      "with `tech approve`, or `tech release` a revoked one";
  const std::string release =
      "refused by policy: tech device {} of {} isn't revoked here: only a revoked row is released";
  // Kids miss their form in two ways: "k-bad", and a well-formed kid whose first character is
  // replaced by a capital K.
  struct Case {
    std::string verb, kid, user;  // user "-": left out
    std::string want, code;
  } cases[] = {
      {"revoke", kid, user, revoke, "not_found"},
      {"revoke", "k-bad", user, revoke, "not_found"},
      {"revoke", kid, "usr_bad", revoke, "not_found"},
      {"unblock", kid, "-", computer, "refused"},
      {"unblock", "K" + kid.substr(1), "-", computer, "refused"},
      {"unblock", kid, "", computer, "refused"},
      {"unblock", kid, user, outside, "refused"},
      {"unblock", "k-bad", user, outside, "refused"},
      {"unblock", kid, "usr_bad", outside, "refused"},
      {"release", kid, user, release, "refused"},
      {"release", "k-bad", user, release, "refused"},
      {"release", kid, "usr_bad", release, "refused"},
      {"release", kid, "", release, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.kid + " " + c.user);
    Response r = Op(c.verb, c.kid, c.user);
    ASSERT_FALSE(r.ok);
    const std::string who = c.user == "-" ? "" : c.user;
    // The templates are chosen at run time, hence fmt::runtime. The computer text has one
    // placeholder, and fmt ignores the extra argument.
    EXPECT_EQ(r.error, fmt::format(fmt::runtime(c.want), c.kid, who));
    EXPECT_EQ(r.code, c.code);
  }
  // Counted once after the loop, so a row written by any case would show here.
  EXPECT_EQ(Value(fmt::format(
                "SELECT count(*) FROM audit WHERE org_id = '{}' AND verb LIKE 'tech.%'", org)),
            "0");
}

}  // namespace
}  // namespace verbs_tech_test
}  // namespace korvel::adminapi
