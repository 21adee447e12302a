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

#include "store/db/access_testing.h"

namespace korvel::store::db {
namespace {

using std::chrono::hours;
using testing::At;
using testing::ErrText;
using testing::SqlState;

class HomeApprovalTest : public testing::QueryTest {
 protected:
  // Runs fn in the org's transaction and fails the test on its error.
  void Run(const std::string& org, const testing::QueryFunc& fn) {
    Status st = InOrg(org, fn);
    EXPECT_TRUE(st) << ErrText(st);
  }
  int64_t Rows(const std::string& org, const std::function<Result<int64_t>(Queries&)>& fn) {
    int64_t n = -1;
    Run(org, [&](Queries& q) -> Status {
      n = KORVEL_TRY(fn(q));
      return Ok();
    });
    return n;
  }
};

TEST_F(HomeApprovalTest, KeptAnswersAreReplacedOnlyByAnswersNoOlder) {
  std::string org = NewOrg(), home = NewOrg(), ann = NewUser(home);
  const Time t = At("2030-01-01T00:00:00Z");
  auto answer = [&](std::string status, Time iat, int64_t rev) {
    return UpsertHomeApprovalParams{org,      home, "kid1", ann, "admin",        status, Bytes{1},
                                    Bytes{2}, rev,  7,      iat, iat + hours(1), iat};
  };
  auto stored = [&] {
    HomeApproval out;
    Run(org, [&](Queries& q) -> Status {
      out = KORVEL_TRY(q.GetHomeApproval(ctx, {org, home, "kid1", ann, "admin"}));
      return Ok();
    });
    return out;
  };
  auto upsert = [&](const UpsertHomeApprovalParams& p) {
    return Rows(org, [&](Queries& q) { return q.UpsertHomeApproval(ctx, p); });
  };
  EXPECT_EQ(upsert(answer("pending", t, 1)), 1);
  EXPECT_EQ(upsert(answer("approved", t, 2)), 1);  // an equal iat replaces
  HomeApproval kept = stored();
  EXPECT_EQ(kept.status, "approved");
  EXPECT_EQ(kept.rev, 2);
  UpsertHomeApprovalParams older = answer("revoked", t - hours(1), 9);
  older.envelope = Bytes{9};
  EXPECT_EQ(upsert(older), 0);
  EXPECT_EQ(stored(), kept);  // the whole row stays, times included
  EXPECT_EQ(upsert(answer("revoked", t + hours(1), 3)), 1);
  EXPECT_EQ(stored().status, "revoked");
  EXPECT_EQ(stored().not_after, t + hours(2));

  Status self = InOrg(org, [&](Queries& q) -> Status {
    UpsertHomeApprovalParams p = answer("approved", t, 1);
    p.home_org = org;
    KORVEL_TRY(q.UpsertHomeApproval(ctx, p));
    return Ok();
  });
  EXPECT_EQ(SqlState(self), "23514") << ErrText(self);
  EXPECT_EQ(Rows(org,
                 [&](Queries& q) {
                   return q.DeleteHomeApproval(ctx, {org, home, "kid1", ann, "admin"});
                 }),
            1);
  EXPECT_EQ(Rows(org,
                 [&](Queries& q) {
                   return q.DeleteHomeApproval(ctx, {org, home, "kid1", ann, "admin"});
                 }),
            0);
}

TEST_F(HomeApprovalTest, NewestAnswersOfAHomeAreTheLatestEight) {
  std::string org = NewOrg(), home = NewOrg(), other = NewOrg(), ann = NewUser(home);
  const Time t = At("2030-01-01T00:00:00Z");
  Run(org, [&](Queries& q) -> Status {
    for (int i = 0; i < 10; ++i)
      KORVEL_TRY(q.UpsertHomeApproval(
          ctx, {org, home, fmt::format("kid{}", i), ann, i % 2 ? "tech" : "admin", "approved",
                Bytes{1}, Bytes{2}, 0, 0, t + hours(i), t + hours(24), t}));
    KORVEL_TRY(q.UpsertHomeApproval(ctx, {org, other, "kid0", ann, "admin", "approved", Bytes{1},
                                          Bytes{2}, 0, 0, t + hours(99), t + hours(99), t}));
    return Ok();
  });
  std::vector<HomeApproval> newest, all;
  Run(org, [&](Queries& q) -> Status {
    newest = KORVEL_TRY(q.ListNewestHomeApprovals(ctx, {org, home}));
    all = KORVEL_TRY(q.ListHomeApprovals(ctx, org));
    return Ok();
  });
  ASSERT_EQ(newest.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(newest[i].kid, fmt::format("kid{}", 9 - i));
  ASSERT_EQ(all.size(), 11u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return std::tie(a.home_org, a.kid, a.user_id, a.kind) <
           std::tie(b.home_org, b.kid, b.user_id, b.kind);
  }));
}

TEST_F(HomeApprovalTest, SeenFloorsAndFirstUseOnlyRise) {
  std::string org = NewOrg(), home = NewOrg(), ann = NewUser(home);
  Result<GetHomeSeenRow> never = Fail("");
  Run(org, [&](Queries& q) -> Status {
    never = q.GetHomeSeen(ctx, {org, home});
    return Ok();
  });
  EXPECT_TRUE(!never && Is(never.error(), kErrNoRows)) << ErrText(never);
  const std::string updated =
      fmt::format("SELECT updated_at FROM home_seen WHERE org_id = '{}'", org);
  struct Case {
    int64_t rev, epoch;
    int64_t rows;
    GetHomeSeenRow after;
  } cases[] = {
      {3, 5, 1, {3, 5}}, {3, 5, 0, {3, 5}}, {2, 4, 0, {3, 5}}, {4, 1, 1, {4, 5}}, {1, 7, 1, {4, 7}},
  };
  for (const Case& c : cases) {
    std::string before = Value(updated);
    int64_t n = Rows(org, [&](Queries& q) {
      return q.RaiseHomeSeen(ctx, {org, home, c.rev, c.epoch});
    });
    GetHomeSeenRow seen;
    Run(org, [&](Queries& q) -> Status {
      seen = KORVEL_TRY(q.GetHomeSeen(ctx, {org, home}));
      return Ok();
    });
    EXPECT_EQ(n, c.rows) << c.rev << "/" << c.epoch;
    EXPECT_EQ(seen, c.after) << c.rev << "/" << c.epoch;
    if (c.rows == 0) EXPECT_EQ(Value(updated), before) << c.rev << "/" << c.epoch;
  }

  const Time t1 = At("2030-01-01T00:00:00Z"), t2 = At("2030-01-02T00:00:00Z");
  bool before = true, after = false;
  Run(org, [&](Queries& q) -> Status {
    before = KORVEL_TRY(q.HasHomeFirstUse(ctx, {org, home, "kid1", ann, "tech"}));
    KORVEL_TRY(q.NoteHomeFirstUse(ctx, {org, home, "kid1", ann, "tech", 5, t1}));
    KORVEL_TRY(q.NoteHomeFirstUse(ctx, {org, home, "kid1", ann, "tech", 3, t2}));
    after = KORVEL_TRY(q.HasHomeFirstUse(ctx, {org, home, "kid1", ann, "tech"}));
    return Ok();
  });
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
  EXPECT_EQ(Value(fmt::format("SELECT ack_rev || ' ' || (acked_at = '{}') FROM home_first_use "
                              "WHERE org_id = '{}'",
                              FormatRFC3339(t2), org)),
            "5 true");
  Status self = InOrg(org, [&](Queries& q) {
    return q.NoteHomeFirstUse(ctx, {org, org, "kid1", ann, "tech", 1, t1});
  });
  EXPECT_EQ(SqlState(self), "23514") << ErrText(self);
}

TEST_F(HomeApprovalTest, IssuedRecordsAndTheRevocationCounter) {
  std::string home = NewOrg(), quiet = NewOrg(), ann = NewUser(home), bob = NewUser(home);
  std::string k1 = NewKid(), k2 = NewKid();
  const Time t1 = At("2030-01-01T00:00:00Z"), t2 = At("2030-01-02T00:00:00Z");
  // An org that answered nobody has no counter to raise.
  EXPECT_EQ(Rows(home, [&](Queries& q) { return q.RaiseHomeRev(ctx, home); }), 0);
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM home_rev WHERE org_id = '{}'", home)), "0");
  Sql(fmt::format("INSERT INTO home_rev (org_id, rev) VALUES ('{}', 4)", quiet));
  EXPECT_EQ(Rows(quiet, [&](Queries& q) { return q.RaiseHomeRev(ctx, quiet); }), 0);
  EXPECT_EQ(Value(fmt::format("SELECT rev FROM home_rev WHERE org_id = '{}'", quiet)), "4");

  std::vector<HomeApprovalsIssued> all, by_kid, none;
  HomeApprovalsIssued one;
  Run(home, [&](Queries& q) -> Status {
    KORVEL_TRY(q.NoteHomeApprovalIssued(ctx, {home, k1, ann, "org_client", "admin", t2}));
    KORVEL_TRY(q.NoteHomeApprovalIssued(ctx, {home, k1, ann, "org_client", "admin", t1}));
    KORVEL_TRY(q.NoteHomeApprovalIssued(ctx, {home, k1, bob, "org_client", "tech", t1}));
    KORVEL_TRY(q.NoteHomeApprovalIssued(ctx, {home, k1, ann, "org_another", "tech", t1}));
    KORVEL_TRY(q.NoteHomeApprovalIssued(ctx, {home, k2, ann, "org_client", "admin", t1}));
    one = KORVEL_TRY(q.GetHomeApprovalIssued(ctx, {home, k1, ann, "org_client", "admin"}));
    all = KORVEL_TRY(q.ListHomeApprovalsIssued(ctx, home));
    by_kid = KORVEL_TRY(q.ListHomeApprovalsIssuedByKid(ctx, {home, k1}));
    none = KORVEL_TRY(q.ListHomeApprovalsIssuedByKid(ctx, {home, NewKid()}));
    return Ok();
  });
  EXPECT_EQ(one.last_asked, t2);  // the later time stays
  EXPECT_EQ(all.size(), 4u);      // the repeated note added no row
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return std::tie(a.kid, a.aud, a.user_id, a.kind) < std::tie(b.kid, b.aud, b.user_id, b.kind);
  }));
  ASSERT_EQ(by_kid.size(), 3u);
  EXPECT_EQ(by_kid[0].aud, "org_another");
  EXPECT_TRUE(none.empty());

  for (int want = 1; want <= 3; ++want) {
    EXPECT_EQ(Rows(home, [&](Queries& q) { return q.RaiseHomeRev(ctx, home); }), 1);
    EXPECT_EQ(Value(fmt::format("SELECT rev FROM home_rev WHERE org_id = '{}'", home)),
              std::to_string(want));
  }
  Status self = InOrg(home, [&](Queries& q) {
    return q.NoteHomeApprovalIssued(ctx, {home, k1, ann, home, "admin", t1});
  });
  EXPECT_EQ(SqlState(self), "23514") << ErrText(self);
}

// Two first raises at once: one inserts the counter at 1, the other waits
// for it and raises it to 2; each reports one row.
TEST_F(HomeApprovalTest, ConcurrentRaisesEachAddOne) {
  std::string home = NewOrg(), ann = NewUser(home), kid = NewKid();
  Sql(
      fmt::format("INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) VALUES "
                  "('{}', '{}', '{}', 'org_client', 'admin')",
                  home, kid, ann));
  std::unique_ptr<Conn> c1 = ControlConn(home), c2 = ControlConn(home);
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(c1->ExecSimple(ctx, "BEGIN"));
  ASSERT_TRUE(c2->ExecSimple(ctx, "BEGIN"));
  Queries q1(*c1), q2(*c2);
  Result<int64_t> first = q1.RaiseHomeRev(ctx, home), second = Fail("not run");
  ASSERT_TRUE(first) << ErrText(first);
  std::thread waiter([&] { second = q2.RaiseHomeRev(ctx, home); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Status commit = c1->ExecSimple(ctx, "COMMIT");
  waiter.join();  // before any assertion may leave the test
  ASSERT_TRUE(commit) << ErrText(commit);
  ASSERT_TRUE(c2->ExecSimple(ctx, "COMMIT"));
  EXPECT_EQ(first.value_or(-1), 1);
  EXPECT_EQ(second.value_or(-1), 1) << ErrText(second);
  EXPECT_EQ(Value(fmt::format("SELECT rev FROM home_rev WHERE org_id = '{}'", home)), "2");
}

// One outside person's admin device walks through the local approval
// states; each step gives the rows changed and the row afterwards.
TEST_F(HomeApprovalTest, LocalAdminApprovalStates) {
  std::string org = NewOrg(), home = NewOrg(), ann = NewUser(home), kid = NewKid();
  const Time t = At("2030-01-01T00:00:00Z");
  const std::string unreachable = "home-unreachable", unregistered = "home-unregistered";
  using Act = std::function<Result<int64_t>(Queries&)>;
  Act file = [&](Queries& q) {
    return q.FileOutsideLocalAdmin(ctx, {org, kid, ann, unreachable, home, t + hours(24)});
  };
  auto refile = [&](Time at) -> Act {
    return [&, at](Queries& q) {
      return q.ReFileOutsideLocalAdmin(ctx, {org, kid, ann, unregistered, t + hours(48), at});
    };
  };
  auto approve = [&](std::optional<Time> until) -> Act {
    return [&, until](Queries& q) {
      return q.ApproveOutsideLocalAdmin(ctx, {org, kid, ann, "user:o", until});
    };
  };
  auto client_revoke = [&](std::string by) -> Act {
    return [&, by](Queries& q) {
      return q.ClientRevokeOutsideLocalAdmin(ctx, {org, kid, ann, by});
    };
  };
  Act home_revoke = [&](Queries& q) { return q.HomeRevokeOutsideLocalAdmin(ctx, {org, kid, ann}); };
  Act retire = [&](Queries& q) { return q.RetireOutsideLocalAdmin(ctx, {org, kid, ann}); };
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
  for (const Step& s : steps) {
    EXPECT_EQ(Rows(org, s.act), s.rows) << s.name;
    EXPECT_EQ(Value(row), s.row) << s.name;
  }

  // Another person's row for the key blocks an admin filing.
  std::string taken = NewKid();
  Sql(
      fmt::format("INSERT INTO admin_devices (org_id, kid, user_id, status) VALUES "
                  "('{}', '{}', '{}', 'approved')",
                  org, taken, NewUser()));
  EXPECT_EQ(Rows(org,
                 [&](Queries& q) {
                   return q.FileOutsideLocalAdmin(ctx, {org, taken, ann, unreachable, home, t});
                 }),
            0);
}

TEST_F(HomeApprovalTest, LocalTechApprovalsAndOrdinaryRows) {
  std::string org = NewOrg(), home = NewOrg(), ann = NewUser(home), bob = NewUser(home);
  std::string kid = NewKid(), plain = NewKid();
  const Time t = At("2030-01-01T00:00:00Z");
  const std::string mark = "home-unreachable";
  auto state = [&](const std::string& user) {
    return Value(fmt::format(
        "SELECT status || ' ' || coalesce(outside_local, '-') FROM tech_devices WHERE org_id = "
        "'{}' AND kid = '{}' AND user_id = '{}'",
        org, kid, user));
  };
  // Filing is per person: another person's row for the key does not block it.
  EXPECT_EQ(Rows(org,
                 [&](Queries& q) {
                   return q.FileOutsideLocalTech(ctx, {org, kid, ann, mark, home, t});
                 }),
            1);
  EXPECT_EQ(Rows(org,
                 [&](Queries& q) {
                   return q.FileOutsideLocalTech(ctx, {org, kid, bob, mark, home, t});
                 }),
            1);
  EXPECT_EQ(Rows(org,
                 [&](Queries& q) {
                   return q.FileOutsideLocalTech(ctx, {org, kid, ann, mark, home, t});
                 }),
            0);
  EXPECT_EQ(Rows(org,
                 [&](Queries& q) {
                   return q.ReFileOutsideLocalTech(ctx, {org, kid, ann, mark, t + hours(24), t});
                 }),
            1);
  EXPECT_EQ(Rows(org,
                 [&](Queries& q) {
                   return q.ApproveOutsideLocalTech(ctx, {org, kid, ann, "user:o", t + hours(72)});
                 }),
            1);
  EXPECT_EQ(state(ann), "approved home-unreachable");
  // A locally revoked tech row is never approved again here.
  Sql(fmt::format("UPDATE tech_devices SET status = 'revoked' WHERE kid = '{}' AND user_id = '{}'",
                  kid, bob));
  EXPECT_EQ(Rows(org,
                 [&](Queries& q) {
                   return q.ApproveOutsideLocalTech(ctx, {org, kid, bob, "user:o", t});
                 }),
            0);
  EXPECT_EQ(Rows(org,
                 [&](Queries& q) {
                   return q.HomeRevokeOutsideLocalTech(ctx, {org, kid, ann});
                 }),
            1);
  EXPECT_EQ(state(ann), "revoked home-revoked");
  EXPECT_EQ(Rows(org,
                 [&](Queries& q) {
                   return q.RetireOutsideLocalTech(ctx, {org, kid, bob});
                 }),
            0);
  EXPECT_EQ(Rows(org,
                 [&](Queries& q) {
                   return q.RetireOutsideLocalTech(ctx, {org, kid, ann});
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
  using Act = std::function<Result<int64_t>(Queries&)>;
  Act ordinary[] = {
      [&](Queries& q) {
        return q.ReFileOutsideLocalAdmin(ctx, {org, plain, ann, mark, t, t + hours(999)});
      },
      [&](Queries& q) {
        return q.ApproveOutsideLocalAdmin(ctx, {org, plain, ann, "user:o", t});
      },
      [&](Queries& q) {
        return q.ApproveOutsideLocalTech(ctx, {org, plain, ann, "user:o", t});
      },
      [&](Queries& q) {
        return q.ClientRevokeOutsideLocalAdmin(ctx, {org, plain, ann, "user:c"});
      },
      [&](Queries& q) {
        return q.HomeRevokeOutsideLocalAdmin(ctx, {org, plain, ann});
      },
      [&](Queries& q) {
        return q.HomeRevokeOutsideLocalTech(ctx, {org, plain, ann});
      },
      [&](Queries& q) {
        return q.RetireOutsideLocalAdmin(ctx, {org, plain, ann});
      },
      [&](Queries& q) {
        return q.RetireOutsideLocalTech(ctx, {org, plain, ann});
      },
  };
  for (size_t i = 0; i < std::size(ordinary); ++i)
    EXPECT_EQ(Rows(org, ordinary[i]), 0) << "statement " << i;
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(status, ',') FROM (SELECT status FROM "
                              "admin_devices WHERE kid = '{0}' UNION ALL SELECT status FROM "
                              "tech_devices WHERE kid = '{0}') s",
                              plain)),
            "pending,pending");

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
    Status st = InOrg(org, [&](Queries& q) -> Status {
      KORVEL_TRY(q.FileOutsideLocalTech(ctx, {org, NewKid(), ann, b.mark, b.home_org, t}));
      return Ok();
    });
    EXPECT_EQ(SqlState(st), "23514") << b.name << ": " << ErrText(st);
  }
}

}  // namespace
}  // namespace korvel::store::db
