/*
 * Checks offer resolution on release tables filled through SQL. StoreLadder, Floor and Override
 * write rows dated around a fixed clock, and Agent and DeviceAgent shorten an offer to a string
 * such as "1.4.2 floor" for comparison. The steps of a test build on each other, because each
 * leaves its rows for the next.
 */
#include "core/release/offers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/fleet/ladder.h"
#include "core/org/test_org_fixture.h"
#include "core/ports/releases.h"
#include "store/conn.h"
#include "store/db/devices.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using std::chrono::hours;
using testing::Err;

// Two clocks are at work: the fixed `now` is passed to the resolver and dates the releases, floors
// and overrides, while the expiry columns of the ladder and membership rows use the database's own
// now().
class OffersTest : public testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    // The base set-up can skip or fail the test, and the SQL below must not run after that.
    if (IsSkipped() || HasFatalFailure()) return;
    // The release tables are instance-wide: every test starts from none.
    Sql("DELETE FROM release_floor; DELETE FROM release_ladder; DELETE FROM release_halts");
  }

  // A ladder release: (component, version, hours since its date on main).
  struct Rel {
    // Negative hours put the main date ahead of `now`.
    std::string component, version;
    int64_t main_hours;
  };
  // Stores the next ladder version with these releases: canary and early
  // two days before main, late two days after it.
  int64_t StoreLadder(const std::vector<Rel>& rels, std::string_view beta = "") {
    // Starts from 0 for each test, so the first ladder is version 1 and each later one is newer.
    ++ladder_v;
    std::string list;
    for (const Rel& r : rels) {
      // With main_hours -1, main is one hour ahead, canary and early were reached 47 hours ago,
      // and late is 49 hours ahead.
      Time main = now - hours(r.main_hours);
      if (!list.empty()) list += ",";
      list += fmt::format(
          R"({{"component":"{}","version":"{}","manifest_url":"https://r.example/{}/{}","security":false,"rings":{{"canary":"{}","early":"{}","main":"{}","late":"{}"}}}})",
          r.component, r.version, r.component, r.version, FormatRFC3339(main - hours(48)),
          FormatRFC3339(main - hours(48)), FormatRFC3339(main), FormatRFC3339(main + hours(48)));
    }
    // An empty beta leaves the key out of the document altogether; a given one is for the agent
    // only.
    std::string betas =
        beta.empty()
            ? ""
            : fmt::format(
                  R"(,"beta":[{{"component":"agent","version":"{}","manifest_url":"https://r.example/beta"}}])",
                  beta);
    std::string doc = fmt::format(
        R"({{"type":"korvel-ladder","spec":1,"version":{},"issued_at":"{}","expires_at":"{}","releases":[{}]{}}})",
        ladder_v, FormatRFC3339(now - hours(24)), FormatRFC3339(now + hours(24 * 30)), list, betas);
    Sql(
        fmt::format("INSERT INTO release_ladder (version, doc, sig, expires_at) VALUES ({}, "
                    "convert_to('{}', 'UTF8'), '\\x00', now() + interval '30 days')",
                    ladder_v, doc));
    return ladder_v;
  }
  // A floor of the agent whose main date is `main_hours` before now.
  void Floor(std::string_view version, int64_t main_hours) {
    // A floor row names a ladder version, so an empty ladder is stored when the test has none yet.
    if (ladder_v == 0) StoreLadder({});
    Time main = now - hours(main_hours);
    // A second call with the same version under the same ladder moves the dates of the existing
    // row, which lets a test bring a floor from ahead to reached.
    Sql(fmt::format(
        "INSERT INTO release_floor (component, version, manifest_url, canary_at, early_at, "
        "main_at, late_at, ladder_version) VALUES ('agent', '{0}', 'https://r.example/floor/{0}', "
        "'{1}', '{1}', '{2}', '{3}', {4}) ON CONFLICT (component, version, ladder_version) DO "
        "UPDATE SET canary_at = EXCLUDED.canary_at, early_at = EXCLUDED.early_at, main_at = "
        "EXCLUDED.main_at, late_at = EXCLUDED.late_at",
        version, FormatRFC3339(main - hours(48)), FormatRFC3339(main),
        FormatRFC3339(main + hours(48)), ladder_v));
  }
  void Override(std::string_view org, std::string_view ring, std::string_view version,
                std::string_view level) {
    // Expires 24 hours after the fixed `now`, the same time the resolver is given, so the override
    // is live in every test.
    Sql(fmt::format(
        "INSERT INTO release_overrides (org_id, component, ring, version, manifest_url, "
        "signing_level, expires_at) VALUES ('{0}', 'agent', '{1}', '{2}', "
        "'https://r.example/pin/{2}', '{3}', '{4}')",
        org, ring, version, level, FormatRFC3339(now + hours(24))));
  }
  // "version source[ withheld]" of the agent offer, or "none".
  std::string Agent(std::string_view org, std::string_view ring, bool canary) {
    std::string out;
    Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      // The canary flag is passed straight in, so no membership row is needed here; DeviceAgent
      // covers the real lookup.
      auto offers = KORVEL_TRY(ResolveRing(ctx, tx, ParsedOrg(org), ring, canary, now));
      auto it = offers.find("agent");
      if (it == offers.end()) {
        out = "none";
        return Ok();
      }
      out = it->second.version + " " + it->second.source;
      if (!it->second.withheld.empty()) out += " " + it->second.withheld;
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return out;
  }
  // The agent offer of a device through ResolveDevice, with its canary flag.
  std::string DeviceAgent(const std::string& org, const std::string& dev) {
    std::string out;
    Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      // Reads the device row anew each time, so ring changes made through SQL take effect.
      store::db::Device d = KORVEL_TRY(
          store::db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(dev)}));
      DeviceOffers o = KORVEL_TRY(ResolveDevice(ctx, tx, ParsedOrg(org), now, d));
      auto it = o.offers.find("agent");
      // Unlike Agent, this leaves out the withheld mark. The canary suffix is added even without
      // an offer, giving "none canary".
      out = (it == o.offers.end() ? "none" : it->second.version + " " + it->second.source) +
            (o.canary ? " canary" : "");
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return out;
  }

  // A fixed time keeps the date arithmetic the same in every run.
  Time now = FromUnixSeconds(1'900'000'000);
  int64_t ladder_v = 0;
};

TEST_F(OffersTest, OverrideLadderFloorAndBeta) {
  OrgID org = SeedOrg();
  EXPECT_EQ(Agent(org, "main", false), "none") << "no ladder, override or floor";

  // 1.4.0 reached main an hour ago and 1.5.0 will do so in an hour, so at this moment main and
  // early differ.
  StoreLadder({{"agent", "1.4.0", 1}, {"agent", "1.5.0", -1}}, "1.6.0");
  EXPECT_EQ(Agent(org, "main", false), "1.4.0 ladder") << "1.5.0 has not reached main";
  EXPECT_EQ(Agent(org, "early", false), "1.5.0 ladder");
  // Main alone gives 1.4.0, and the beta 1.6.0 sorts above it.
  EXPECT_EQ(Agent(org, "main", true), "1.6.0 beta") << "a canary is raised to the beta";

  Floor("1.4.2", -1);
  EXPECT_EQ(Agent(org, "main", false), "1.4.0 ladder") << "the floor's main date is ahead";
  // The same floor again, now with its main date exactly at `now`: the bound is inclusive.
  Floor("1.4.2", 0);
  EXPECT_EQ(Agent(org, "main", false), "1.4.2 floor");
  // Late follows main by 48 hours, so 1.4.0 is still 47 hours away there and the floor 48.
  EXPECT_EQ(Agent(org, "late", false), "none") << "late reached neither release nor floor";

  // A canary-level override is only for canaries; the floor lifts any
  // override that sorts below it.
  Override(org, "main", "1.3.0", "canary");
  // The override is passed over, so the ladder's 1.4.0 is raised to the floor just as without it.
  EXPECT_EQ(Agent(org, "main", false), "1.4.2 floor");
  // Overrides belong to an org, while the ladder and the floor are shared: a new org starts
  // without pins but sees the same releases.
  OrgID org2 = SeedOrg();
  Override(org2, "main", "1.9.0", "canary");
  EXPECT_EQ(Agent(org2, "main", false), "1.4.2 floor");
  // 1.9.0 sorts above both the floor 1.4.2 and the beta 1.6.0, so neither replaces it.
  EXPECT_EQ(Agent(org2, "main", true), "1.9.0 override");
  EXPECT_EQ(Agent(org2, "default", true), "1.9.0 override") << "default is main";

  // A leading "v" compares equal: the override stays against an equal floor.
  OrgID org3 = SeedOrg();
  Override(org3, "main", "v1.4.2", "release");
  // The source tells the two apart: had the equal floor replaced the override, this would read
  // "1.4.2 floor".
  EXPECT_EQ(Agent(org3, "main", false), "v1.4.2 override");

  // An old ring name finds its own pins but reads the ladder as main.
  OrgID org4 = SeedOrg();
  // Without a pin of its own, "lab" gets what main gets.
  EXPECT_EQ(Agent(org4, "lab", false), "1.4.2 floor");
  Override(org4, "lab", "2.0.0", "release");
  EXPECT_EQ(Agent(org4, "lab", false), "2.0.0 override");
}

TEST_F(OffersTest, HaltsAndSuppressionsOnlyMark) {
  OrgID org = SeedOrg();
  // The override has a "v" and the suppression below has none, so the mark appears only if the
  // lookup drops it. No ladder or floor is stored in this test.
  Override(org, "main", "v2.1.0", "release");
  Sql(fmt::format(
      "INSERT INTO release_suppressions (org_id, component, ring, version) VALUES ('{}', "
      "'agent', 'main', '2.1.0')",
      org));
  EXPECT_EQ(Agent(org, "main", false), "v2.1.0 override suppressed");
  // The override is for main alone and nothing else is stored, so early has no offer to mark.
  EXPECT_EQ(Agent(org, "early", false), "none") << "the suppression is of main only";
  // A halt names neither org nor ring. The suppression is still there, so both now match.
  Sql("INSERT INTO release_halts (component, version, halted_by) VALUES ('agent', '2.1.0', 't')");
  EXPECT_EQ(Agent(org, "main", false), "v2.1.0 override halted") << "a halt wins";
  // Lifting keeps the halt row and only dates it; the suppression then shows again.
  Sql("UPDATE release_halts SET lifted_at = now(), lifted_by = 't'");
  EXPECT_EQ(Agent(org, "main", false), "v2.1.0 override suppressed");
}

TEST_F(OffersTest, DevicesRingAndCanaryMembership) {
  OrgID org = SeedOrg();
  // "follows" has no ring set here and takes this one, while "own" is put on late below.
  Sql(fmt::format("UPDATE orgs SET ring = 'early' WHERE id = '{}'", org));
  std::string own = SeedDevice(org, "own"), follows = SeedDevice(org, "follows");
  Sql(fmt::format("UPDATE devices SET ring = 'late' WHERE id = '{}'", own));
  // 1.0.0 reached main 24 hours ago and reaches late in 24 hours; 1.1.0 reached early 47 hours ago
  // and reaches late in 49.
  StoreLadder({{"agent", "1.0.0", 24}, {"agent", "1.1.0", -1}});
  EXPECT_EQ(DeviceAgent(org.Text(), follows), "1.1.0 ladder") << "on early: two days ahead of main";
  EXPECT_EQ(DeviceAgent(org.Text(), own), "none") << "on late: neither reached";

  // Membership is first given through the key id alone, with an empty list of orgs.
  std::string kid = Value(fmt::format("SELECT kid FROM devices WHERE id = '{}'", own));
  // Only the newest rings version counts, and only unexpired.
  Sql(fmt::format(
      "INSERT INTO ring_membership (version, doc, sig, canary_orgs, canary_kids, expires_at) "
      "SELECT coalesce(max(version), 0) + 1, '\\x00', '\\x00', '{{}}', '{{{}}}', now() + "
      "interval '1 day' FROM ring_membership",
      kid));
  // The flag is set, but the offer stays "none": the ladder has no beta and late has reached no
  // release.
  EXPECT_EQ(DeviceAgent(org.Text(), own), "none canary");
  // This newer row names both the org and the key but expired a second ago. The older row is still
  // unexpired and must not count in its place.
  Sql(fmt::format(
      "INSERT INTO ring_membership (version, doc, sig, canary_orgs, canary_kids, expires_at) "
      "SELECT max(version) + 1, '\\x00', '\\x00', '{{{}}}', '{{{}}}', now() - interval '1 "
      "second' FROM ring_membership",
      org, kid));
  EXPECT_EQ(DeviceAgent(org.Text(), own), "none") << "the newest version expired";
}

// A failed membership read answers "not canary" and leaves the caller's
// transaction usable: the read runs under a savepoint.
TEST_F(OffersTest, IsCanaryFailureKeepsTheTransaction) {
  OrgID org = SeedOrg();
  // A second connection holds the lock. ACCESS EXCLUSIVE conflicts even with plain reads, so the
  // membership read has to wait.
  auto locker = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(locker) << locker.error().text();
  ASSERT_TRUE(
      (*locker)->ExecSimple(ctx, "BEGIN; LOCK TABLE ring_membership IN ACCESS EXCLUSIVE MODE"));
  // Starts as true, so the false expected below must come from the call.
  bool canary = true;
  Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
    // Makes the blocked read fail after 100 ms. Without it the test would hang, since the lock is
    // released only after this transaction ends.
    KORVEL_TRY(tx.Exec(ctx, "SET LOCAL lock_timeout = '100ms'"));
    canary = IsCanary(ctx, tx, org, std::nullopt);
    // Turns the timeout off again. This statement and the UPDATE would both fail in an aborted
    // transaction, so they show that the savepoint did its work.
    KORVEL_TRY(tx.Exec(ctx, "SET LOCAL lock_timeout = 0"));
    KORVEL_TRY(
        tx.Exec(ctx, fmt::format("UPDATE orgs SET display_name = 'kept' WHERE id = '{}'", org)));
    return Ok();
  });
  ASSERT_TRUE((*locker)->ExecSimple(ctx, "COMMIT"));
  EXPECT_TRUE(st) << Err(st);
  EXPECT_FALSE(canary);
  // The name written after the failed read was committed.
  EXPECT_EQ(Value(fmt::format("SELECT display_name FROM orgs WHERE id = '{}'", org)), "kept");
}

TEST_F(OffersTest, UnparsableLadderFailsTheRing) {
  OrgID org = SeedOrg();
  // Valid JSON that is not a ladder, in a row that has not expired: it must give an error and not
  // count as "no ladder".
  Sql("INSERT INTO release_ladder (version, doc, sig, expires_at) VALUES (99, "
      "convert_to('{\"type\":\"x\"}', 'UTF8'), '\\x00', now() + interval '1 day')");
  Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
    auto r = ResolveRing(ctx, tx, org, "main", false, now);
    // The offers are dropped; only success or the error leaves the transaction.
    return r ? Ok() : Status(Fail(r.error()));
  });
  EXPECT_NE(Err(st), "ok");
  // The parts compare as numbers, 2 below 10, where text order would put "1.10.0" first.
  EXPECT_TRUE(VersionLess("v1.2.0", "1.10.0"));
  // Neither sorts below the other, in both directions, so a leading "v" makes no difference to the
  // order.
  EXPECT_FALSE(VersionLess("v1.2.0", "1.2.0"));
  EXPECT_FALSE(VersionLess("1.2.0", "v1.2.0"));
}

}  // namespace
}  // namespace korvel::core
