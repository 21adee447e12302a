/*
 * Checks how a list of writes is cut into runs and what sendBatch reports for one write and for
 * several. The sending tests build a real client from a saved profile and point it either at the
 * in-test API, whose scripted replies decide the statuses, or at an address where the call is
 * expected to fail.
 */
#include "cli/stepup_batches.h"

#include <gtest/gtest.h>

#include "cli/test_cli_fixture.h"

namespace korvel::cli {
namespace stepup_batches_test {

using testing::Reply;
using testing::Seen;

// Each item gets its own device, d0, d1 and so on, so a repeated, lost or swapped item shows up
// when lists are compared.
std::vector<adminclient::BatchItem> Items(size_t n) {
  std::vector<adminclient::BatchItem> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back({"device approve",
                   adminclient::ArgsOf({{"device", boost::json::value("d" + std::to_string(i))}})});
  return out;
}

TEST(CliCutBatches, RunsOfAtMostTheLimitInOrder) {
  struct Case {
    size_t n;
    // The edges around a limit of 20: none, one, exactly full, one over (20 + 1), and two full
    // runs with a rest (20 + 20 + 5).
    std::vector<size_t> sizes;
  } cases[] = {{0, {}}, {1, {1}}, {20, {20}}, {21, {20, 1}}, {45, {20, 20, 5}}};
  for (const Case& c : cases) {
    std::vector<adminclient::BatchItem> items = Items(c.n);
    auto got = cutBatches(items, 20);
    std::vector<size_t> sizes;
    std::vector<adminclient::BatchItem> joined;
    for (const auto& b : got) {
      sizes.push_back(b.size());
      joined.insert(joined.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.sizes) << c.n;
    EXPECT_EQ(joined, items) << "every item once, in plan order";
  }
}

class CliSendBatch : public testing::CliTest {
 protected:
  // A test that wants the fake API calls API() first: the URL goes into the saved profile, and
  // MakeProfile gives the profile's key only to an API that already exists.
  adminclient::Client Client(const std::string& url) {
    Result<cliprofile::Profile> p = cliprofile::Load(MakeProfile(url));
    EXPECT_TRUE(p);
    Result<adminclient::Client> c = p->Client();
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }
  static std::vector<std::string> Statuses(const SentBatch& b) {
    std::vector<std::string> out;
    for (const auto& r : b.results) out.push_back(r.status);
    return out;
  }
  // Fails whenever it is called, so no result here can rest on a proof that was given.
  adminclient::Prover prover =
      [](const Context&, const adminclient::StepUpTicket&) -> Result<adminclient::ProverAnswer> {
    return Fail("the window is open: no prompt");
  };
  const Context ctx = Context::Background();
};

TEST_F(CliSendBatch, OneWriteIsOneGuardedCallAndSeveralABatch) {
  std::string answer = R"({"ok":false,"error":"waits","code":"pending"})";
  auto& api = API([&](const Seen&) { return Reply(answer); });
  adminclient::Client client = Client(api.URL());
  SentBatch kept = sendBatch(ctx, client, Items(1), prover);
  // Must stop the test: with an error the results are empty, and results[0] below would be out of
  // range.
  ASSERT_FALSE(kept.error);
  EXPECT_EQ(Statuses(kept), std::vector<std::string>{"pending"});
  ASSERT_TRUE(kept.results[0].response);
  EXPECT_EQ(kept.results[0].response->error, "waits");
  EXPECT_EQ(kept.results[0].verb, "device approve");
  SentBatch refused = sendBatch(ctx, client, Items(1), prover, PendingSingle::kRefused);
  EXPECT_EQ(Statuses(refused), std::vector<std::string>{"refused"});
  // Two sends made two requests, so a "pending" answer isn't asked again. The path shows the verb
  // split into noun and verb.
  EXPECT_EQ(api.All().size(), 2u);
  EXPECT_EQ(api.All()[0].path, "/v1/admin/device/approve");

  // Several: the batch's walk, stopping at the first refusal.
  int n = 0;
  // n starts at 0 here, so the two earlier requests don't count: d0 is done, d1 is refused and d2
  // isn't run. The lambda holds n by reference, so n must outlive the requests.
  api.SetAnswer([&](const Seen&) {
    return Reply(++n == 2 ? R"({"ok":false,"error":"no","code":"refused"})" : R"({"ok":true})");
  });
  SentBatch several = sendBatch(ctx, client, Items(3), prover);
  ASSERT_FALSE(several.error);
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(Statuses(several), (std::vector<std::string>{"done", "refused", "not_run"}));
}

TEST_F(CliSendBatch, AFailedCallIsAnErrorWithoutResults) {
  adminclient::Client client = Client("http://127.0.0.1:1");
  // The single path returns before it adds a result, while the batch path takes over both the
  // results and the error of CallBatch.
  SentBatch one = sendBatch(ctx, client, Items(1), prover);
  EXPECT_TRUE(one.error);
  EXPECT_TRUE(one.results.empty());
  SentBatch several = sendBatch(ctx, client, Items(2), prover);
  EXPECT_TRUE(several.error);
  EXPECT_EQ(several.results.size(), 2u) << "CallBatch's results stand beside its error";
}

}  // namespace stepup_batches_test
}  // namespace korvel::cli
