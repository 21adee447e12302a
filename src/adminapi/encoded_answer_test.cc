// A run may answer its result already encoded (the listings do, so their
// rows are encoded once): the dispatcher sends that text as it is, and
// still wraps it for a dry run, withholds its secrets in the stored record
// of a keyed write and answers it beside a pending approval.

#include <gtest/gtest.h>

#include <atomic>

#include "adminapi/adminapi.h"
#include "adminapi/test_adminapi_fixture.h"
#include "adminapi/verbs_common.h"

namespace korvel::adminapi::testing {
namespace encoded_answer_test {

using adminclient::Response;

constexpr std::string_view kAnswer = R"({"code":"secret","rows":[{"id":1},{"id":2}]})";

class EncodedAnswerTest : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Before the first call: the verb table is made once.
    Verb v{.noun = "test",
           .verb = "encoded",
           .help = "answers encoded text",
           .args = {orgArg, {.name = "pending", .type = "bool", .help = "wait for an approval"}},
           .write = true,
           .dry_run = true,
           .role = VerbRole::kAdmin,
           .step_up_exempt = "a test write needs none"};
    v.Run = [this](const Context&, Server&, Principal, const adminclient::Args& a) {
      ++ran;
      Result<boost::json::value> value = json::Parse(kAnswer);
      RunAnswer out = encodedAnswer(*value);
      if (adminclient::Bool(a, "pending"))
        out.err = Fail(Error::Wrap(core::kErrPendingApproval, "the Owner approves"));
      return out;
    };
    api.Deps().Extra.push_back(std::move(v));
  }
  std::atomic<int> ran{0};
};

TEST_F(EncodedAnswerTest, TheTextIsSentAsItIsAndStillWrappedWithheldAndPending) {
  Sess s = stepup.Seed("admin");
  Principal p = api.Caller(s, {Role::kAdmin});

  Response plain = api.Call(p, "encoded", {});
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.result.text, kAnswer);

  Response dry = api.Call(p, "encoded", {}, "", true);
  ASSERT_TRUE(dry.ok) << dry.error;
  EXPECT_EQ(dry.result.text, fmt::format(R"({{"dry_run":true,"would":{}}})", kAnswer));

  Response first = api.Call(p, "encoded", {}, "enc-1");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.result.text, kAnswer);
  Response again = api.Call(p, "encoded", {}, "enc-1");
  ASSERT_TRUE(again.ok) << again.error;
  // The record is read back from the database, so compare values.
  EXPECT_EQ(api.Member(again, "code"), R"("withheld: shown once")");
  EXPECT_EQ(api.Member(again, "rows"), R"([{"id":1},{"id":2}])");
  EXPECT_EQ(ran, 3);  // the retry answered the record

  Response pending = api.Call(p, "encoded", {{"pending", J("true")}});
  EXPECT_FALSE(pending.ok);
  EXPECT_EQ(pending.code, "pending");
  EXPECT_EQ(pending.result.text, kAnswer);
}

}  // namespace encoded_answer_test
}  // namespace korvel::adminapi::testing
