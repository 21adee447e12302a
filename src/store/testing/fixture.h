// Test databases on the throwaway PostgreSQL cluster named by KORVEL_TEST_PG
// (a superuser URL; scripts/pg-scratch starts one). Once per test process a
// template database is bootstrapped and migrated (with the embedded
// migrations, or a suite's own list); each suite then gets a fresh database
// copied from it. Safe when several test processes share the cluster: the
// roles and templates are made under a cluster-wide advisory lock.
// Thread-safe.
//
// Typical use:
//   class DevicesTest : public korvel::store::testing::DatabaseTest {};
//   TEST_F(DevicesTest, Insert) {
//     auto s = korvel::store::Store::Open(ctx, db().control_url);
//     ...
//   }
// Without KORVEL_TEST_PG a test is skipped, or fails when CI is set.
// The role URLs carry no passwords: the cluster must trust local logins,
// as the scratch cluster does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/conn.h"
#include "store/locks.h"
#include "store/migrate.h"

namespace korvel::store::testing {

// KORVEL_TEST_PG, or empty when unset.
std::string ServerUrl();

// The path of scripts/pg-scratch, for tests that start a second cluster of
// their own: under KORVEL_SOURCE_DIR (ctest names the source tree), else
// beside this file's folder.
std::string PgScratchScript();

// Skips the current test when there is no test cluster; under CI fails it
// instead. Use inside a test body or SetUp.
#define KORVEL_REQUIRE_PG()                                              \
  do {                                                                   \
    if (::korvel::store::testing::ServerUrl().empty()) {                 \
      if (std::getenv("CI")) FAIL() << "KORVEL_TEST_PG is not set (CI)"; \
      GTEST_SKIP() << "KORVEL_TEST_PG is not set";                       \
    }                                                                    \
  } while (0)

// One fresh database, migrated, with connection URLs for each role.
struct TestDatabase {
  std::string name;
  std::string admin_url;    // the cluster's superuser, on this database
  std::string migrate_url;  // korvel_migrate: owner of the schema
  std::string control_url;  // korvel_control
  std::string signer_url;   // korvel_signer
  std::string ro_url;       // korvel_ro
  std::string backup_url;   // korvel_backup
  std::string purge_url;    // korvel_purge
  // The URL of any of the six roles by name, or of the superuser for "".
  std::string UrlFor(std::string_view role) const;
};

// Makes a fresh database copied from a template migrated with `migrations`
// (the embedded migrations when null). The template is made once per
// distinct list and kept in the cluster for later processes.
Result<TestDatabase> NewDatabase(const std::vector<Migration>* migrations = nullptr);
// Makes an empty database (no migration applied) with the same roles and
// database grants, for tests of the migrator itself.
Result<TestDatabase> NewEmptyDatabase();
// Drops the database, ending its sessions.
Status DropDatabase(const TestDatabase& db);

// A URL like `base` but with another user, database and password (no
// password when empty).
std::string WithUser(std::string_view base, std::string_view user, std::string_view dbname,
                     std::string_view password = "");

// Holds the cluster-wide lock under which the fixture bootstraps the six
// roles. A test that resets the roles itself (a bootstrap) holds it for its
// whole run, so no other test process resets them in the meantime.
class RolesLock {
 public:
  static Result<std::unique_ptr<RolesLock>> Take();
  ~RolesLock();

 private:
  RolesLock() = default;
  std::unique_ptr<Conn> conn_;
  std::optional<SessionLock> lock_;
};

// The suite's database, as a member of a fixture: Open (from SetUp) makes
// it for the suite's first test, Drop (from TearDownTestSuite) drops it
// after its last. Suites run one after another, so the process holds one.
class SuiteDatabase {
 public:
  // Skips the test when there is no test cluster (fails it under CI);
  // makes the database, migrated with `migrations`, unless the suite has
  // one.
  void Open(const std::vector<Migration>* migrations = nullptr);
  static void Drop();
  const TestDatabase& db() const { return *db_; }

 private:
  static std::optional<TestDatabase> db_;
};

// A suite with one fresh database, made for its first test and dropped
// after its last. Override Migrations() to migrate with other files.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { suite_database.Open(Migrations()); }
  static void TearDownTestSuite() { SuiteDatabase::Drop(); }
  virtual const std::vector<Migration>* Migrations() const { return nullptr; }
  const TestDatabase& db() const { return suite_database.db(); }

  SuiteDatabase suite_database;
};

}  // namespace korvel::store::testing
