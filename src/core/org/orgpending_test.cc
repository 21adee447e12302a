#include "core/org/orgpending.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/test_ids.h"
#include "core/org/test_abandon_fixture.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::AbandonFixture;

class PendingTest : public AbandonFixture {
 protected:
  OrgID Pending(std::string_view ago, std::string_view v4 = "") {
    const OrgID org = SeedOrg(v4, "pending");
    Age(org, ago);
    return org;
  }
  std::string StatusOf(const OrgID& org) {
    return Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", org));
  }
  std::string Activations(const OrgID& org) {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(actor || ' ' || detail::text, ','), '') FROM audit WHERE "
        "org_id = '{}' AND verb = 'org.activate'",
        org));
  }
};

// The window is 20 minutes by the database's clock: at 19 the sweep does
// nothing, at 21 it abandons the org with the reason naming the window.
TEST_F(PendingTest, SweepAfterTheWindow) {
  core.Now = [] { return Now() + std::chrono::hours(1); };
  const OrgID early = Pending("19 minutes");
  FirstOwner(early);
  int64_t lines = AuditLines(early);
  Answered<std::string> r = SweepPending(core, ctx, early);
  ASSERT_TRUE(r.err) << r.err.error().text();
  EXPECT_EQ(r.answer, "");
  EXPECT_EQ(StatusOf(early), "pending");
  EXPECT_EQ(AuditLines(early), lines);

  const OrgID late = Pending("21 minutes");
  FirstOwner(late);
  Answered<std::string> gone = SweepPending(core, ctx, late);
  ASSERT_TRUE(gone.err) << gone.err.error().text();
  EXPECT_EQ(gone.answer, "abandoned");
  EXPECT_EQ(StatusOf(late), "deleted");
  EXPECT_EQ(Value(fmt::format("SELECT class || '|' || prev_status || '|' || started_by || '|' || "
                              "ticket || '|' || reason FROM org_deletions WHERE org_id = '{}'",
                              late)),
            "abandon|pending|system:pending-sweep|pending-sweep|no first Owner was bound within "
            "20m0s of the org's creation (decision 214)");
  EXPECT_EQ(Activations(late), "");
}

// A bound first Owner makes the sweep activate the org, whatever its age,
// with one line; the next sweep finds nothing to do.
TEST_F(PendingTest, SweepActivatesABoundOwner) {
  for (std::string_view ago : {"1 minute", "30 minutes"}) {
    const OrgID org = Pending(ago);
    OwnerCredential(org, FirstOwner(org));
    Answered<std::string> r = SweepPending(core, ctx, org);
    ASSERT_TRUE(r.err) << r.err.error().text();
    EXPECT_EQ(r.answer, "activated") << ago;
    EXPECT_EQ(StatusOf(org), "active") << ago;
    EXPECT_EQ(Activations(org), "system:pending-sweep {\"from\": \"pending\"}") << ago;
    Answered<std::string> again = SweepPending(core, ctx, org);
    EXPECT_TRUE(again.err && again.answer.empty()) << ago;
    EXPECT_EQ(Activations(org), "system:pending-sweep {\"from\": \"pending\"}") << ago;
  }
}

// Orgs that aren't pending are left as they are; an unknown org is the
// status read's error.
TEST_F(PendingTest, SweepLeavesOtherOrgsAlone) {
  for (std::string_view status : {"active", "suspended", "deleted"}) {
    const OrgID org = SeedOrg("", status);
    Age(org, "1 hour");
    int64_t lines = AuditLines(org);
    Answered<std::string> r = SweepPending(core, ctx, org);
    EXPECT_TRUE(r.err) << status << ": " << r.err.error().text();
    EXPECT_EQ(r.answer, "") << status;
    EXPECT_EQ(StatusOf(org), status);
    EXPECT_EQ(AuditLines(org), lines) << status;
    EXPECT_EQ(Count(fmt::format("FROM org_deletions WHERE org_id = '{}'", org)), 0) << status;
  }
  Answered<std::string> unknown = SweepPending(core, ctx, ParsedOrg("org_nosuch"));
  ASSERT_FALSE(unknown.err);
  EXPECT_TRUE(Is(unknown.err.error(), store::kErrNoSuchOrg)) << unknown.err.error().text();
  EXPECT_EQ(unknown.answer, "");
}

// Two activations let go at once: one changes the org and writes the line,
// the other changes nothing.
TEST_F(PendingTest, ConcurrentActivationsWriteOneLine) {
  const OrgID org = Pending("1 minute");
  OwnerCredential(org, FirstOwner(org));
  auto bind = HoldOwnerBind(org);
  std::vector<Result<bool>> got(2);
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i)
    runs.emplace_back([&, i] { got[i] = activateFirstOwner(core, ctx, org, "user:usr_b"); });
  EXPECT_TRUE(WaitFor(org, "owner-bind,owner-bind")) << Waiting(org);
  Commit(bind);
  for (std::thread& t : runs) t.join();
  int activated = 0;
  for (const Result<bool>& r : got) {
    ASSERT_TRUE(r) << r.error().text();
    activated += *r ? 1 : 0;
  }
  EXPECT_EQ(activated, 1);
  EXPECT_EQ(Activations(org), "user:usr_b {\"from\": \"pending\"}");
  EXPECT_EQ(StatusOf(org), "active");
}

// An Owner bound after the sweep's first activation but before its
// abandon takes the owner-bind lock: the abandon refuses the now used
// org, and the sweep's second activation makes it active.
TEST_F(PendingTest, OwnerBoundWhileTheSweepAbandons) {
  const OrgID org = Pending("30 minutes", FreshV4());
  const PersonID owner = FirstOwner(org);
  // The abandon of an org with a range polls for the IPv4 lock first.
  auto v4 = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(v4);
  ASSERT_TRUE(
      (*v4)->ExecSimple(ctx, fmt::format("SELECT pg_advisory_lock({})", store::kIPv4RangeLockKey)));
  Answered<std::string> r;
  std::thread sweep([&] { r = SweepPending(core, ctx, org); });
  EXPECT_TRUE(Eventually([&] {
    return Value(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
               "pid <> pg_backend_pid() AND query LIKE '%pg_try_advisory_lock%'") != "0";
  }));
  EXPECT_EQ(StatusOf(org), "pending");
  auto bind = HoldOwnerBind(org);
  Sql(fmt::format(
      "INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, bound_by) "
      "VALUES ('{}', '{}', '\\x0b', '\\x02', 'first-owner')",
      org, owner));
  Commit(bind);
  ASSERT_TRUE((*v4)->ExecSimple(
      ctx, fmt::format("SELECT pg_advisory_unlock({})", store::kIPv4RangeLockKey)));
  sweep.join();
  ASSERT_TRUE(r.err) << r.err.error().text();
  EXPECT_EQ(r.answer, "activated");
  EXPECT_EQ(StatusOf(org), "active");
  EXPECT_EQ(Activations(org), "system:pending-sweep {\"from\": \"pending\"}");
  EXPECT_EQ(Count(fmt::format("FROM org_deletions WHERE org_id = '{}'", org)), 0);
}

}  // namespace
}  // namespace korvel::core
