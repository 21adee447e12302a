// The client against the real admin API's remote listener: the server
// checks the envelope, the counter, the body members and recomputes the
// argument and batch hashes of every step-up, so these calls pass only when
// both sides write the same bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "adminapi/test_remote_fixture.h"
#include "adminclient/client.h"

namespace korvel::adminclient {
namespace {

class AdminClientRemote : public adminapi::testing::RemoteFixture {
 protected:
  Client For(const Remote& r) {
    Client c;
    c.BaseURL = remote.client->options().base_url + "/";
    c.Key = r.d.key;
    c.Aud = core.ControllerID;
    c.Org = r.s.org;
    c.Session = r.s.token;
    c.Version = protocol::ClientVersion{"korvel-cli", "test"};
    return c;
  }
  // The person's passkey over each ticket's challenge.
  Prover PasskeyOf(const Remote& r, int* calls) {
    return [this, user = r.s.user, calls](const Context&,
                                          const StepUpTicket& t) -> Result<ProverAnswer> {
      (*calls)++;
      std::optional<Bytes> challenge = B64UrlDecode(t.challenge);
      if (!challenge) return Fail("bad challenge");
      return ProverAnswer{.assertion = {stepup.authn.at(user)->Assert(*challenge)}};
    };
  }
};

TEST_F(AdminClientRemote, SignedCallsStepUpsAndBatchesPassTheServersChecks) {
  api.Deps().Extra.push_back(adminapi::testing::OwnerStepVerb());
  Remote one = remote.SeedRemote("admin");
  Client c = For(one);

  Request write{.args = ArgsOf({{"org", one.s.org.c_str()}})};
  Result<adminclient::Answer> read = c.Call(ctx, "test", "two words", write);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(read->resp.ok) << read->resp.error;
  EXPECT_NE(read->resp.result.text.find(R"("verb":"two words")"), std::string::npos);

  Result<adminclient::Answer> bare = c.CallStepUp(ctx, "test", "stepped", write, nullptr);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->resp.code, "step_up");

  int proofs = 0;
  Result<adminclient::Answer> stepped =
      c.CallStepUp(ctx, "test", "stepped", write, PasskeyOf(one, &proofs));
  ASSERT_TRUE(stepped) << stepped.error().text();
  EXPECT_TRUE(stepped->resp.ok) << stepped->resp.error << " " << stepped->resp.code;
  EXPECT_EQ(proofs, 1);

  // A second person's batch: one ticket over both writes, both run.
  Remote two = remote.SeedRemote("owner");
  Client b = For(two);
  int batch_proofs = 0;
  std::vector<BatchItem> items = {
      {.verb = "test stepped", .args = ArgsOf({{"org", two.s.org.c_str()}})},
      {.verb = "test ownerstep", .args = ArgsOf({{"org", two.s.org.c_str()}})}};
  BatchOutcome out = b.CallBatch(ctx, items, PasskeyOf(two, &batch_proofs));
  ASSERT_FALSE(out.error) << out.error->text();
  ASSERT_EQ(out.results.size(), 2u);
  for (const BatchResult& r : out.results)
    EXPECT_EQ(r.status, "done") << r.verb << ": " << (r.response ? r.response->error : "");
  EXPECT_EQ(out.ticket.verb, "batch");
  EXPECT_EQ(batch_proofs, 1);

  // A counter value the server has already seen: refused, and the refusal
  // is still an answer, with its status.
  Client stale = For(two);
  Result<adminclient::Answer> replay = stale.Call(ctx, "test", "noargs", write);
  ASSERT_TRUE(replay) << replay.error().text();
  EXPECT_EQ(replay->status, 401);
  EXPECT_FALSE(replay->resp.ok);
  EXPECT_FALSE(replay->resp.code.empty());
}

TEST_F(AdminClientRemote, TheUnsignedReadsDecodeWhatTheServerWrites) {
  Remote one = remote.SeedRemote("admin");
  Client c = For(one);
  Result<std::vector<VerbInfo>> verbs = c.Verbs(ctx);
  ASSERT_TRUE(verbs) << verbs.error().text();
  auto it = std::ranges::find_if(
      *verbs, [](const VerbInfo& v) { return v.noun == "test" && v.verb == "stepped"; });
  ASSERT_NE(it, verbs->end());
  EXPECT_TRUE(it->write);
  EXPECT_TRUE(it->batch);
  EXPECT_EQ(it->role, "admin");
  ASSERT_EQ(it->args.size(), 1u);
  EXPECT_EQ(it->args[0].name, "org");
  EXPECT_TRUE(it->args[0].required);

  // This instance pins no legal texts.
  Result<SignupTerms> terms = c.Legal(ctx);
  ASSERT_FALSE(terms);
  EXPECT_TRUE(Is(terms.error(), kErrNoSelfServe));
}

}  // namespace
}  // namespace korvel::adminclient
