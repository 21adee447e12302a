// A small schema for the store's own tests and benchmarks: the two scope
// functions, an org table and org-scoped tables under forced row security,
// an org-or-instance table, a table without row security and db_backups,
// with the grants the real schema gives korvel_control and korvel_backup.
// Immutable; safe from any thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "store/conn.h"
#include "store/migrate.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::store::testing {

const std::vector<Migration>& MiniSchema();

// A suite on the small schema with a store opened as korvel_control.
class MiniStoreTest : public DatabaseTest {
 protected:
  const std::vector<Migration>* Migrations() const override { return &MiniSchema(); }
  void SetUp() override;
  void TearDown() override;
  // Replaces `store` with one opened with these options (SetUp opens it
  // with the defaults).
  void OpenStore(StoreOptions options = {});
  // Creates the org row (scoped to it while it does not exist yet).
  Status MakeOrg(std::string_view org_id);
  // Creates each org row that is not there yet.
  void EnsureOrgs(std::initializer_list<std::string_view> org_ids);
  // One number read as the superuser, past row security.
  int64_t Count(std::string_view sql, const Params& args = {});

  Context ctx = Context::Background();
  std::optional<Store> store;
  std::unique_ptr<Conn> admin;  // the superuser on the suite's database
};

}  // namespace korvel::store::testing
