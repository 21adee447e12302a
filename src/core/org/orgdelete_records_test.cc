/*
 * Checks the deletion-record helpers in two groups. Plain tests pin the table catalogue, the text
 * and order of the people notes, and the JSON form of a record without touching a database. The
 * rest run on a fixture that seeds orgs and raw rows by SQL, calls a helper inside an InOrg
 * transaction or lets it open its own, and compares values and exact error texts. A change of
 * wording in the helpers therefore has to be made here too.
 */
#include "core/org/orgdelete_records.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "base/org_status.h"
#include "base/test_ids.h"
#include "core/org/test_org_fixture.h"
#include "core/service/errors.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::OrgFixture;

using testing::Err;

// The catalogue holds each table once, the grant step's tables among those
// the purge orders, and none that it keeps or leaves to the late purge.
TEST(OrgPurgeCatalogue, TablesAreDisjoint) {
  // A set drops duplicates, so a table named twice in the array leaves the set smaller than the
  // array and fails the size check.
  std::set<std::string_view> order(OrgPurgeOrder.begin(), OrgPurgeOrder.end());
  EXPECT_EQ(order.size(), OrgPurgeOrder.size());
  for (std::string_view t : orgPurgeByGrants) EXPECT_TRUE(order.contains(t)) << t;
  for (const auto& [t, why] : orgPurgeKept()) EXPECT_FALSE(order.contains(t)) << t;
  // The purge empties the ordered tables first and counts the late ones afterwards. A table in
  // both lists would be counted at zero and vanish from the plan's later part.
  for (const auto& [t, why] : orgPurgeLater()) EXPECT_FALSE(order.contains(t)) << t;
  // The sizes are pinned, so adding a table to either map means changing the number here as well.
  EXPECT_EQ(orgPurgeKept().size(), 6u);
  EXPECT_EQ(orgPurgeLater().size(), 6u);
}

// The notes come as grants, registry, dns. The registry note is there for each class and depends
// on it: "owner" gets the CA retirement text, while "operator" and "legal" share the other one. An
// absent grants time drops the first note and an empty zone drops the last.
TEST(RegisteredNotes, InOrder) {
  Time purge = *ParseRFC3339("2026-12-29T10:00:00Z");
  // The half second shows that the note prints whole seconds: 10:00:00.5Z reads 10:00:00Z in the
  // expected text.
  Time grants = *ParseRFC3339("2027-01-12T10:00:00.5Z");
  const std::string kGrants =
      "grants: revoked now and never re-signed; grant records may remain until "
      "2027-01-12T10:00:00Z (only those whose revoke the peer hasn't acknowledged)";
  const std::string kOwner =
      "registry: the Owner's approval also retires every CA the registry lists for the org "
      "(ca-retire). That can't be undone: a cancel after it keeps the org, but its CAs stay "
      "retired until a CA rotation";
  const std::string kOther =
      "registry: no Owner signs this deletion, so the org's CAs stay listed in the public "
      "registry until their not_after (decision 381); nothing new is signed under them once the "
      "signer destroys the keys";
  const std::string kDNS =
      "dns: the NS and DS delegation of acme.zone.test stays a live record until the DNS worker "
      "removes it after the purge (2026-12-29T10:00:00Z, once the signer's own window has passed "
      "too); where no worker runs, by hand (RUNBOOK §19) by then";
  EXPECT_EQ(registeredNotes("owner", "acme.zone.test", purge, grants),
            (std::vector<std::string>{kGrants, kOwner, kDNS}));
  EXPECT_EQ(registeredNotes("operator", "", purge, std::nullopt),
            (std::vector<std::string>{kOther}));
  EXPECT_EQ(registeredNotes("legal", "acme.zone.test", purge, std::nullopt),
            (std::vector<std::string>{kOther, kDNS}));
}

// The record leaves out what is empty and writes class under its key.
TEST(OrgDeletionJSON, OmitsEmpty) {
  // The fields left unset here are all named in kJsonOmitEmpty, so their keys disappear instead of
  // showing as empty strings or null. The remaining keys follow the order of the record's
  // BOOST_DESCRIBE_STRUCT list, so reordering that list changes this string.
  OrgDeletion d{.id = "odl_1",
                .org = "org_1",
                .handle = "acme",
                .class_ = "operator",
                .started_by = "operator:local",
                .state = DeletionState::kLeaving,
                .started_at = *ParseRFC3339("2026-12-15T10:00:00Z"),
                .purge_after = *ParseRFC3339("2026-12-29T10:00:00Z")};
  EXPECT_EQ(json::Marshal(d),
            R"({"id":"odl_1","org":"org_1","handle":"acme","class":"operator",)"
            R"("started_by":"operator:local","state":"leaving",)"
            R"("started_at":"2026-12-15T10:00:00Z","purge_after":"2026-12-29T10:00:00Z"})");
}

// Writes deletion and bridge rows straight into the tables, so a test can put an org in a given
// state without running the flow that leads there.
class DeletionRecordsTest : public OrgFixture {
 protected:
  // The serial number in the id lets one org hold several deletions. The previous status is fixed
  // at 'suspended', which the locked read below expects back.
  void AddDeletion(std::string_view org, std::string_view state) {
    Sql(fmt::format(
        "INSERT INTO org_deletions (id, org_id, class, reason, started_by, prev_status, state, "
        "started_at, purge_after) VALUES ('odl_{0}_{1}', '{0}', 'legal', 'court order', "
        "'operator:local', 'suspended', '{2}', '2026-12-01T00:00:00Z', '2026-12-15T00:00:00Z')",
        org, Serial(), state));
  }
  // The transaction is scoped by the record's id, but the record itself is the caller's, so its
  // handle may differ from the stored one.
  Status Deletable(const store::db::Org& org) {
    return core.DB->InOrg(
        ctx, org.id, [&](store::Tx& tx) -> Status { return orgDeletable(core, ctx, tx, org); });
  }
  // The doubled braces are fmt's escape for literal ones: the three JSON columns each receive an
  // empty object.
  void BridgeV0(std::string_view org, std::string_view state) {
    Sql(fmt::format(
        "INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, policy, "
        "catalogs, state) VALUES ('{0}', '{0}', 'sha', now(), 'tag', '{{}}', '{{}}', '{{}}', "
        "'{1}')",
        org, state));
  }
};

// Own orgs are recognised in two ways. "korvel-ops" and "registry" are refused by handle, shown by
// giving those handles to the plain org's id. The splash and edge orgs are refused by the ids set
// in the core. The last case passes the same plain id under its own handle.
TEST_F(DeletionRecordsTest, OrgDeletable) {
  OrgID splash = SeedOrg();
  OrgID edge = SeedOrg();
  core.SplashOrg = splash.Text();
  core.EdgeOrg = edge.Text();
  OrgID plain = SeedOrg();
  OrgID bridged = SeedOrg();
  // A v0_orgs row alone doesn't block a deletion: "imported" is refused, while "detached" below
  // passes.
  BridgeV0(bridged.Text(), "imported");
  OrgID detached = SeedOrg();
  BridgeV0(detached.Text(), "detached");
  store::db::Org base{.id = plain.Text()};
  struct Case {
    std::string id, handle, want;
  };
  std::vector<Case> cases = {
      {plain.Text(), "korvel-ops",
       "refused by policy: korvel-ops is one of the instance's own orgs and can't be deleted"},
      {plain.Text(), "registry",
       "refused by policy: registry is one of the instance's own orgs and can't be deleted"},
      {splash.Text(), HandleOf(splash),
       "refused by policy: " + HandleOf(splash) +
           " is one of the instance's own orgs and can't be deleted"},
      {edge.Text(), HandleOf(edge),
       "refused by policy: " + HandleOf(edge) +
           " is one of the instance's own orgs and can't be deleted"},
      {bridged.Text(), HandleOf(bridged),
       "refused by policy: " + HandleOf(bridged) + " is bridged to v0: detach it first"},
      {detached.Text(), HandleOf(detached), "ok"},
      {plain.Text(), HandleOf(plain), "ok"},
  };
  for (const Case& k : cases) {
    store::db::Org org = base;
    org.id = k.id;
    org.handle = k.handle;
    EXPECT_EQ(Err(Deletable(org)), k.want) << k.handle;
  }
}

// Only a leaving or purging deletion is open; none is no record and no
// error.
TEST_F(DeletionRecordsTest, ShowOrgDeletion) {
  OrgID none = SeedOrg();
  AddDeletion(none, "cancelled");
  auto empty = ShowOrgDeletion(core, ctx, none);
  ASSERT_TRUE(empty) << Err(empty);
  EXPECT_FALSE(empty->has_value());

  OrgID purging = SeedOrg("", "leaving");
  // The cancelled row shares the org with the purging one, so the read has to choose by state and
  // not just take a row of the org.
  AddDeletion(purging, "cancelled");
  AddDeletion(purging, "purging");
  auto got = ShowOrgDeletion(core, ctx, purging);
  ASSERT_TRUE(got) << Err(got);
  // There are two layers to unwrap: the Result says whether the read worked, the optional whether
  // a deletion is open.
  ASSERT_TRUE(got->has_value());
  const OrgDeletion& d = **got;
  EXPECT_EQ(d.org, purging.Text());
  EXPECT_EQ(d.handle, HandleOf(purging));
  EXPECT_EQ(d.state, DeletionState::kPurging);
  EXPECT_EQ(d.class_, "legal");
  EXPECT_EQ(d.reason, "court order");
  EXPECT_EQ(FormatRFC3339(d.purge_after), "2026-12-15T00:00:00Z");

  // The row lock lasts as long as the transaction, so the locking read is called inside InOrg. The
  // org itself is seeded as 'leaving', so the suspended status can come only from the deletion
  // row.
  Status locked = core.DB->InOrg(ctx, purging, [&](store::Tx& tx) -> Status {
    OpenDeletion open = KORVEL_TRY(openDeletion(core, ctx, tx, purging, true));
    EXPECT_EQ(open.prev_status, OrgStatus::kSuspended);
    EXPECT_EQ(open.deletion.id, d.id);
    return Ok();
  });
  EXPECT_TRUE(locked) << Err(locked);
  // The same lack of an open deletion that ShowOrgDeletion answers with an empty optional is
  // kErrNotFound here.
  Status missing = core.DB->InOrg(ctx, none, [&](store::Tx& tx) -> Status {
    return store::db::qtest::StatusOf(openDeletion(core, ctx, tx, none, true));
  });
  EXPECT_EQ(Err(missing), "not found: no deletion of this org is in progress");
  EXPECT_TRUE(!missing && Is(missing.error(), kErrNotFound));
}

// Only tables with rows of the org; the grant step's tables are counted
// too; Kept is always the six tables.
TEST_F(DeletionRecordsTest, Plan) {
  OrgID org = SeedOrg();
  OrgID other = SeedOrg();
  SeedDevice(org, "d1");
  SeedDevice(org, "d2");
  // A third device in another org proves the count is scoped: the plan must say 2, not 3.
  SeedDevice(other, "d3");
  Sql(
      fmt::format("INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
                  "('{}', 0, '\\x00', 'ctl', 'current')",
                  org));
  Sql(fmt::format(
      "INSERT INTO reap_plans (org_id, run_id, plan, state) VALUES ('{}', 'r1', '{{}}', "
      "'planned')",
      org));
  std::optional<OrgDeletionPlan> plan;
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    plan = KORVEL_TRY(orgDeletionPlan(core, ctx, tx));
    return Ok();
  });
  ASSERT_TRUE(st) << Err(st);
  // The whole map is compared, so a table without rows must have no key at all, not a zero. The
  // generations row comes with the seeding, not from the SQL above.
  EXPECT_EQ(plan->purged, (std::map<std::string, int64_t>{
                              {"devices", 2}, {"generations", 1}, {"trust_docs", 1}}));
  EXPECT_EQ(plan->kept, orgPurgeKept());
  EXPECT_EQ(plan->later, (std::map<std::string, int64_t>{{"reap_plans", 1}}));
  EXPECT_EQ(plan->people, 0);
}

TEST_F(DeletionRecordsTest, OrgStatus) {
  OrgID org = SeedOrg("", "suspended");
  auto s = OrgStatusOf(core, ctx, org);
  ASSERT_TRUE(s) << Err(s);
  EXPECT_EQ(*s, OrgStatus::kSuspended);
  // An unknown org is an error, not some default status.
  EXPECT_FALSE(OrgStatusOf(core, ctx, ParsedOrg("org_nosuch")));
}

// The instance line is written on its own; its failure says the org change
// stands.
TEST_F(DeletionRecordsTest, InstanceAudit) {
  // The serial keeps the subject distinct, so the query below finds this test's line. Instance
  // lines are those without an org_id.
  std::string subject = "org_" + std::to_string(Serial());
  Status ok =
      instanceAuditJSON(core, ctx, "operator:local", "org.purge", subject, R"({"handle":"acme"})");
  ASSERT_TRUE(ok) << Err(ok);
  EXPECT_EQ(Value(fmt::format("SELECT verb || ' ' || (detail->>'handle') FROM audit WHERE "
                              "org_id IS NULL AND subject = '{}'",
                              subject)),
            "org.purge acme");

  // A context cancelled beforehand makes the write fail without disturbing the database.
  auto [cancelled, cancel] = ctx.WithCancel();
  cancel();
  Status failed = instanceAuditJSON(core, cancelled, "operator:local", "org.purge", subject,
                                    R"({"handle":"acme"})");
  ASSERT_FALSE(failed);
  // Just the prefix is compared, as the cause that follows it comes from the layer below.
  EXPECT_TRUE(failed.error().text().starts_with(
      "the change is recorded in the org, but its instance audit line failed: "))
      << failed.error().text();
}

}  // namespace
}  // namespace korvel::core
