/*
 * Runs DeleteGroup and namedBy against seeded orgs, except for the built-in check, which needs no
 * database. The cases cover the order and wording of what still names a tag, the refusal that
 * leaves everything in place, the deletion with its device changes, audit line and generation
 * bump, and the order of the row locks. The fixture class wraps the call under test and reads rows
 * back as text, so the expected values are in PostgreSQL's array form, such as {db}.
 */
#include "core/netpolicy/group_delete.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/grant_state.h"
#include "base/test_ids.h"
#include "core/identity/actor_role.h"
#include "core/netpolicy/groups_list.h"
#include "core/netpolicy/test_groups_fixture.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

class GroupDeleteTest : public testing::GroupsFixture {
 protected:
  // Runs as an admin, with user:u1 as the actor that the audit line records.
  Result<GroupDeleteResult> Delete(const std::string& org, std::string_view tag) {
    return DeleteGroup(core, WithActorRole(ctx, "admin"), ParsedOrg(org), tag, "user:u1");
  }
  std::string Tags(const std::string& device) {
    return Value(fmt::format("SELECT groups FROM devices WHERE id = '{}'", device));
  }
  bool Listed(std::string_view org, std::string_view tag) {
    return Count(fmt::format("FROM groups WHERE org_id = '{}' AND name = '{}'", org, tag)) == 1;
  }
  // Calls namedBy on a freshly read world without deleting, so the full list can be compared entry
  // by entry instead of through the refusal text.
  Result<std::vector<std::string>> NamedBy(const std::string& org, std::string_view tag) {
    std::vector<std::string> out;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      groupWorld w = KORVEL_TRY(readGroupWorld(ctx, tx, ParsedOrg(org), Clock(core)));
      out = namedBy(w, tag);
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }
  // Waits (up to 5 s) until some transaction waits on a lock.
  bool Blocked() {
    for (int i = 0; i < 200; ++i) {
      // The filter on the current database keeps lock waits in other databases of the same server
      // from being taken for this one.
      if (Value(
              "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE NOT "
              "l.granted AND a.datname = current_database()") != "0")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

TEST(GroupDeleteBuiltIn, RefusedBeforeTheDatabase) {
  Core bare;  // no store: reaching it would crash
  auto r = DeleteGroup(bare, Context::Background(), ParsedOrg("org_x"), "gateway", "user:u1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "refused by policy: gateway is a built-in tag: every org has it, and it is never "
            "deleted");
}

TEST_F(GroupDeleteTest, NamedByOrderAndTimeForm) {
  OrgID org = SeedOrg();
  SeedGroup(org, "web");
  // rule_b is seeded before rule_a, and zeta before alpha below, so the expected order can't come
  // from insertion. rule_b names the tag on its to side, rule_a on its from side, and rule_c not
  // at all.
  SeedRule(org, "rule_b", {}, R"({"groups":["web"]})");
  SeedRule(org, "rule_a", {"web", "db"});
  SeedRule(org, "rule_c", {"db"});
  std::string served =
      SeedGrant(org, "grantor", GrantState::kActive, R"({"groups":["web"]})", {"theirs"});
  std::string received =
      SeedGrant(org, "grantee", GrantState::kAccepted, "{}", {"korvel:partner-picks"}, {"web"});
  // A revoked grant is not live, so it must not show up although it serves the tag; the retired
  // egress row below is left out in the same way.
  SeedGrant(org, "grantor", GrantState::kRevoked, R"({"groups":["web"]})", {"theirs"});
  SeedEgress(org, "zeta", "active", R"({"ips":[],"groups":["web"]})");
  SeedEgress(org, "alpha", "declared", R"({"ips":[],"groups":["web"]})");
  SeedEgress(org, "old", "retired", R"({"ips":[],"groups":["web"]})");
  SeedCode(org, {"web"}, 5, 0, false, "'2031-02-03 04:05:59+00'");
  SeedCode(org, {"web"}, 1, 1);  // used up
  // 04:05:59 at offset +05 is 23:05:59 UTC on the day before, so the expected text moves to
  // 2031-02-02 and loses its seconds.
  SeedCode(org, {"web"}, 5, 0, false, "'2031-02-03 04:05:59+05'");

  auto by = NamedBy(org.Text(), "web");
  ASSERT_TRUE(by) << Err(by);
  EXPECT_EQ(*by, (std::vector<std::string>{
                     "rule rule_a",
                     "rule rule_b",
                     "grant " + served,
                     "received grant " + received,
                     "egress scope alpha",
                     "egress scope zeta",
                     "a live fleet join code (expires 2031-02-03 04:05Z)",
                     "a live fleet join code (expires 2031-02-02 23:05Z)",
                 }));
}

TEST_F(GroupDeleteTest, RefusedWhileNamed) {
  OrgID org = SeedOrg();
  SeedGroup(org, "web");
  // The code is seeded before the rule, yet the refusal must name the rule first, since namedBy
  // goes by kind.
  SeedCode(org, {"web"}, 5, 0, false, "'2031-02-03 04:05:00+00'");
  SeedRule(org, "rule_x", {"web"});
  std::string dev = SeedDevice(org, "box");
  SetDeviceTags(ParsedDevice(dev), {"web"});
  auto r = Delete(org.Text(), "web");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "refused by policy: the tag web is still named by rule rule_x, a live fleet join code "
            "(expires 2031-02-03 04:05Z): point them at another tag or remove them first (`korvel "
            "group show --name web`)");
  // A refusal must leave both the list entry and the device's tag in place.
  EXPECT_TRUE(Listed(org, "web"));
  EXPECT_EQ(Tags(dev), "{web}");
}

TEST_F(GroupDeleteTest, TakesTheTagOff) {
  OrgID org = SeedOrg();
  SeedGroup(org, "web");
  SeedGroup(org, "db");
  std::string carrier = SeedDevice(org, "b-carrier");
  // The tag is there twice, and both must go while db stays.
  SetDeviceTags(ParsedDevice(carrier), {"web", "db", "web"});
  SeedCert(org, ParsedDevice(carrier), {"web"}, 5);
  std::string fresh = SeedDevice(org, "a-fresh");
  SetDeviceTags(ParsedDevice(fresh), {"web"});
  std::string certonly = SeedDevice(org, "c-certonly");
  SetDeviceTags(ParsedDevice(certonly), {"db"});
  // The device row lacks the tag but its current certificate has it, so the id belongs in
  // certs_only and the row stays {db}.
  SeedCert(org, ParsedDevice(certonly), {"db", "web"}, 5);
  // An older certificate that carries the tag does not count: only the one
  // with the latest expiry is current.
  std::string bystander = SeedDevice(org, "d-bystander");
  SeedCert(org, ParsedDevice(bystander), {"web"}, 2);
  SeedCert(org, ParsedDevice(bystander), {}, 9);

  // With the generation set far ahead of the clock a bump adds exactly one, so the check for
  // 9000000000000001 below proves a single bump for two changed devices.
  Sql(fmt::format("UPDATE generations SET gen = 9000000000000000 WHERE org_id = '{}'", org));
  auto r = Delete(org.Text(), "web");
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(r->tag, "web");
  // a-fresh must come before b-carrier, which was seeded first. Only the carrier has a certificate
  // with the tag, so only its cert_carries is true.
  EXPECT_EQ(r->devices, (std::vector<GroupDeleteDevice>{{fresh, "a-fresh", false},
                                                        {carrier, "b-carrier", true}}));
  EXPECT_EQ(r->certs_only, std::vector<std::string>{certonly});
  EXPECT_EQ(Tags(carrier), "{db}");
  EXPECT_EQ(Tags(fresh), "{}");
  EXPECT_EQ(Tags(certonly), "{db}");
  EXPECT_FALSE(Listed(org, "web"));
  EXPECT_EQ(Gen(org), 9000000000000001);
  EXPECT_EQ(LastAudit(org, "verb || ' ' || subject"), "group.delete web");
  // The comparison runs in the database as jsonb, so key order and spacing don't matter, but the
  // order of the device ids does.
  EXPECT_EQ(LastAudit(org, fmt::format("detail = '{{\"devices\":[\"{}\",\"{}\"],"
                                       "\"techs_may_apply\":false}}'::jsonb",
                                       fresh, carrier)),
            "true");
}

TEST_F(GroupDeleteTest, NoCarrierAndTechsSwitch) {
  OrgID org = SeedOrg();
  SeedGroup(org, "field", true);
  SeedGroup(org, "desk", true);
  Sql(
      fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'tech_mintable', "
                  "'[\"desk\",\"field\"]')",
                  org));
  // No device carries the tag, so the generation must be the same after the delete; the audit line
  // is written all the same, with an empty device list.
  int64_t gen = Gen(org);
  auto r = Delete(org.Text(), "field");
  ASSERT_TRUE(r) << Err(r);
  EXPECT_TRUE(r->devices.empty());
  EXPECT_TRUE(r->certs_only.empty());
  EXPECT_EQ(Gen(org), gen);
  // The deleted tag must leave the setting too, while desk stays.
  EXPECT_EQ(Setting(org, "tech_mintable"), R"(["desk"])");
  EXPECT_EQ(LastAudit(org, "detail = '{\"devices\":[],\"techs_may_apply\":true}'::jsonb"), "true");

  // A second delete finds no listed tag and answers not found, not a policy refusal.
  auto gone = Delete(org.Text(), "field");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), kErrNotFound)) << Err(gone);
}

// The carrying devices are locked before the tag's row: while a device row
// is held elsewhere, the delete waits without holding the tag's row, so a
// writer's key-share lock on it is still granted at once.
TEST_F(GroupDeleteTest, DevicesLockedBeforeTheTagRow) {
  OrgID org = SeedOrg();
  SeedGroup(org, "web");
  std::string dev = SeedDevice(org, "box");
  SetDeviceTags(ParsedDevice(dev), {"web"});

  // A connection of its own keeps the device row locked in an open transaction until the COMMIT
  // further down.
  auto holder = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(holder) << Err(holder);
  ASSERT_TRUE((*holder)->ExecSimple(
      ctx, fmt::format("BEGIN; SELECT 1 FROM devices WHERE id = '{}' FOR UPDATE", dev)));
  // Runs on another thread because the call blocks on the held device row.
  auto done = std::async(std::launch::async, [&] { return Delete(org.Text(), "web"); });
  // Without this wait the probe could run before the delete has reached its first lock, and would
  // then prove nothing about the order.
  ASSERT_TRUE(Blocked());

  auto probe = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(probe) << Err(probe);
  // The timeout turns a held tag row into an error after 200 ms, so a wrong lock order fails the
  // test instead of hanging it.
  Status share = (*probe)->ExecSimple(
      ctx, fmt::format("BEGIN; SET lock_timeout = '200ms'; SELECT 1 FROM groups WHERE org_id = "
                       "'{}' AND name = 'web' FOR KEY SHARE; ROLLBACK",
                       org));
  EXPECT_TRUE(share) << Err(share);
  // A failed statement leaves the connection inside an aborted transaction, which must be ended by
  // hand because the ROLLBACK in the same string was skipped.
  if (!share) {
    ASSERT_TRUE((*probe)->ExecSimple(ctx, "ROLLBACK"));
  }

  // Must come before done.get(), which would otherwise wait for a delete that can't get its device
  // lock.
  ASSERT_TRUE((*holder)->ExecSimple(ctx, "COMMIT"));
  auto r = done.get();
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(r->devices.size(), 1u);
  EXPECT_FALSE(Listed(org, "web"));
}

}  // namespace
}  // namespace korvel::core
