// The migrator with migration sets of its own: reading and naming, fresh
// installs, the backup precondition, the refusals, a failing migration, and
// two migrators at once. Each case starts from an empty database.

#include "store/migrate.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/sha256.h"
#include "store/conn.h"
#include "store/record.h"
#include "store/testing/fixture.h"

namespace korvel::store {
namespace {

using std::chrono::hours;

// The first migration has to create db_backups, because any later run with pending files looks up
// its backup there.
constexpr const char* kInit = R"sql(
CREATE TABLE db_backups (
  tag text PRIMARY KEY, location text NOT NULL, sha256 text NOT NULL, bytes bigint NOT NULL,
  schema_version int NOT NULL, taken_at timestamptz NOT NULL DEFAULT now());
CREATE TABLE t1 (x int);
)sql";

// A rejected set fails the test without stopping it and yields an empty list, so the returned
// value can be used either way.
std::vector<Migration> Set(std::vector<MigrationFile> files) {
  auto m = ReadMigrations(files);
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : std::vector<Migration>{};
}

// Shared by the tests, which copy it before editing. The third file holds two statements, so a
// file must be able to run as a script.
const std::vector<MigrationFile> kThree = {
    {"0001_init.sql", kInit},
    {"0002_two.sql", "CREATE TABLE t2 (x int);"},
    {"0003_three.sql", "CREATE TABLE t3 (x int); INSERT INTO t3 VALUES (1);"},
};

TEST(ReadMigrations, NamesOrderAndGaps) {
  struct Case {
    std::vector<std::string> names;
    std::string want;  // empty: accepted
  };
  // In the first case the hyphenated name is reported and not the gap between 1 and 7, because
  // names are all parsed before the numbering is checked.
  const Case cases[] = {
      {{"0001_init.sql", "0007-dns.sql"}, R"(migrate: bad migration file name "0007-dns.sql")"},
      {{"x_init.sql"}, R"(migrate: bad migration file name "x_init.sql")"},
      {{"0001_init.txt"}, R"(migrate: bad migration file name "0001_init.txt")"},
      {{"_init.sql"}, R"(migrate: bad migration file name "_init.sql")"},
      {{"0001_a.sql", "0002_b.sql", "0003_c.sql", "0004_d.sql", "0006_f.sql", "0007_g.sql"},
       "migrate: migrations must be numbered 1..n without gaps; got 6 at position 5"},
      {{"0001_a.sql", "0002_b.sql", "0002_c.sql"},
       "migrate: migrations must be numbered 1..n without gaps; got 2 at position 3"},
      {{"0002_b.sql"},
       "migrate: migrations must be numbered 1..n without gaps; got 2 at position 1"},
      {{"0003_c.sql", "0001_a.sql", "0002_b.sql"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::vector<MigrationFile> files;
    // The contents are the same throughout, since only names decide these cases.
    for (const std::string& n : c.names) files.push_back({n, "SELECT 1;"});
    auto m = ReadMigrations(files);
    if (c.want.empty()) {
      ASSERT_TRUE(m) << m.error().text();
      for (size_t i = 0; i < m->size(); ++i) EXPECT_EQ((*m)[i].Version, static_cast<int>(i + 1));
    } else {
      ASSERT_FALSE(m) << c.names.size();
      EXPECT_EQ(m.error().text(), c.want);
    }
  }
  auto m = ReadMigrations({{"0001_init.sql", "abc"}});
  ASSERT_TRUE(m);
  // The well-known SHA-256 example for the input "abc", which also fixes the lower-case hex form
  // stored in the database.
  EXPECT_EQ((*m)[0].SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ((*m)[0].Name, "0001_init.sql");
  EXPECT_EQ((*m)[0].SQL, "abc");
}

TEST(EmbeddedMigrations, CarryTheFolderByteForByte) {
  // A map makes the comparison independent of readdir's order, which is unspecified.
  std::map<std::string, std::string> folder;
  DIR* d = ::opendir(KORVEL_STORE_MIGRATIONS_DIR);
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (!n.ends_with(".sql")) continue;
    // Binary mode prevents any newline translation, which would hide or invent a difference in
    // bytes.
    std::ifstream in(std::string(KORVEL_STORE_MIGRATIONS_DIR) + "/" + n, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    folder[n] = ss.str();
  }
  ::closedir(d);
  std::map<std::string, std::string> embedded;
  for (const MigrationFile& f : EmbeddedMigrationFiles()) embedded[f.Name] = f.Bytes;
  // Comparing whole maps catches a file that is missing, left over or changed.
  EXPECT_EQ(embedded, folder);
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_PG();
    auto d = testing::NewEmptyDatabase();
    ASSERT_TRUE(d) << d.error().text();
    db = *d;
  }
  void TearDown() override {
    // The name stays empty when SetUp ended before a database was made, and then there is nothing
    // to drop.
    if (!db.name.empty()) (void)testing::DropDatabase(db);
  }

  Status Run(const std::vector<Migration>& files, MigrateOptions opts, MigrateResult* res) {
    // Fills in the release that matches the tag 'pre-1.2.3' written by Backup. A test of the empty
    // release therefore has to call MigrateWith itself.
    if (opts.Release.empty()) opts.Release = "1.2.3";
    return MigrateWith(ctx, db.migrate_url, files, opts, res);
  }
  MigrateResult MustRun(const std::vector<Migration>& files, MigrateOptions opts = {}) {
    MigrateResult res;
    Status st = Run(files, opts, &res);
    EXPECT_TRUE(st) << st.error().text();
    return res;
  }
  // Opens a new connection on each call, which closes when the returned pointer goes away. It does
  // not check for failure, so it needs a reachable database.
  std::unique_ptr<Conn> Admin() { return std::move(*Conn::Connect(ctx, db.admin_url)); }
  // The age is taken from the database's clock. The tag is the table's primary key, so an earlier
  // row must be deleted before this is called again.
  void Backup(std::string_view interval_ago, int schema) {
    ASSERT_TRUE(Admin()->Exec(
        ctx,
        "INSERT INTO db_backups (tag, location, sha256, bytes, schema_version, taken_at) "
        "VALUES ('pre-1.2.3', '/x', 'h', 1, $1, now() - $2::interval)",
        Args(schema, interval_ago)));
  }
  // Reads the stored time back, so that the expected message and the clock below use the exact
  // value the migrator will see.
  Time TakenAt() {
    return *QueryOne<Time>(ctx, *Admin(),
                           "SELECT taken_at FROM db_backups WHERE tag = 'pre-1.2.3'");
  }

  Context ctx = Context::Background();
  testing::TestDatabase db;
};

TEST_F(MigrateTest, FreshInstallThenNothingPending) {
  auto files = Set(kThree);
  MigrateResult res = MustRun(files);
  EXPECT_EQ(
      json::Marshal(res),
      R"({"applied":["0001_init.sql","0002_two.sql","0003_three.sql"],"fresh_install":true,"version":3})");
  auto admin = Admin();
  Result<Rows> r = admin->Query(
      ctx, "SELECT version, name, sha256, backup_tag FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(r);
  int i = 0;
  while (r->Next()) {
    int32_t v;
    std::string name, sha;
    // Optional because the tag of a fresh install is stored as NULL, which is not the same as an
    // empty string.
    std::optional<std::string> tag;
    ASSERT_TRUE(r->Scan(&v, &name, &sha, &tag));
    EXPECT_EQ(v, i + 1);
    EXPECT_EQ(name, files[i].Name);
    EXPECT_EQ(sha, files[i].SHA256);
    EXPECT_FALSE(tag.has_value());
    ++i;
  }
  EXPECT_EQ(i, 3);
  // The control role may read the bookkeeping.
  auto control = Conn::Connect(ctx, db.control_url);
  ASSERT_TRUE(control);
  EXPECT_EQ(*QueryOne<int64_t>(ctx, **control, "SELECT count(*) FROM schema_migrations"), 3);

  // With nothing pending the run returns before any backup check, so it succeeds although none was
  // ever recorded.
  res = MustRun(files);
  EXPECT_EQ(json::Marshal(res), R"({"applied":null,"fresh_install":false,"version":3})");
}

TEST_F(MigrateTest, BackupPrecondition) {
  auto files = Set(kThree);
  // Stops at schema 2, leaving the third file pending on a database that is no longer empty; that
  // is when a backup is required.
  MustRun(files, {.Limit = 2});
  MigrateResult res;
  Status st = Run(files, {}, &res);
  ASSERT_FALSE(st);
  // No backup row exists at all, so the error comes back unwrapped. The stale cases further down
  // wrap it and are matched with Is instead.
  EXPECT_TRUE(st.error().SameAs(kErrBackupRequired));
  EXPECT_EQ(st.error().text(),
            "migrate: a fresh pre-<release> backup is required first (korvel db backup --tag "
            "pre-<release>)");
  EXPECT_EQ(res.version, 2);

  // One hour past the default limit of 24 hours, with the right schema, so age alone causes the
  // refusal.
  Backup("25 hours", 2);
  st = Run(files, {}, &res);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrBackupRequired));
  EXPECT_EQ(st.error().text(), kErrBackupRequired.text() + ": pre-1.2.3 is stale (taken " +
                                   FormatRFC3339(TakenAt()) + " at schema 2; now at 2)");

  ASSERT_TRUE(Admin()->Exec(ctx, "DELETE FROM db_backups"));
  // Now the age is fine but the schema is one behind, so the other half of the condition refuses
  // it.
  Backup("1 hour", 1);
  st = Run(files, {}, &res);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("at schema 1; now at 2)"), std::string::npos)
      << st.error().text();

  // Exactly the maximum age is still fresh.
  ASSERT_TRUE(Admin()->Exec(ctx, "UPDATE db_backups SET schema_version = 2"));
  Time taken = TakenAt();
  // The clock is fixed at exactly five hours after the backup, so the age equals the limit and
  // does not exceed it.
  res = MustRun(files, {.MaxBackupAge = hours(5), .Clock = [&] { return taken + hours(5); }});
  EXPECT_EQ(
      json::Marshal(res),
      R"({"applied":["0003_three.sql"],"fresh_install":false,"backup_tag":"pre-1.2.3","version":3})");
  EXPECT_EQ(*QueryOne<std::string>(ctx, *Admin(),
                                   "SELECT backup_tag FROM schema_migrations WHERE version = 3"),
            "pre-1.2.3");
}

TEST_F(MigrateTest, Refusals) {
  auto files = Set(kThree);
  MustRun(files);
  MigrateResult res;

  // An edited file is refused before the version check.
  auto edited = kThree;
  // Even an added SQL comment changes the hash, and that is enough for a refusal.
  edited[0].Bytes += "\n-- a later edit";
  // Two files against a database at version 3 would also be refused as too old, so this shows
  // which of the two errors wins.
  Status st = Run(Set({edited[0], edited[1]}), {}, &res);
  EXPECT_EQ(st.error().text(),
            "migrate: 0001_init.sql was edited after it was applied (forward-only)");

  // The limit makes the run see only two files, which stands in for an older executable.
  st = Run(files, {.Limit = 2}, &res);
  EXPECT_EQ(st.error().text(), "migrate: the database is at version 3, newer than this binary (2)");

  st = Run(files, {.Release = ""}, &res);
  ASSERT_TRUE(st);  // Run fills in a release; ask without one directly:
  st = MigrateWith(ctx, db.migrate_url, files, MigrateOptions{}, &res);
  EXPECT_EQ(st.error().text(), "migrate: release is required");

  // libpq takes a host that starts with a slash as a socket directory. This one does not exist, so
  // connecting fails without any network.
  st = MigrateWith(ctx, "postgresql://x@/db?host=/nonexistent-korvel-dir", files,
                   MigrateOptions{.Release = "1"}, &res);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("migrate: connect: ")) << st.error().text();
}

TEST_F(MigrateTest, FailingMigrationKeepsTheEarlierOnes) {
  // The bad file starts with a valid statement, so the test can show that no part of a failed file
  // stays behind.
  auto files = Set({kThree[0], kThree[1], {"0003_bad.sql", "CREATE TABLE t3 (x int); NOPE;"}});
  MigrateResult res;
  // No backup is asked for: the need is decided once, at the start, when the database was still
  // empty.
  Status st = Run(files, {}, &res);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "migrate: 0003_bad.sql: ERROR: syntax error at or near \"NOPE\" (SQLSTATE 42601)");
  // The result lists the two files that were committed before the failure, and the version stops
  // at 2.
  EXPECT_EQ(json::Marshal(res),
            R"({"applied":["0001_init.sql","0002_two.sql"],"fresh_install":true,"version":2})");
  auto admin = Admin();
  EXPECT_EQ(*QueryOne<int64_t>(ctx, *admin, "SELECT max(version) FROM schema_migrations"), 2);
  EXPECT_EQ(
      *QueryOne<int64_t>(ctx, *admin, "SELECT count(*) FROM pg_tables WHERE tablename = 't3'"), 0);
  // The lock went with the run.
  EXPECT_EQ(
      *QueryOne<int64_t>(ctx, *admin,
                         "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                         "(SELECT oid FROM pg_database WHERE datname = current_database())"),
      0);
}

TEST_F(MigrateTest, TwoMigratorsAtOnce) {
  // The half-second sleep keeps the first migrator busy under its lock long enough for the second
  // to arrive and have to wait.
  auto files =
      Set({kThree[0], {"0002_slow.sql", "SELECT pg_sleep(0.5); CREATE TABLE t2 (x int);"}});
  MigrateResult a, b;
  Status sa, sb;
  // Each thread has its own status and result, which are read only after both joins.
  std::thread ta([&] { sa = Run(files, {}, &a); });
  std::thread tb([&] { sb = Run(files, {}, &b); });
  ta.join();
  tb.join();
  ASSERT_TRUE(sa) << sa.error().text();
  ASSERT_TRUE(sb) << sb.error().text();
  // Either thread may win, so the test checks only that exactly one has a list of applied files.
  EXPECT_NE(a.applied.has_value(), b.applied.has_value());  // one did it all, one found nothing
  // The one that waited reports version 2 as well, because it reads the recorded rows after
  // getting the lock.
  EXPECT_EQ(a.version, 2);
  EXPECT_EQ(b.version, 2);
}

}  // namespace
}  // namespace korvel::store
