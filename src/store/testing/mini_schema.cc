/*
 * Builds a small row-secured schema and runs store tests against it. The SQL text becomes a
 * one-entry migration list, from which the suite's database is made once and then kept for all its
 * tests, so rows one test commits are there for the next. Each test gets its own store and a
 * superuser connection: writes go through the store under row security, while counts go round it.
 */
#include "store/testing/mini_schema.h"

#include "store/record.h"

namespace korvel::store::testing {

namespace {

// The default privileges come before the tables because they cover only objects created later.
// app_org() turns an unset or empty setting into NULL, and a comparison with NULL is not true, so
// an unscoped transaction sees no org rows. FORCE extends the policies to the tables' owner.
constexpr const char* kMini = R"sql(
CREATE FUNCTION app_org() RETURNS text LANGUAGE sql STABLE
  AS $$ SELECT NULLIF(current_setting('app.org_id', true), '') $$;
CREATE FUNCTION app_instance() RETURNS boolean LANGUAGE sql STABLE
  AS $$ SELECT coalesce(current_setting('app.instance', true), '') = 'on' $$;
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO korvel_backup;
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON SEQUENCES TO korvel_backup;

CREATE TABLE orgs (id text PRIMARY KEY);
ALTER TABLE orgs ENABLE ROW LEVEL SECURITY;
ALTER TABLE orgs FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON orgs USING (id = app_org()) WITH CHECK (id = app_org());

CREATE TABLE notes (org_id text NOT NULL, body text NOT NULL);
ALTER TABLE notes ENABLE ROW LEVEL SECURITY;
ALTER TABLE notes FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON notes USING (org_id = app_org()) WITH CHECK (org_id = app_org());

CREATE TABLE audit_lines (org_id text, line text NOT NULL);
ALTER TABLE audit_lines ENABLE ROW LEVEL SECURITY;
ALTER TABLE audit_lines FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON audit_lines
  USING (org_id = app_org() OR (org_id IS NULL AND app_instance()))
  WITH CHECK (org_id = app_org() OR (org_id IS NULL AND app_instance()));

CREATE TABLE counters (name text PRIMARY KEY, n bigint NOT NULL DEFAULT 0);

CREATE TABLE db_backups (
  tag text PRIMARY KEY,
  location text NOT NULL,
  sha256 text NOT NULL,
  bytes bigint NOT NULL,
  schema_version int NOT NULL,
  taken_at timestamptz NOT NULL DEFAULT now(),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

GRANT SELECT, INSERT, UPDATE, DELETE ON orgs, notes, audit_lines, counters TO korvel_control;
GRANT SELECT, INSERT ON db_backups TO korvel_control;
GRANT SELECT ON orgs, notes TO korvel_ro;
)sql";

}  // namespace

const std::vector<Migration>& MiniSchema() {
  // Never deleted, so the returned reference holds until the process exits.
  static const std::vector<Migration>* m = [] {
    auto r = ReadMigrations({{"0001_mini.sql", kMini}});
    return new std::vector<Migration>(std::move(*r));
  }();
  return *m;
}

void MiniStoreTest::SetUp() {
  DatabaseTest::SetUp();
  // A skip or fatal assertion returns only from the function it is in, so SetUp has to check after
  // each call.
  if (IsSkipped() || HasFatalFailure()) return;
  OpenStore();
  if (HasFatalFailure()) return;
  Result<std::unique_ptr<Conn>> a = Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(a) << a.error().text();
  admin = std::move(*a);
}

void MiniStoreTest::OpenStore(StoreOptions options) {
  if (store) store->Close();
  store.reset();
  Result<Store> s = Store::Open(ctx, db().control_url, std::move(options));
  ASSERT_TRUE(s) << s.error().text();
  store = std::move(*s);
}

void MiniStoreTest::TearDown() {
  // TearDown also runs after a skipped or failed SetUp, when there may be no store.
  if (store) store->Close();
  store.reset();
  admin.reset();
}

Status MiniStoreTest::MakeOrg(std::string_view org_id) {
  return store->InOrg(Founding(ctx, org_id), org_id, [&](Tx& tx) {
    // The id comes from the transaction's own scope, as the policy's WITH CHECK demands; a
    // duplicate fails on the primary key.
    return ExecOnly(ctx, tx, "INSERT INTO orgs (id) VALUES ($1)", Args(tx.OrgText()));
  });
}

void MiniStoreTest::EnsureOrgs(std::initializer_list<std::string_view> org_ids) {
  for (std::string_view id : org_ids) {
    // A failed count gives -1, not 0, so it never leads to an insert.
    if (Count("SELECT count(*) FROM orgs WHERE id = $1", Args(id)) == 0) {
      ASSERT_TRUE(MakeOrg(id));
    }
  }
}

int64_t MiniStoreTest::Count(std::string_view sql, const Params& args) {
  Result<int64_t> n = QueryOne<int64_t>(ctx, *admin, sql, args);
  EXPECT_TRUE(n) << n.error().text();
  return n ? *n : -1;
}

}  // namespace korvel::store::testing
