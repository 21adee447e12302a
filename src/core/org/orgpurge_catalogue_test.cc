// Holds the purge catalogue against the migrated schema: a table with an
// org_id column that the purge neither deletes, keeps nor leaves to the
// late purge must be named below with its reason, so a table added later
// can't be forgotten.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/org/orgdelete_records.h"
#include "core/org/orgpurge.h"
#include "core/org/test_org_fixture.h"
#include "store/db/query_testing.h"

namespace korvel::core {
namespace {

using store::db::qtest::Text;
using testing::OrgFixture;

// Why an org table is in no list of the catalogue.
enum class Fate {
  kWithItsSource,  // an index a trigger keeps from an org table the purge deletes
  kInstanceRows,   // deleted by the purge's instance step
  kLateAudit,      // the late purge's 12-month phase drops it
  kStays,          // outlives the org on purpose
};

const std::map<std::string, Fate>& Uncatalogued() {
  static const std::map<std::string, Fate> m = {
      // Trigger-kept indexes: they go when the purge deletes api_keys,
      // oidc_trust_rules, role_bindings and outside_tech_devices.
      {"api_key_orgs", Fate::kWithItsSource},
      {"issuer_orgs", Fate::kWithItsSource},
      {"person_orgs", Fate::kWithItsSource},
      {"outside_tech_orgs", Fate::kWithItsSource},
      // Instance-wide step-up rows, deleted without org scope.
      {"stepup_tickets", Fate::kInstanceRows},
      {"stepup_batch_open", Fate::kInstanceRows},
      // The org's hash-chained audit and the signer's audit lines go 12
      // months after the purge, with the certificate archive.
      {"audit", Fate::kLateAudit},
      {"signer_audit", Fate::kLateAudit},
      // The handle directory: the tombstone holds its handle until the
      // handle release gives it back, and the row stays.
      {"org_handles", Fate::kStays},
      // The public registry's append-only statements about the org.
      {"registry_statements", Fate::kStays},
      // The signer's: a CA key once claimed never serves another org, and
      // the org's keys are destroyed by the signer's retire, not deleted.
      {"signer_ca_claims", Fate::kStays},
      {"signer_keys", Fate::kStays},
      // Rows of the edge operator's org, which can't be deleted.
      {"edge_hosts", Fate::kStays},
  };
  return m;
}

class CatalogueTest : public OrgFixture {
 protected:
  // The schema's tables with an org_id column.
  std::vector<std::string> OrgTables() {
    std::vector<std::string> out;
    Result<store::Rows> rows = admin_->Query(
        ctx,
        "SELECT c.table_name::text FROM information_schema.columns c JOIN "
        "information_schema.tables t USING (table_schema, table_name) WHERE c.table_schema = "
        "'public' AND c.column_name = 'org_id' AND t.table_type = 'BASE TABLE' ORDER BY 1");
    EXPECT_TRUE(rows) << Text(rows);
    while (rows && rows->Next()) {
      std::string t;
      Status st = rows->Scan(&t);
      EXPECT_TRUE(st) << Text(st);
      out.push_back(std::move(t));
    }
    return out;
  }
  bool Can(const std::string& table, std::string_view right) {
    return Value(fmt::format("SELECT has_table_privilege('korvel_control', '{}', '{}')", table,
                             right)) == "true";
  }
};

// Every org table is in exactly one place; every name of the catalogue
// and of the exceptions is a table of the schema; control may delete what
// the purge deletes and may not delete what it leaves to the late purge.
TEST_F(CatalogueTest, EveryOrgTableHasItsPlace) {
  std::map<std::string, std::vector<std::string>> where;
  for (std::string_view t : OrgPurgeOrder) where[std::string(t)].push_back("OrgPurgeOrder");
  for (const auto& [t, why] : orgPurgeKept()) where[t].push_back("orgPurgeKept");
  for (const auto& [t, why] : orgPurgeLater()) where[t].push_back("orgPurgeLater");
  for (const auto& [t, fate] : Uncatalogued()) where[t].push_back("the exceptions");

  std::set<std::string> tables;
  for (const std::string& t : OrgTables()) {
    tables.insert(t);
    EXPECT_EQ(where[t].size(), 1u) << t << " is in " << where[t].size() << " places";
  }
  ASSERT_GT(tables.size(), OrgPurgeOrder.size());
  for (const auto& [t, places] : where) {
    // The tombstone's own row is keyed by its id.
    if (t == "orgs") continue;
    EXPECT_TRUE(tables.contains(t)) << t << " (" << places.front() << ") has no org_id column";
  }

  for (std::string_view t : OrgPurgeOrder) EXPECT_TRUE(Can(std::string(t), "DELETE")) << t;
  for (const auto& [t, why] : orgPurgeLater()) {
    EXPECT_FALSE(Can(t, "DELETE")) << t;
    EXPECT_TRUE(Can(t, "SELECT")) << t << " is counted";
  }
}

// After a purge the org has rows only in the tables kept, left to the late
// purge, or that outlive it; the trigger-kept indexes and the step-up rows
// are gone.
TEST_F(CatalogueTest, APurgeLeavesOnlyWhatOutlivesTheOrg) {
  OrgID org = SeedOrg();
  OrgID other = SeedOrg();
  std::string user = NewUser(org);
  std::string visitor = NewUser(other);
  std::string kid = NewKey();
  Sql(fmt::format(
      "UPDATE orgs SET status = 'leaving' WHERE id = '{0}';"
      "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, started_at, "
      "purge_after) VALUES ('odl_{0}', '{0}', 'owner', 'operator:local', 'active', 'leaving', "
      "now() - interval '15 days', now() - interval '1 day');"
      "INSERT INTO role_bindings (org_id, user_id, role) VALUES ('{0}', '{1}', 'owner');"
      "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) VALUES ('{0}', "
      "'r1', 'https://idp.example', 'c', 'v', 'viewer');"
      "INSERT INTO api_keys (org_id, id, name, secret_sha256, scopes, kind, created_by, "
      "expires_at) VALUES ('{0}', 'abcdefghijklmnop', 'k', '\\x{3}', '{{devices:read}}', 'read', "
      "'{1}', now() + interval '1 day');"
      "INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org) VALUES ('{0}', '{2}', "
      "'{4}', '{5}');"
      "INSERT INTO stepup_tickets (id, nonce, session_id, kid, org_id, verb, args_hash, "
      "expires_at) VALUES ('stp_{0}', '\\x{3}', 's', 'k', '{0}', 'v', 'h', now());"
      "INSERT INTO stepup_batch_open (ticket, session_id, kid, org_id, run_until) VALUES "
      "('stp_{0}', 's', 'k', '{0}', now())",
      org, user, kid, std::string(64, 'a'), visitor, other));
  SeedDevice(org, "d");
  for (const char* t : {"api_key_orgs", "issuer_orgs", "person_orgs", "outside_tech_orgs"})
    ASSERT_EQ(Count(fmt::format("FROM {} WHERE org_id = '{}'", t, org)), 1) << t;

  Status st = PurgeOrg(core, ctx, org).err;
  ASSERT_TRUE(st) << Text(st);

  for (const std::string& t : OrgTables()) {
    auto fate = Uncatalogued().find(t);
    if (orgPurgeKept().contains(t) || orgPurgeLater().contains(t) ||
        (fate != Uncatalogued().end() &&
         (fate->second == Fate::kStays || fate->second == Fate::kLateAudit)))
      continue;
    EXPECT_EQ(Count(fmt::format("FROM {} WHERE org_id = '{}'", t, org)), 0) << t;
  }
  EXPECT_GT(AuditLines(org), 0);
}

}  // namespace
}  // namespace korvel::core
