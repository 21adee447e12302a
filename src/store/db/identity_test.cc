// The identity query file against the migrated schema, run through the
// store's org-scoped runner as korvel_control.
#include "store/db/identity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "store/db/access_testing.h"

namespace korvel::store::db {
namespace {

using std::chrono::hours;
using testing::At;
using testing::ErrText;

// Checks the identity statements against a real database: rows are put in through the typed
// functions or plain SQL, the call under test runs inside InOrg, and its results are compared
// outside. The tests cover the counters, the anomaly list with its prune, and the host name
// search. Each starts with NewOrg and filters by that org, so rows of another test do not disturb
// the counts.
class IdentityTest : public testing::QueryTest {
 protected:
  // Device ids are unique across orgs: the org's number leads.
  static std::string DeviceID(const std::string& org, int n) {
    // Drops the org id's first five characters, then pads the rest to 10 places and n to 16. A
    // rest of 7 and n = 2 give dev_ followed by 0000000007 and 0000000000000002. The fixed width
    // makes text order follow n, which the host name test relies on.
    return fmt::format("dev_{:0>10}{:016d}", org.substr(5), n);
  }
  // A device row of the org with its own identity key; `agent` is its JSON.
  std::string NewDevice(const std::string& org, int n, const std::string& name,
                        const std::string& status, const std::string& agent) {
    std::string id = DeviceID(org, n);
    // n also becomes the last group of the address in hex, so 200 gives fd00::c8; two devices of
    // one org need different n.
    Sql(fmt::format(
        "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub, agent) "
        "VALUES ('{}', '{}', '{}', 'endpoint', '{}', '{}', 'fd00::{:x}', '\\x01', '{}')",
        id, org, NewKey(), name, status, n, agent));
    return id;
  }
};

TEST_F(IdentityTest, CountersAddOnePerEventAndHour) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  const Time h0 = At("2030-01-01T10:00:00Z"), h1 = h0 + hours(1);
  // No counter can return -1, so a call that was skipped shows up below.
  int32_t replay1 = -1, replay2 = -1, blocked = -1, next_hour = -1;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    KORVEL_TRY(CountIdentityCheckin(ctx, tx, {o, "dev_a", h0}));
    KORVEL_TRY(CountIdentityCheckin(ctx, tx, {o, "dev_a", h0}));
    replay1 = KORVEL_TRY(CountIdentityReplay(ctx, tx, {o, "dev_a", h0}));
    replay2 = KORVEL_TRY(CountIdentityReplay(ctx, tx, {o, "dev_a", h0}));
    blocked = KORVEL_TRY(CountIdentityBlockedCert(ctx, tx, {o, "dev_a", h0}));
    next_hour = KORVEL_TRY(CountIdentityReplay(ctx, tx, {o, "dev_a", h1}));
    return Ok();
  }));
  EXPECT_EQ(replay1, 1);
  EXPECT_EQ(replay2, 2);
  EXPECT_EQ(blocked, 1);
  EXPECT_EQ(next_hour, 1);
  // Hour 10 holds 2 replays, 2 check-ins and 1 blocked certificate in one row; hour 11 holds the
  // single replay.
  EXPECT_EQ(Value(fmt::format(
                "SELECT string_agg(replays || '/' || checkins || '/' || blocked_cert_checkins, ' ' "
                "ORDER BY hour) FROM identity_activity WHERE org_id = '{}'",
                org)),
            "2/2/1 1/0/0");
}

TEST_F(IdentityTest, ActivitySinceListsAnomaliesAndPruneKeepsTheCutOff) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  std::string alpha = NewDevice(org, 1, "alpha", "active", "{}");
  std::string beta = NewDevice(org, 2, "beta", "active", "{}");
  const std::string gone = "dev_GONE0000000000000000000000";
  const Time h0 = At("2030-01-01T10:00:00Z");
  // Alpha has check-ins alone, beta a replay, the missing device a blocked certificate. Alpha's
  // 09:00 row has replays but lies before h0, so the read must leave it out.
  Sql(
      fmt::format("INSERT INTO identity_activity (org_id, device_id, hour, replays, checkins, "
                  "blocked_cert_checkins) VALUES "
                  "('{0}', '{1}', '2030-01-01T10:00:00Z', 0, 5, 0),"
                  "('{0}', '{2}', '2030-01-01T10:00:00Z', 1, 1, 0),"
                  "('{0}', '{3}', '2030-01-01T11:00:00Z', 0, 0, 1),"
                  "('{0}', '{1}', '2030-01-01T09:00:00Z', 3, 0, 0)",
                  org, alpha, beta, gone));
  auto rows = [&](int32_t threshold) {
    std::vector<std::string> out;
    Status st = InOrg(org, [&](DBTX& tx) -> Status {
      for (const auto& r : KORVEL_TRY(IdentityActivitySince(ctx, tx, {o, h0, threshold})))
        out.push_back(
            fmt::format("{}:{}/{}/{}", r.name, r.replays, r.checkins, r.blocked_cert_checkins));
      return Ok();
    });
    EXPECT_TRUE(st) << ErrText(st);
    return out;
  };
  // Ordered by hour, then device; a vanished device has an empty name.
  const std::vector<std::string> anomalies = {"beta:1/1/0", ":0/0/1"};
  // Alpha's 5 check-ins pass a threshold of 5 but not 6; 0 and -1 switch that test off and leave
  // the anomalies.
  struct Case {
    int32_t threshold;
    std::vector<std::string> want;
  } cases[] = {
      {0, anomalies},
      {-1, anomalies},
      {6, anomalies},
      {5, {"alpha:0/5/0", "beta:1/1/0", ":0/0/1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.threshold), c.want) << c.threshold;

  // Only the 09:00 row is before h0, so 4 rows become 3 and the 10:00 rows stay.
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) { return PruneIdentityActivity(ctx, tx, {o, h0}); }));
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM identity_activity WHERE org_id = '{}'", org)),
            "3");
}

TEST_F(IdentityTest, DevicesWithHostnameLeaveOutSelfAndTerminalDevices) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  std::string self = NewDevice(org, 1, "self", "active", R"({"hostname":"box"})");
  // Twelve matches against a limit of 10: by id, clone2 to clone11 come back and the last two are
  // cut.
  for (int i = 2; i <= 13; ++i)
    NewDevice(org, i, fmt::format("clone{}", i), i % 2 ? "dormant" : "active",
              R"({"hostname":"box"})");
  const char* terminal[] = {"revoked", "decommissioned", "moved", "forgotten"};
  for (int i = 0; i < 4; ++i) NewDevice(org, 100 + i, "old", terminal[i], R"({"hostname":"box"})");
  // Differs in case alone, so it must not match box.
  NewDevice(org, 200, "upper", "active", R"({"hostname":"Box"})");
  NewDevice(org, 201, "silent", "active", "{}");
  std::vector<DevicesWithHostnameRow> got;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    got = KORVEL_TRY(DevicesWithHostname(ctx, tx, {o, self, "box"}));
    return Ok();
  }));
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(got[i].id, DeviceID(org, i + 2));
    EXPECT_EQ(got[i].name, fmt::format("clone{}", i + 2));
  }
}

}  // namespace
}  // namespace korvel::store::db
