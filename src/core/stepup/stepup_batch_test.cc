#include "core/stepup/stepup_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/service/errors.h"
#include "core/stepup/stepup.h"
#include "core/stepup/test_stepup_fixture.h"
#include "protocol/stepup.h"
#include "store/db/stepup.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace stepup_batch_test {
namespace {

using namespace std::chrono_literals;
namespace db = store::db;

class BatchTest : public testing::StepUpFixture {
 protected:
  // n writes of "device revoke" with args "a1".."an", each needing admin.
  static std::vector<BatchItem> Items(int n) {
    std::vector<BatchItem> out;
    for (int i = 1; i <= n; ++i)
      out.push_back({.Verb = "device revoke",
                     .ArgsHash = "a" + std::to_string(i),
                     .Role = "admin",
                     .Summary = "revoke device " + std::to_string(i)});
    return out;
  }
  Result<StepUpTicket> Issue(const Sess& s, const std::vector<BatchItem>& items) {
    return IssueBatchStepUp(core, ctx, s.token, ParsedKey(s.kid), ParsedOrg(s.org), items);
  }
  // Item idx of t sent as its turn expects (item 1 with the assertion).
  Result<std::vector<Role>> Send(const Sess& s, const StepUpTicket& t, int64_t idx,
                                 std::string_view args = "") {
    StepUpProof p{.ticket = t.Ticket, .idx = idx};
    if (idx == 1) p.assertion.text = stepup.Sign(s, t);
    std::string a = args.empty() ? "a" + std::to_string(idx) : std::string(args);
    return VerifyStepUp(core, ctx, s.token, ParsedKey(s.kid), ParsedOrg(s.org), "device revoke", a,
                        &p);
  }
  // Item idx sent and its write recorded done.
  void Run(const Sess& s, const StepUpTicket& t, int64_t idx) {
    Result<std::vector<Role>> r = Send(s, t, idx);
    ASSERT_TRUE(r) << "item " << idx << ": " << stepup.Text(r);
    ASSERT_TRUE(BatchItemDone(core, ctx, t.Ticket, idx));
  }
};

TEST_F(BatchTest, IssueRefusals) {
  Sess s = stepup.Seed();
  Sess requester = stepup.Seed("requester", "", ParsedOrg(s.org));
  auto rows = [&] { return Count("FROM stepup_tickets") + Count("FROM stepup_batch_items"); };
  int64_t before = rows();
  std::vector<BatchItem> batch_verb = Items(2), repeat = Items(3), odd_role = Items(2);
  batch_verb[1].Verb = "batch";
  repeat[2].ArgsHash = "a1";
  odd_role[1].Role = "superuser";
  struct Case {
    const char* name;
    const Sess* who;
    std::vector<BatchItem> items;
    std::string want;
  } cases[] = {
      {"one item", &s, Items(1),
       "refused by policy: a batch step-up takes 2 to 20 writes (decision 372); send a single "
       "write on its own"},
      {"21 items", &s, Items(21),
       "refused by policy: a batch step-up takes 2 to 20 writes (decision 372); send a single "
       "write on its own"},
      {"batch as a verb", &s, batch_verb,
       R"(refused by policy: batch item 2: "batch" isn't a verb)"},
      {"a repeat", &s, repeat, "refused by policy: batch item 3 repeats an earlier item"},
      {"role too high", &requester, Items(2),
       "refused by policy: batch item 1: device revoke needs the admin role in this org"},
      {"unknown role", &s, odd_role,
       "refused by policy: batch item 2: device revoke needs the superuser role in this org"},
  };
  for (const Case& c : cases) EXPECT_EQ(stepup.Text(Issue(*c.who, c.items)), c.want) << c.name;
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(Issue(s, Items(20)));
}

TEST_F(BatchTest, IssueStoresTheItemsAndAudits) {
  Sess s = stepup.Seed();
  now = std::chrono::floor<std::chrono::seconds>(now) + 500ms;
  std::vector<BatchItem> items = Items(2);
  items[1].Verb = "role bind";
  Result<StepUpTicket> t = Issue(s, items);
  ASSERT_TRUE(t) << stepup.Text(t);
  Time whole = std::chrono::floor<std::chrono::seconds>(now);
  EXPECT_EQ(t->Verb, "batch");
  EXPECT_EQ(t->ExpiresAt, whole + 120s);
  EXPECT_EQ(t->RunUntil, whole + 300s);
  EXPECT_EQ(t->Summary, "2 writes in this org, in this order; it stops at the first one refused");
  std::vector<protocol::StepUpItem> listed = {
      {.verb = "device revoke", .args_hash = "a1", .summary = "revoke device 1"},
      {.verb = "role bind", .args_hash = "a2", .summary = "revoke device 2"}};
  EXPECT_EQ(t->Items, listed);
  EXPECT_EQ(t->ArgsHash, protocol::BatchHash(listed));
  std::string js = json::Marshal(*t);
  EXPECT_NE(js.find(R"("items":[{"verb":"device revoke")"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("run_until":")"), std::string::npos) << js;

  db::StepupTicket row = stepup.BurnRow(t->Ticket);
  EXPECT_EQ(row.verb, "batch");
  EXPECT_EQ(row.args_hash, t->ArgsHash);
  EXPECT_EQ(t->Challenge, B64UrlEncode(StepUpChallengeBatch(
                              row.id, row.nonce, row.session_id, ParsedKey(row.kid),
                              ParsedOrg(row.org_id), row.args_hash, row.expires_at)));
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(idx || ' ' || verb || ' ' || args_hash, ',' "
                              "ORDER BY idx) FROM stepup_batch_items WHERE ticket = '{}' AND "
                              "run_until = '{}'",
                              t->Ticket, TS(*t->RunUntil))),
            "1 device revoke a1,2 role bind a2");
  EXPECT_EQ(stepup.AuditField(ParsedOrg(s.org), "stepup.batch.issue", "subject"), t->Ticket);
  EXPECT_EQ(stepup.AuditField(ParsedOrg(s.org), "stepup.batch.issue", "detail - 'run_until'"),
            fmt::format(R"({{"n": 2, "kid": "{}", "verbs": ["device revoke", "role bind"], )"
                        R"("batch_hash": "{}", "args_hashes": ["a1", "a2"]}})",
                        s.kid, t->ArgsHash));
  EXPECT_EQ(stepup.AuditField(ParsedOrg(s.org), "stepup.batch.issue",
                              "(detail->>'run_until')::timestamptz = '" + TS(*t->RunUntil) + "'"),
            "true");
}

TEST_F(BatchTest, ItemsRunInOrderAfterOneAssertion) {
  Sess s = stepup.Seed();
  Result<StepUpTicket> t = Issue(s, Items(3));
  ASSERT_TRUE(t) << stepup.Text(t);
  EXPECT_EQ(*BatchVerbs(core, ctx, t->Ticket),
            (std::vector<std::string>{"device revoke", "device revoke", "device revoke"}));

  Result<std::vector<Role>> first = Send(s, *t, 1);
  ASSERT_TRUE(first) << stepup.Text(first);
  EXPECT_EQ(*first, std::vector<Role>{Role::kAdmin});
  EXPECT_EQ(stepup.AuditField(ParsedOrg(s.org), "stepup.batch", "detail::text"),
            fmt::format(R"({{"kid": "{}", "sso": false, "items": ["1. device revoke", )"
                        R"("2. device revoke", "3. device revoke"], "ticket": "{}", )"
                        R"("batch_hash": "{}"}})",
                        s.kid, t->Ticket, t->ArgsHash));
  EXPECT_EQ(stepup.SessionRow(s).passkey_at, now);
  EXPECT_EQ(BatchVerbs(core, ctx, t->Ticket)->size(), 2u);
  EXPECT_FALSE(BatchItemIsDone(core, ctx, t->Ticket, 1, s.token));
  ASSERT_TRUE(BatchItemDone(core, ctx, t->Ticket, 1));
  EXPECT_TRUE(BatchItemIsDone(core, ctx, t->Ticket, 1, s.token));
  EXPECT_FALSE(BatchItemIsDone(core, ctx, t->Ticket, 1, stepup.SessionOf(s).token));
  EXPECT_FALSE(BatchItemDone(core, ctx, t->Ticket, 1));  // recorded once only
  // A done record for an item not yet burnt writes nothing.
  ASSERT_TRUE(BatchItemDone(core, ctx, t->Ticket, 3));
  EXPECT_FALSE(BatchItemIsDone(core, ctx, t->Ticket, 3, s.token));

  Run(s, *t, 2);
  now += 299s;
  Run(s, *t, 3);
  EXPECT_TRUE(BatchVerbs(core, ctx, t->Ticket)->empty());
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb LIKE 'stepup%'", s.org)),
            2);  // the issue and item 1
}

// Each case runs on a fresh batch of three; `voided` says whether the
// refusal ended it (no rows left) or left it usable.
TEST_F(BatchTest, RefusedItems) {
  Sess s = stepup.Seed();
  Sess other = stepup.SessionOf(s);
  using Step = std::function<Result<std::vector<Role>>(const StepUpTicket&)>;
  struct Case {
    const char* name;
    Step run;
    std::string want;
    bool voided;
  } cases[] = {
      {"item 2 before item 1", [&](const StepUpTicket& t) { return Send(s, t, 2); },
       "refused by policy: step-up: no open batch for this ticket (item 1 first, and a refused "
       "batch can't continue)",
       true},
      {"item 3 before item 2 finished",
       [&](const StepUpTicket& t) {
         Run(s, t, 1);
         EXPECT_TRUE(Send(s, t, 2));
         return Send(s, t, 3);
       },
       "refused by policy: step-up: batch item 3 before item 2 has finished", true},
      {"an assertion on item 2",
       [&](const StepUpTicket& t) {
         Run(s, t, 1);
         StepUpProof p{.ticket = t.Ticket, .assertion = {stepup.Sign(s, t)}, .idx = 2};
         return VerifyStepUp(core, ctx, s.token, ParsedKey(s.kid), ParsedOrg(s.org),
                             "device revoke", "a2", &p);
       },
       "refused by policy: step-up: only batch item 1 carries the assertion", true},
      {"an SSO token on item 2",
       [&](const StepUpTicket& t) {
         Run(s, t, 1);
         StepUpProof p{.ticket = t.Ticket, .assertion = {" null "}, .sso_token = "t", .idx = 2};
         return VerifyStepUp(core, ctx, s.token, ParsedKey(s.kid), ParsedOrg(s.org),
                             "device revoke", "a2", &p);
       },
       "refused by policy: step-up: only batch item 1 carries the assertion", true},
      {"index 21",
       [&](const StepUpTicket& t) {
         StepUpProof p{.ticket = t.Ticket, .idx = 21};
         return VerifyStepUp(core, ctx, s.token, ParsedKey(s.kid), ParsedOrg(s.org),
                             "device revoke", "a1", &p);
       },
       "refused by policy: step-up: batch item index 21 is out of range", true},
      {"item 2 with item 3's arguments",
       [&](const StepUpTicket& t) {
         Run(s, t, 1);
         return Send(s, t, 2, "a3");
       },
       "refused by policy: step-up: batch item 2 is for another action (device revoke)", true},
      {"item 1 with item 2's arguments",
       [&](const StepUpTicket& t) {
         StepUpProof p{.ticket = t.Ticket, .assertion = {stepup.Sign(s, t)}, .idx = 1};
         return VerifyStepUp(core, ctx, s.token, ParsedKey(s.kid), ParsedOrg(s.org),
                             "device revoke", "a2", &p);
       },
       "refused by policy: step-up: batch item 1 is for another action (device revoke)", true},
      {"item 1 at the expiry",
       [&](const StepUpTicket& t) {
         now = t.ExpiresAt;
         return Send(s, t, 1);
       },
       "refused by policy: step-up: the ticket expired", true},
      {"item 2 at the run-until",
       [&](const StepUpTicket& t) {
         Run(s, t, 1);
         now = *t.RunUntil;
         return Send(s, t, 2);
       },
       "refused by policy: step-up: the batch ran past its 5m0s", true},
      {"item 1 again after it opened",
       [&](const StepUpTicket& t) {
         Run(s, t, 1);
         return Send(s, t, 1);
       },
       "refused by policy: step-up: no batch ticket of this session, device and org (unknown, "
       "used, or a single write's)",
       true},
      {"item 2 after item 2's write failed",
       [&](const StepUpTicket& t) {
         Run(s, t, 1);
         EXPECT_TRUE(Send(s, t, 2));
         EXPECT_TRUE(VoidBatch(core, ctx, t.Ticket, s.token));  // what the admin API does
         return Send(s, t, 3);
       },
       "refused by policy: step-up: no open batch for this ticket (item 1 first, and a refused "
       "batch can't continue)",
       true},
      {"another session's item 1",
       [&](const StepUpTicket& t) {
         StepUpProof p{.ticket = t.Ticket, .assertion = {stepup.Sign(s, t)}, .idx = 1};
         return VerifyStepUp(core, ctx, other.token, ParsedKey(other.kid), ParsedOrg(s.org),
                             "device revoke", "a1", &p);
       },
       "refused by policy: step-up: no batch ticket of this session, device and org (unknown, "
       "used, or a single write's)",
       false},
      {"another session's item 2",
       [&](const StepUpTicket& t) {
         Run(s, t, 1);
         StepUpProof p{.ticket = t.Ticket, .idx = 2};
         return VerifyStepUp(core, ctx, other.token, ParsedKey(other.kid), ParsedOrg(s.org),
                             "device revoke", "a2", &p);
       },
       "refused by policy: step-up: the batch is another session's, device's or org's", false},
  };
  for (const Case& c : cases) {
    Time start = now;
    Result<StepUpTicket> t = Issue(s, Items(3));
    ASSERT_TRUE(t) << c.name << ": " << stepup.Text(t);
    Result<std::vector<Role>> r = c.run(*t);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrRefused)) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    if (c.voided) {
      EXPECT_EQ(stepup.StepUpRows(t->Ticket), 0) << c.name;
    } else {
      // The stranger left the batch as it was: its own session goes on.
      now = start;
      if (!BatchItemIsDone(core, ctx, t->Ticket, 1, s.token)) Run(s, *t, 1);
      Run(s, *t, 2);
      Run(s, *t, 3);
    }
    now = start;
  }
}

TEST_F(BatchTest, ItemOneCarriesTheSSOToken) {
  Sess s = stepup.Seed("admin", "u1");
  sso.TrustRule(ParsedOrg(s.org), "r1", "staff", "viewer");
  Result<StepUpTicket> t = Issue(s, Items(2));
  ASSERT_TRUE(t) << stepup.Text(t);
  EXPECT_TRUE(t->SSO);
  // Without the token item 1 is refused, and that ends the batch.
  EXPECT_EQ(stepup.Text(Send(s, *t, 1)),
            "refused by policy: step-up: this person signs in with SSO, so each step-up carries "
            "a fresh access token from their organization (decision 202)");
  EXPECT_EQ(stepup.StepUpRows(t->Ticket), 0);

  t = Issue(s, Items(2));
  ASSERT_TRUE(t);
  StepUpProof p{.ticket = t->Ticket,
                .assertion = {stepup.Sign(s, *t)},
                .sso_token = sso.Token("u1"),
                .idx = 1};
  Result<std::vector<Role>> r = VerifyStepUp(core, ctx, s.token, ParsedKey(s.kid), ParsedOrg(s.org),
                                             "device revoke", "a1", &p);
  ASSERT_TRUE(r) << stepup.Text(r);
  EXPECT_EQ(*r, (std::vector<Role>{Role::kAdmin, Role::kViewer}));
  EXPECT_EQ(stepup.AuditField(ParsedOrg(s.org), "stepup.batch", "detail->>'sso'"), "true");
  // Item 2 rides on item 1's check: no token, no assertion.
  ASSERT_TRUE(BatchItemDone(core, ctx, t->Ticket, 1));
  EXPECT_TRUE(Send(s, *t, 2));
}

TEST_F(BatchTest, ConcurrentItemsOneGetsTheRow) {
  Sess s = stepup.Seed();
  Result<StepUpTicket> t = Issue(s, Items(2));
  ASSERT_TRUE(t);
  Run(s, *t, 1);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (Send(s, *t, 2)) ++passed;
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(passed.load(), 1);
}

TEST_F(BatchTest, VoidBatchOnlyForItsOwnSession) {
  Sess s = stepup.Seed();
  Sess other = stepup.SessionOf(s);
  Result<StepUpTicket> t = Issue(s, Items(2));
  ASSERT_TRUE(t);
  // Before item 1 the ticket row names the session; after it, the open row.
  ASSERT_TRUE(VoidBatch(core, ctx, t->Ticket, other.token));
  EXPECT_EQ(stepup.StepUpRows(t->Ticket), 3);
  Run(s, *t, 1);
  ASSERT_TRUE(VoidBatch(core, ctx, t->Ticket, other.token));
  EXPECT_EQ(stepup.StepUpRows(t->Ticket), 3);  // item 2, open, done 1
  ASSERT_TRUE(VoidBatch(core, ctx, t->Ticket, s.token));
  EXPECT_EQ(stepup.StepUpRows(t->Ticket), 0);
}

}  // namespace
}  // namespace stepup_batch_test
}  // namespace korvel::core
