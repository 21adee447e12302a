// The home approval query file against the migrated schema, run through
// the store's org-scoped runner as korvel_control.
#include "store/db/homeapproval.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/test_ids.h"
#include "store/db/access_testing.h"
#include "store/db/models_access.h"

namespace korvel::store::db {
namespace {

using std::chrono::hours;
using testing::At;
using testing::ErrText;
using testing::SqlState;

// Runs the home approval statements in an org's transaction and checks both the row count each
// returns and the row it leaves. Run carries calls that must succeed, Rows builds on it to hand
// back the count, and calls that must break a constraint go straight to InOrg so that their
// SQLSTATE can be read. Within a test the steps build on each other: a later expectation rests on
// the row that earlier calls left, so moving a step changes the expected values. The concurrency
// test instead holds two open transactions on connections of its own.
class HomeApprovalTest : public testing::QueryTest {
 protected:
  // Runs fn in the org's transaction and fails the test on its error.
  void Run(const std::string& org, const testing::QueryFunc& fn) {
    Status st = InOrg(org, fn);
    EXPECT_TRUE(st) << ErrText(st);
  }
  // Starts at -1, which no expectation here uses: when fn fails, KORVEL_TRY leaves the lambda
  // before n is set, so the caller's count check fails as well as the one in Run.
  int64_t Rows(const std::string& org, const std::function<Result<int64_t>(DBTX&)>& fn) {
    int64_t n = -1;
    Run(org, [&](DBTX& tx) -> Status {
      n = KORVEL_TRY(fn(tx));
      return Ok();
    });
    return n;
  }
};

TEST_F(HomeApprovalTest, KeptAnswersAreReplacedOnlyByAnswersNoOlder) {
  std::string org = NewOrg(), home = NewOrg(), ann = NewUser(home);
  const OrgID o = ParsedOrg(org), h = ParsedOrg(home);
  const KeyID kid = ParsedKey(NewKey());
  const PersonID a = ParsedPerson(ann);
  const Time t = At("2030-01-01T00:00:00Z");
  // Only status, iat and rev vary between calls. Org, home, key, person and kind stay the same, so
  // each upsert aims at the same row. The end is always iat plus one hour.
  auto answer = [&](std::string status, Time iat, int64_t rev) {
    return UpsertHomeApprovalParams{o,        h,   kid, a,   "admin",        status, Bytes{1},
                                    Bytes{2}, rev, 7,   iat, iat + hours(1), iat};
  };
  auto stored = [&] {
    HomeApproval out;
    Run(org, [&](DBTX& tx) -> Status {
      out = KORVEL_TRY(GetHomeApproval(ctx, tx, {o, h, kid, a, "admin"}));
      return Ok();
    });
    return out;
  };
  auto upsert = [&](const UpsertHomeApprovalParams& p) {
    return Rows(org, [&](DBTX& tx) { return UpsertHomeApproval(ctx, tx, p); });
  };
  // The first call finds no row and inserts; the next one carries the same iat, so it meets the
  // replace condition at its boundary.
  EXPECT_EQ(upsert(answer("pending", t, 1)), 1);
  EXPECT_EQ(upsert(answer("approved", t, 2)), 1);  // an equal iat replaces
  HomeApproval kept = stored();
  EXPECT_EQ(kept.status, "approved");
  EXPECT_EQ(kept.rev, 2);
  // This answer is an hour older but has the highest rev so far, 9 against 2, which shows that iat
  // and not rev decides. The different envelope would show up in the whole-row comparison if the
  // statement wrote only some of the columns.
  UpsertHomeApprovalParams older = answer("revoked", t - hours(1), 9);
  older.envelope = Bytes{9};
  EXPECT_EQ(upsert(older), 0);
  EXPECT_EQ(stored(), kept);  // the whole row stays, times included
  EXPECT_EQ(upsert(answer("revoked", t + hours(1), 3)), 1);
  EXPECT_EQ(stored().status, "revoked");
  // The end moves with the accepted answer: its iat is t + 1h and it lasts one hour, so t + 2h.
  EXPECT_EQ(stored().not_after, t + hours(2));

  // Goes through InOrg because Run would fail the test on the error that is wanted here. SQLSTATE
  // 23514 is PostgreSQL's check violation: an org may not be its own home.
  Status self = InOrg(org, [&](DBTX& tx) -> Status {
    UpsertHomeApprovalParams p = answer("approved", t, 1);
    p.home_org = o;
    KORVEL_TRY(UpsertHomeApproval(ctx, tx, p));
    return Ok();
  });
  EXPECT_EQ(SqlState(self), "23514") << ErrText(self);
  // The row of the real home is still there after the refused upsert, so the first delete removes
  // one row and the repeat finds none, which is a count of 0 and not an error.
  EXPECT_EQ(Rows(org,
                 [&](DBTX& tx) {
                   return DeleteHomeApproval(ctx, tx, {o, h, kid, a, "admin"});
                 }),
            1);
  EXPECT_EQ(Rows(org,
                 [&](DBTX& tx) {
                   return DeleteHomeApproval(ctx, tx, {o, h, kid, a, "admin"});
                 }),
            0);
}

TEST_F(HomeApprovalTest, NewestAnswersOfAHomeAreTheLatestEight) {
  std::string org = NewOrg(), home = NewOrg(), other = NewOrg(), ann = NewUser(home);
  const OrgID o = ParsedOrg(org);
  const PersonID a = ParsedPerson(ann);
  std::vector<std::string> kids;
  for (int i = 0; i < 10; ++i) kids.push_back(NewKey());
  const Time t = At("2030-01-01T00:00:00Z");
  Run(org, [&](DBTX& tx) -> Status {
    // Key i gets the issue time t + i hours, so a higher index means a newer answer. The kinds
    // alternate, which shows that the newest list takes both kinds together.
    for (int i = 0; i < 10; ++i)
      KORVEL_TRY(UpsertHomeApproval(
          ctx, tx,
          {o, ParsedOrg(home), ParsedKey(kids[i]), a, i % 2 ? "tech" : "admin", "approved",
           Bytes{1}, Bytes{2}, 0, 0, t + hours(i), t + hours(24), t}));
    // The other home's answer reuses kids[0] and is newer than all ten. If the list did not filter
    // by home, this row would come first and push the expected keys down by one.
    KORVEL_TRY(UpsertHomeApproval(ctx, tx,
                                  {o, ParsedOrg(other), ParsedKey(kids[0]), a, "admin", "approved",
                                   Bytes{1}, Bytes{2}, 0, 0, t + hours(99), t + hours(99), t}));
    return Ok();
  });
  std::vector<HomeApproval> newest, all;
  Run(org, [&](DBTX& tx) -> Status {
    newest = KORVEL_TRY(ListNewestHomeApprovals(ctx, tx, {o, ParsedOrg(home)}));
    all = KORVEL_TRY(ListHomeApprovals(ctx, tx, ParsedOrg(org)));
    return Ok();
  });
  ASSERT_EQ(newest.size(), 8u);
  // Newest first: position 0 holds kids[9] and position 7 holds kids[2]. The two oldest, kids[1]
  // and kids[0], fall outside the limit of eight.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(newest[i].kid, kids[9 - i]);
  // The org-wide list has no such limit and covers both homes: ten rows plus the other home's one.
  ASSERT_EQ(all.size(), 11u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return std::tie(a.home_org, a.kid, a.user_id, a.kind) <
           std::tie(b.home_org, b.kid, b.user_id, b.kind);
  }));
}

TEST_F(HomeApprovalTest, SeenFloorsAndFirstUseOnlyRise) {
  std::string org = NewOrg(), home = NewOrg(), ann = NewUser(home);
  // The result is stored whole instead of unwrapped with KORVEL_TRY, because the missing row is
  // the expected outcome and must not fail the transaction that Run checks.
  Result<GetHomeSeenRow> never = Fail("");
  Run(org, [&](DBTX& tx) -> Status {
    never = GetHomeSeen(ctx, tx, {ParsedOrg(org), ParsedOrg(home)});
    return Ok();
  });
  EXPECT_TRUE(!never && Is(never.error(), kErrNoRows)) << ErrText(never);
  const std::string updated =
      fmt::format("SELECT updated_at FROM home_seen WHERE org_id = '{}'", org);
  // The cases run in order against one row, each starting from what the last one left. The two
  // floors rise independently: from 3/5, raising with 4/1 gives 4/5, and then 1/7 gives 4/7. When
  // neither value is higher, as with 3/5 again or 2/4, no row is changed.
  struct Case {
    int64_t rev, epoch;
    int64_t rows;
    GetHomeSeenRow after;
  } cases[] = {
      {3, 5, 1, {3, 5}}, {3, 5, 0, {3, 5}}, {2, 4, 0, {3, 5}}, {4, 1, 1, {4, 5}}, {1, 7, 1, {4, 7}},
  };
  for (const Case& c : cases) {
    // Read before the raise so that the check below can compare. For the first case there is no
    // row yet, but that case changes a row and so skips the comparison.
    std::string before = Value(updated);
    int64_t n = Rows(org, [&](DBTX& tx) {
      return RaiseHomeSeen(ctx, tx, {ParsedOrg(org), ParsedOrg(home), c.rev, c.epoch});
    });
    GetHomeSeenRow seen;
    Run(org, [&](DBTX& tx) -> Status {
      seen = KORVEL_TRY(GetHomeSeen(ctx, tx, {ParsedOrg(org), ParsedOrg(home)}));
      return Ok();
    });
    EXPECT_EQ(n, c.rows) << c.rev << "/" << c.epoch;
    EXPECT_EQ(seen, c.after) << c.rev << "/" << c.epoch;
    // A raise that lifts nothing must not write the row at all; a write of unchanged values that
    // still moved updated_at would be caught here.
    if (c.rows == 0) {
      EXPECT_EQ(Value(updated), before) << c.rev << "/" << c.epoch;
    }
  }

  const Time t1 = At("2030-01-01T00:00:00Z"), t2 = At("2030-01-02T00:00:00Z");
  // The first-use statements take the ids typed, as the carried-statement
  // check holds them.
  const OrgID o = OrgID::Parse(org).value(), h = OrgID::Parse(home).value();
  const KeyID kid = KeyID::Parse(NewKey()).value();
  const PersonID who = PersonID::Parse(ann).value();
  // Both flags start at the opposite of what is expected, so a transaction that stops early cannot
  // satisfy the checks below.
  bool before = true, after = false;
  Run(org, [&](DBTX& tx) -> Status {
    before = KORVEL_TRY(HasHomeFirstUse(ctx, tx, {o, h, kid, who, "tech"}));
    KORVEL_TRY(NoteHomeFirstUse(ctx, tx, {o, h, kid, who, "tech", 5, t1}));
    // The second note has a lower revision but a later time. Each column keeps its own maximum, so
    // the row ends with 5 from the first note and t2 from this one.
    KORVEL_TRY(NoteHomeFirstUse(ctx, tx, {o, h, kid, who, "tech", 3, t2}));
    after = KORVEL_TRY(HasHomeFirstUse(ctx, tx, {o, h, kid, who, "tech"}));
    return Ok();
  });
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
  // Joining the comparison into the text makes PostgreSQL print the boolean as true, so a single
  // string checks both columns.
  EXPECT_EQ(Value(fmt::format("SELECT ack_rev || ' ' || (acked_at = '{}') FROM home_first_use "
                              "WHERE org_id = '{}'",
                              FormatRFC3339(t2), org)),
            "5 true");
  // The same org on both sides breaks a check constraint here too, as it does for a kept answer.
  Status self = InOrg(org, [&](DBTX& tx) {
    return NoteHomeFirstUse(ctx, tx, {o, o, kid, who, "tech", 1, t1});
  });
  EXPECT_EQ(SqlState(self), "23514") << ErrText(self);
}

TEST_F(HomeApprovalTest, IssuedRecordsAndTheRevocationCounter) {
  std::string home = NewOrg(), quiet = NewOrg(), ann = NewUser(home), bob = NewUser(home);
  std::string k1 = NewKey(), k2 = NewKey();
  const Time t1 = At("2030-01-01T00:00:00Z"), t2 = At("2030-01-02T00:00:00Z");
  // An org that answered nobody has no counter to raise.
  EXPECT_EQ(Rows(home, [&](DBTX& tx) { return RaiseHomeRev(ctx, tx, ParsedOrg(home)); }), 0);
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM home_rev WHERE org_id = '{}'", home)), "0");
  // This org has a counter but no issued record. The raise still changes nothing and the value
  // stays at 4, so the issued records are what permit a raise, not an existing counter row.
  Sql(fmt::format("INSERT INTO home_rev (org_id, rev) VALUES ('{}', 4)", quiet));
  EXPECT_EQ(Rows(quiet, [&](DBTX& tx) { return RaiseHomeRev(ctx, tx, ParsedOrg(quiet)); }), 0);
  EXPECT_EQ(Value(fmt::format("SELECT rev FROM home_rev WHERE org_id = '{}'", quiet)), "4");

  std::vector<HomeApprovalsIssued> all, by_kid, none;
  HomeApprovalsIssued one;
  Run(home, [&](DBTX& tx) -> Status {
    // Five notes follow, and the second repeats the key of the first with an earlier time. That
    // leaves four rows, three of them for k1, and the later time is noted first so that an
    // overwrite by the last call would show.
    KORVEL_TRY(
        NoteHomeApprovalIssued(ctx, tx, {ParsedOrg(home), k1, ann, "org_client", "admin", t2}));
    KORVEL_TRY(
        NoteHomeApprovalIssued(ctx, tx, {ParsedOrg(home), k1, ann, "org_client", "admin", t1}));
    KORVEL_TRY(
        NoteHomeApprovalIssued(ctx, tx, {ParsedOrg(home), k1, bob, "org_client", "tech", t1}));
    KORVEL_TRY(
        NoteHomeApprovalIssued(ctx, tx, {ParsedOrg(home), k1, ann, "org_another", "tech", t1}));
    KORVEL_TRY(
        NoteHomeApprovalIssued(ctx, tx, {ParsedOrg(home), k2, ann, "org_client", "admin", t1}));
    one = KORVEL_TRY(
        GetHomeApprovalIssued(ctx, tx, {ParsedOrg(home), k1, ann, "org_client", "admin"}));
    all = KORVEL_TRY(ListHomeApprovalsIssued(ctx, tx, ParsedOrg(home)));
    by_kid = KORVEL_TRY(ListHomeApprovalsIssuedByKid(ctx, tx, {ParsedOrg(home), k1}));
    // A key without records gives an empty list. An error instead would leave the lambda through
    // KORVEL_TRY and fail Run.
    none = KORVEL_TRY(ListHomeApprovalsIssuedByKid(ctx, tx, {ParsedOrg(home), NewKey()}));
    return Ok();
  });
  EXPECT_EQ(one.last_asked, t2);  // the later time stays
  EXPECT_EQ(all.size(), 4u);      // the repeated note added no row
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return std::tie(a.kid, a.aud, a.user_id, a.kind) < std::tie(b.kid, b.aud, b.user_id, b.kind);
  }));
  ASSERT_EQ(by_kid.size(), 3u);
  // Within one key the audience decides the order, and org_another sorts before org_client
  // although it was noted after both of the k1 rows for org_client.
  EXPECT_EQ(by_kid[0].aud, "org_another");
  EXPECT_TRUE(none.empty());

  // The first raise creates the counter at 1 and the later ones add one each, in a transaction of
  // their own. The org has four issued records by now, yet every raise reports one row and adds
  // one: the records permit it but do not multiply it.
  for (int want = 1; want <= 3; ++want) {
    EXPECT_EQ(Rows(home, [&](DBTX& tx) { return RaiseHomeRev(ctx, tx, ParsedOrg(home)); }), 1);
    EXPECT_EQ(Value(fmt::format("SELECT rev FROM home_rev WHERE org_id = '{}'", home)),
              std::to_string(want));
  }
  // The audience is the answering org itself, which the table's check constraint refuses.
  Status self = InOrg(home, [&](DBTX& tx) {
    return NoteHomeApprovalIssued(ctx, tx, {ParsedOrg(home), k1, ann, home, "admin", t1});
  });
  EXPECT_EQ(SqlState(self), "23514") << ErrText(self);
}

// Two first raises at once: one inserts the counter at 1, the other waits
// for it and raises it to 2; each reports one row.
TEST_F(HomeApprovalTest, ConcurrentRaisesEachAddOne) {
  std::string home = NewOrg(), ann = NewUser(home), kid = NewKey();
  // Without an issued record both raises would report 0 and there would be no counter to contend
  // for.
  Sql(
      fmt::format("INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) VALUES "
                  "('{}', '{}', '{}', 'org_client', 'admin')",
                  home, kid, ann));
  std::unique_ptr<Conn> c1 = ControlConn(home), c2 = ControlConn(home);
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(c1->ExecSimple(ctx, "BEGIN"));
  ASSERT_TRUE(c2->ExecSimple(ctx, "BEGIN"));
  // The first raise runs inside c1's open transaction, so its new counter row stays uncommitted
  // until the COMMIT below. The placeholder error in second would be reported if the thread never
  // set it.
  Result<int64_t> first = RaiseHomeRev(ctx, *c1, ParsedOrg(home)), second = Fail("not run");
  ASSERT_TRUE(first) << ErrText(first);
  // The second raise needs a thread because it blocks on c1's uncommitted row. Called on this
  // thread, it would wait for a commit that only this thread can send.
  std::thread waiter([&] { second = RaiseHomeRev(ctx, *c2, ParsedOrg(home)); });
  // Gives the waiter time to reach the lock. If it is slower than this, it runs after the commit
  // and the counts come out the same, but the two raises have not overlapped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The status is kept and asserted only after the join: an assertion that returned earlier would
  // destroy a joinable std::thread, which ends the whole process.
  Status commit = c1->ExecSimple(ctx, "COMMIT");
  waiter.join();  // before any assertion may leave the test
  ASSERT_TRUE(commit) << ErrText(commit);
  ASSERT_TRUE(c2->ExecSimple(ctx, "COMMIT"));
  EXPECT_EQ(first.value_or(-1), 1);
  EXPECT_EQ(second.value_or(-1), 1) << ErrText(second);
  // A value of 1 here would mean that one of the two raises was lost.
  EXPECT_EQ(Value(fmt::format("SELECT rev FROM home_rev WHERE org_id = '{}'", home)), "2");
}

// One outside person's admin device walks through the local approval
// states; each step gives the rows changed and the row afterwards.
TEST_F(HomeApprovalTest, LocalAdminApprovalStates) {
  std::string org = NewOrg(), home = NewOrg(), ann = NewUser(home), kid = NewKey();
  const Time t = At("2030-01-01T00:00:00Z");
  const std::string unreachable = "home-unreachable", unregistered = "home-unregistered";
  using Act = std::function<Result<int64_t>(DBTX&)>;
  // Files the row as pending with an end 24 hours after t, which is the end that the re-file steps
  // are measured against.
  Act file = [&](DBTX& tx) {
    return FileOutsideLocalAdmin(ctx, tx,
                                 {ParsedOrg(org), ParsedKey(kid), ParsedPerson(ann), unreachable,
                                  ParsedOrg(home), t + hours(24)});
  };
  auto refile = [&](Time at) -> Act {
    // The time is captured by value because the returned lambda outlives this call's parameter;
    // the references reach only locals of the test, which live until the steps have run. The other
    // factories below do the same.
    return [&, at](DBTX& tx) {
      return ReFileOutsideLocalAdmin(
          ctx, tx,
          {ParsedOrg(org), ParsedKey(kid), ParsedPerson(ann), unregistered, t + hours(48), at});
    };
  };
  // No value for until means an approval without an end: local_until becomes NULL, shown as "-" in
  // the expected rows.
  auto approve = [&](std::optional<Time> until) -> Act {
    return [&, until](DBTX& tx) {
      return ApproveOutsideLocalAdmin(ctx, tx, {ParsedOrg(org), kid, ann, "user:o", until});
    };
  };
  // The revoking user is written to approved_by, so that column names whoever decided last on the
  // client side and not only an approver.
  auto client_revoke = [&](std::string by) -> Act {
    return [&, by](DBTX& tx) {
      return ClientRevokeOutsideLocalAdmin(ctx, tx, {ParsedOrg(org), kid, ann, by});
    };
  };
  // Sets the mark to home-revoked and leaves the approver as it was. A row that the client has
  // already revoked is not changed, so its mark stays.
  Act home_revoke = [&](DBTX& tx) {
    return HomeRevokeOutsideLocalAdmin(ctx, tx,
                                       {ParsedOrg(org), ParsedKey(kid), ParsedPerson(ann)});
  };
  // Deletes the row, but only when its mark is home-revoked. A block that the client set on its
  // own therefore survives.
  Act retire = [&](DBTX& tx) {
    return RetireOutsideLocalAdmin(ctx, tx, {ParsedOrg(org), ParsedKey(kid), ParsedPerson(ann)});
  };
  // Each step starts from the row that the step before left, so the order is part of the test. The
  // end is inclusive for a re-file: the row filed until t + 24h refuses one at t + 1h, accepts one
  // exactly at t + 24h and then runs to t + 48h, shown as 2030-01-03 00. A client's own revocation
  // can be approved again, here until t + 72h, or 2030-01-04 00. After the home's revocation,
  // approving and re-filing both change nothing until retire removes the row.
  struct Step {
    const char* name;
    Act act;
    int64_t rows;
    const char* row;  // status, mark, approver, local_until hour; "<null>" once gone
  } steps[] = {
      {"file", file, 1, "pending home-unreachable - 2030-01-02 00"},
      {"file again", file, 0, "pending home-unreachable - 2030-01-02 00"},
      {"re-file before the end", refile(t + hours(1)), 0,
       "pending home-unreachable - 2030-01-02 00"},
      {"re-file at the end", refile(t + hours(24)), 1, "pending home-unregistered - 2030-01-03 00"},
      {"approve for good", approve(std::nullopt), 1, "approved home-unregistered user:o -"},
      {"re-file a standing approval", refile(t + hours(1000)), 0,
       "approved home-unregistered user:o -"},
      {"client revokes", client_revoke("user:c"), 1, "revoked home-unregistered user:c -"},
      {"home revokes a revoked row", home_revoke, 0, "revoked home-unregistered user:c -"},
      {"retire a client's block", retire, 0, "revoked home-unregistered user:c -"},
      {"approve a revoked row again", approve(t + hours(72)), 1,
       "approved home-unregistered user:o 2030-01-04 00"},
      {"home revokes", home_revoke, 1, "revoked home-revoked user:o 2030-01-04 00"},
      {"approve after the home's no", approve(std::nullopt), 0,
       "revoked home-revoked user:o 2030-01-04 00"},
      {"re-file after the home's no", refile(t + hours(1000)), 0,
       "revoked home-revoked user:o 2030-01-04 00"},
      {"home revokes again", home_revoke, 0, "revoked home-revoked user:o 2030-01-04 00"},
      {"client revokes any mark", client_revoke("user:c2"), 1,
       "revoked home-revoked user:c2 2030-01-04 00"},
      {"retire after the home approves", retire, 1, "<null>"},
  };
  const std::string row = fmt::format(
      "SELECT concat_ws(' ', status, coalesce(outside_local, '-'), coalesce(approved_by, '-'), "
      "coalesce(to_char(local_until AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24'), '-')) "
      "FROM admin_devices WHERE org_id = '{}' AND kid = '{}'",
      org, kid);
  // The step commits in its own transaction before the row is read, so both checks see the stored
  // outcome.
  for (const Step& s : steps) {
    EXPECT_EQ(Rows(org, s.act), s.rows) << s.name;
    EXPECT_EQ(Value(row), s.row) << s.name;
  }

  // Another person's row for the key blocks an admin filing.
  std::string taken = NewKey();
  Sql(
      fmt::format("INSERT INTO admin_devices (org_id, kid, user_id, status) VALUES "
                  "('{}', '{}', '{}', 'approved')",
                  org, taken, NewUser()));
  // The conflict shows as zero rows and not as an error, even though the row in the way belongs to
  // another person.
  EXPECT_EQ(Rows(org,
                 [&](DBTX& tx) {
                   return FileOutsideLocalAdmin(
                       ctx, tx,
                       {ParsedOrg(org), ParsedKey(taken), ParsedPerson(ann), unreachable,
                        ParsedOrg(home), t});
                 }),
            0);
}

TEST_F(HomeApprovalTest, LocalTechApprovalsAndOrdinaryRows) {
  std::string org = NewOrg(), home = NewOrg(), ann = NewUser(home), bob = NewUser(home);
  std::string kid = NewKey(), plain = NewKey();
  const Time t = At("2030-01-01T00:00:00Z");
  const std::string mark = "home-unreachable";
  // The person is part of the lookup because two people hold a row for the same key in this table.
  auto state = [&](const std::string& user) {
    return Value(fmt::format(
        "SELECT status || ' ' || coalesce(outside_local, '-') FROM tech_devices WHERE org_id = "
        "'{}' AND kid = '{}' AND user_id = '{}'",
        org, kid, user));
  };
  // Filing is per person: another person's row for the key does not block it.
  EXPECT_EQ(Rows(org,
                 [&](DBTX& tx) {
                   return FileOutsideLocalTech(ctx, tx,
                                               {ParsedOrg(org), ParsedKey(kid), ParsedPerson(ann),
                                                mark, ParsedOrg(home), t});
                 }),
            1);
  EXPECT_EQ(Rows(org,
                 [&](DBTX& tx) {
                   return FileOutsideLocalTech(ctx, tx,
                                               {ParsedOrg(org), ParsedKey(kid), ParsedPerson(bob),
                                                mark, ParsedOrg(home), t});
                 }),
            1);
  EXPECT_EQ(Rows(org,
                 [&](DBTX& tx) {
                   return FileOutsideLocalTech(ctx, tx,
                                               {ParsedOrg(org), ParsedKey(kid), ParsedPerson(ann),
                                                mark, ParsedOrg(home), t});
                 }),
            0);
  // The row was filed with t as its end and the re-file also happens at t, so this again tests the
  // inclusive boundary, now for tech rows.
  EXPECT_EQ(Rows(org,
                 [&](DBTX& tx) {
                   return ReFileOutsideLocalTech(
                       ctx, tx,
                       {ParsedOrg(org), ParsedKey(kid), ParsedPerson(ann), mark, t + hours(24), t});
                 }),
            1);
  EXPECT_EQ(Rows(org,
                 [&](DBTX& tx) {
                   return ApproveOutsideLocalTech(
                       ctx, tx, {ParsedOrg(org), kid, ann, "user:o", t + hours(72)});
                 }),
            1);
  EXPECT_EQ(state(ann), "approved home-unreachable");
  // A locally revoked tech row is never approved again here.
  Sql(fmt::format("UPDATE tech_devices SET status = 'revoked' WHERE kid = '{}' AND user_id = '{}'",
                  kid, bob));
  // Differs from the admin statement, which does approve a row again after the client revoked it.
  EXPECT_EQ(Rows(org,
                 [&](DBTX& tx) {
                   return ApproveOutsideLocalTech(ctx, tx, {ParsedOrg(org), kid, bob, "user:o", t});
                 }),
            0);
  EXPECT_EQ(Rows(org,
                 [&](DBTX& tx) {
                   return HomeRevokeOutsideLocalTech(
                       ctx, tx, {ParsedOrg(org), ParsedKey(kid), ParsedPerson(ann)});
                 }),
            1);
  EXPECT_EQ(state(ann), "revoked home-revoked");
  // Bob's row is revoked too, but only locally: its mark is still home-unreachable, so retire
  // leaves it. Ann's row carries home-revoked and is deleted by the next call.
  EXPECT_EQ(Rows(org,
                 [&](DBTX& tx) {
                   return RetireOutsideLocalTech(
                       ctx, tx, {ParsedOrg(org), ParsedKey(kid), ParsedPerson(bob)});
                 }),
            0);
  EXPECT_EQ(Rows(org,
                 [&](DBTX& tx) {
                   return RetireOutsideLocalTech(
                       ctx, tx, {ParsedOrg(org), ParsedKey(kid), ParsedPerson(ann)});
                 }),
            1);
  EXPECT_EQ(state(ann), "<null>");

  // Rows without a mark are never touched here.
  Sql(fmt::format(
      "INSERT INTO admin_devices (org_id, kid, user_id, status) VALUES ('{0}', '{1}', '{2}', "
      "'pending');"
      "INSERT INTO tech_devices (org_id, kid, user_id, status) VALUES ('{0}', '{1}', '{2}', "
      "'pending')",
      org, plain, ann));
  using Act = std::function<Result<int64_t>(DBTX&)>;
  // The plain rows are pending and match by org, key and person, so what keeps these statements
  // off them is the absent mark. The re-file even passes a time far beyond any end used here.
  Act ordinary[] = {
      [&](DBTX& tx) {
        return ReFileOutsideLocalAdmin(
            ctx, tx,
            {ParsedOrg(org), ParsedKey(plain), ParsedPerson(ann), mark, t, t + hours(999)});
      },
      [&](DBTX& tx) {
        return ApproveOutsideLocalAdmin(ctx, tx, {ParsedOrg(org), plain, ann, "user:o", t});
      },
      [&](DBTX& tx) {
        return ApproveOutsideLocalTech(ctx, tx, {ParsedOrg(org), plain, ann, "user:o", t});
      },
      [&](DBTX& tx) {
        return ClientRevokeOutsideLocalAdmin(ctx, tx, {ParsedOrg(org), plain, ann, "user:c"});
      },
      [&](DBTX& tx) {
        return HomeRevokeOutsideLocalAdmin(ctx, tx,
                                           {ParsedOrg(org), ParsedKey(plain), ParsedPerson(ann)});
      },
      [&](DBTX& tx) {
        return HomeRevokeOutsideLocalTech(ctx, tx,
                                          {ParsedOrg(org), ParsedKey(plain), ParsedPerson(ann)});
      },
      [&](DBTX& tx) {
        return RetireOutsideLocalAdmin(ctx, tx,
                                       {ParsedOrg(org), ParsedKey(plain), ParsedPerson(ann)});
      },
      [&](DBTX& tx) {
        return RetireOutsideLocalTech(ctx, tx,
                                      {ParsedOrg(org), ParsedKey(plain), ParsedPerson(ann)});
      },
  };
  // The index in the message is the position in the array, counted from 0: "statement 2" is the
  // tech approval.
  for (size_t i = 0; i < std::size(ordinary); ++i)
    EXPECT_EQ(Rows(org, ordinary[i]), 0) << "statement " << i;
  // UNION ALL matters here: a plain UNION would merge the two equal statuses into one "pending".
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(status, ',') FROM (SELECT status FROM "
                              "admin_devices WHERE kid = '{0}' UNION ALL SELECT status FROM "
                              "tech_devices WHERE kid = '{0}') s",
                              plain)),
            "pending,pending");

  // The mark must be a known one, mark and home must be given together, and the home must differ
  // from the org. Each entry breaks one of these rules and keeps the others.
  struct Bad {
    const char* name;
    std::optional<std::string> mark, home_org;
  } bad[] = {
      {"unknown mark", "home-gone", home},
      {"mark without a home", mark, std::nullopt},
      {"home without a mark", std::nullopt, home},
      {"home is the org itself", mark, org},
  };
  for (const Bad& b : bad) {
    Status st = InOrg(org, [&](DBTX& tx) -> Status {
      // Left unset, the outer optional is sent as NULL, which is how a row without a home is meant
      // here. An engaged but empty EmptyIfNone would send '' instead.
      std::optional<EmptyIfNone<OrgID>> home_org;
      if (b.home_org) home_org = ParsedOrg(*b.home_org);
      // A fresh key for each entry keeps an existing row from turning the insert into a zero-row
      // conflict before the constraint can be tested.
      KORVEL_TRY(FileOutsideLocalTech(
          ctx, tx, {ParsedOrg(org), ParsedKey(NewKey()), ParsedPerson(ann), b.mark, home_org, t}));
      return Ok();
    });
    EXPECT_EQ(SqlState(st), "23514") << b.name << ": " << ErrText(st);
  }
}

}  // namespace
}  // namespace korvel::store::db
