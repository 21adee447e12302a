// `korvel db` end to end against the scratch cluster: the answers' JSON,
// the exit codes (2 only for the fresh-backup demand), the lenient status,
// and the verbs that refuse before connecting.

#include "cmd/db/db.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/encoding.h"
#include "base/random.h"
#include "base/testing/shell.h"
#include "base/version.h"
#include "store/bootstrap.h"
#include "store/conn.h"
#include "store/migrate.h"
#include "store/record.h"
#include "store/testing/fixture.h"

namespace korvel::cmd::db {
namespace {

namespace fs = std::filesystem;
using store::testing::TestDatabase;

// What one run of the command left behind. The code starts at -1, which RunDb does not return, so
// an unfilled answer cannot pass for a result.
struct Answer {
  int code = -1;
  std::string out, err;
  // Output that is not a JSON object gives an empty object, so a lookup by key yields null and the
  // expectation fails with a readable message instead of an exception.
  boost::json::object json() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(out, ec);
    return !ec && v.is_object() ? v.as_object() : boost::json::object{};
  }
};

// The command has just written to the file, so its position is at the end and must be rewound
// before reading. The file is closed here and must not be used afterwards; a temporary file
// vanishes with that.
std::string Slurp(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Anything but a string is shown as its JSON in angle brackets, for example <null> for a missing
// key. A wrong type therefore fails the comparison visibly instead of throwing.
std::string S(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : "<" + boost::json::serialize(v) + ">";
}

// Runs the command inside the test process, so variables set with ScopedEnv are seen directly.
// Each stream has its own file, which lets tests check that a message went to the right one.
Answer Db(std::vector<std::string> args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Answer r;
  r.code = RunDb(args, out, err);
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

// Sets an environment variable for the life of the value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  // Removes the variable and does not bring back an earlier value. When two of these hold the same
  // name, the end of the inner one leaves it unset.
  ~ScopedEnv() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

// None of these cases sets a connection variable; each must be refused on its arguments alone. The
// streams matter too: usage and flag errors go to err, refusals by a verb go to out as JSON.
TEST(DbCommand, RefusalsBeforeAnyConnection) {
  Answer r = Db({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "usage: korvel db bootstrap|status|migrate|backup|purge-late|home-source [flags] "
            "[db|signed]\n");
  EXPECT_EQ(r.out, "");

  // The first argument is the verb, so --help is not parsed as a flag here.
  r = Db({"--help"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"unknown verb \\\"--help\\\"\",\n  \"ok\": false\n}\n");

  r = Db({"status", "--nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("flag provided but not defined: -nope"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // With a verb in front, -h does reach the flag parser, which prints the usage under the verb's
  // name.
  r = Db({"migrate", "-h"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Usage of korvel db migrate:"), std::string::npos) << r.err;

  r = Db({"backup", "--tag", "pre-1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"--tag and --dir are required\",\n  \"ok\": false\n}\n");

  // The equals sign with nothing after it replaces the default release with an empty one, which is
  // the only way to reach this refusal.
  r = Db({"migrate", "--release="});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.json()["error"], "migrate: release is required");

  r = Db({"bootstrap", "--db", "Bad"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.json()["error"], "bootstrap: invalid database name \"Bad\"");
}

// Gives each test an empty database of its own and a backup directory name, and removes both
// afterwards.
class DbCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_PG();
    auto d = store::testing::NewEmptyDatabase();
    ASSERT_TRUE(d) << d.error().text();
    db = *d;
    // Only the name is made here, with 8 random hex digits to keep parallel runs apart. The
    // directory itself appears when a backup is written.
    dir = fs::temp_directory_path() / ("korvel-db-" + HexEncode(RandomBytes(4)));
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, in which case the name is still empty and there is
    // nothing to drop.
    if (!db.name.empty()) (void)store::testing::DropDatabase(db);
    std::error_code ec;
    // The overload with an error code does not throw, and tests that made no backup have no
    // directory to remove.
    fs::remove_all(dir, ec);
  }
  TestDatabase db;
  fs::path dir;
  Context ctx = Context::Background();
};

// Follows one database through the backup rule: refused without a backup, refused with a stale
// one, let through with a fresh one, and free of the demand once nothing is pending.
TEST_F(DbCommandTest, MigrateNeedsAFreshBackupOnlyOverASchema) {
  auto files = store::Migrations();
  ASSERT_TRUE(files) << files.error().text();
  const int n = static_cast<int>(files->size());
  // These are the default variable names, so the commands below need no URL flags.
  ScopedEnv m("KORVEL_PG_MIGRATE", db.migrate_url);
  ScopedEnv b("KORVEL_PG_BACKUP", db.backup_url);

  // Up to the last file but one, as an earlier release would have left it.
  store::MigrateResult res;
  ASSERT_TRUE(store::MigrateWith(ctx, db.migrate_url, *files,
                                 store::MigrateOptions{.Release = "0.9.40", .Limit = n - 1}, &res));
  // The release defaults to that of this build. The tags below spell it out as 0.9.41, so they
  // have to move along with it.
  Answer r = Db({"migrate"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_EQ(r.json()["error"],
            "migrate: a fresh pre-<release> backup is required first (korvel db backup --tag "
            "pre-<release>)");
  EXPECT_EQ(r.json()["ok"], false);

  // A stale backup is the same demand, wrapped.
  auto admin = store::Conn::Connect(ctx, db.admin_url);
  ASSERT_TRUE(admin);
  // The row has the right tag and the current schema version, n - 1, which leaves its age of 25
  // hours as the reason for the refusal.
  ASSERT_TRUE((*admin)->Exec(
      ctx,
      "INSERT INTO db_backups (tag, location, sha256, bytes, schema_version, taken_at) "
      "VALUES ('pre-0.9.41', '/x', 'h', 1, $1, now() - interval '25 hours')",
      store::Args(n - 1)));
  r = Db({"migrate"});
  EXPECT_EQ(r.code, 2) << r.out;
  // The leading colon shows that the detail follows the general demand; the code stays 2 because
  // the wrapped error is still recognised.
  EXPECT_NE(S(r.json()["error"]).find(": pre-0.9.41 is stale (taken "), std::string::npos) << r.out;
  // Clears the stale row, so the next migrate can rely only on the backup taken below.
  ASSERT_TRUE((*admin)->Exec(ctx, "DELETE FROM db_backups"));

  r = Db({"backup", "--tag", "pre-0.9.41", "--dir", dir.string()});
  ASSERT_EQ(r.code, 0) << r.out;
  auto result = r.json()["result"].as_object();
  EXPECT_EQ(result["tag"], "pre-0.9.41");
  // The backup records the schema as it stood before the pending migration, hence n - 1 and not n.
  EXPECT_EQ(result["schema_version"], n - 1);
  EXPECT_EQ(S(result["location"]), (dir / "pre-0.9.41.dump").string());

  r = Db({"migrate"});
  ASSERT_EQ(r.code, 0) << r.out;
  // Compared as exact text to pin the layout. Only the top-level keys are sorted; inside the
  // result they keep the order of the record, so backup_tag comes after fresh_install. The single
  // applied file is the last one, at index n - 1.
  EXPECT_EQ(r.out,
            "{\n  \"ok\": true,\n  \"result\": {\n    \"applied\": [\n      \"" +
                (*files)[n - 1].Name +
                "\"\n    ],\n    \"fresh_install\": false,\n    \"backup_tag\": \"pre-0.9.41\",\n"
                "    \"version\": " +
                std::to_string(n) + "\n  }\n}\n");

  // A repeated run applies nothing: the list prints as null and the backup_tag key is left out
  // altogether.
  r = Db({"migrate"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(
      r.out,
      "{\n  \"ok\": true,\n  \"result\": {\n    \"applied\": null,\n    \"fresh_install\": false,\n"
      "    \"version\": " +
          std::to_string(n) + "\n  }\n}\n");

  // With nothing pending no backup is needed, whatever the release.
  r = Db({"migrate", "--release", "0.9.42"});
  EXPECT_EQ(r.code, 0) << r.out;
}

TEST_F(DbCommandTest, FreshInstallAndStatus) {
  ScopedEnv m("KORVEL_PG_MIGRATE", db.migrate_url);
  // The database has no tables yet, so both status queries fail, yet the answer is still ok with
  // version 0 and null backups.
  Answer r = Db({"status"});
  ASSERT_EQ(r.code, 0) << r.out;
  auto files = store::Migrations();
  ASSERT_TRUE(files);
  int n = static_cast<int>(files->size());
  EXPECT_EQ(r.out, "{\n  \"backups\": null,\n  \"binary_version\": " + std::to_string(n) +
                       ",\n  \"ok\": true,\n  \"schema_version\": 0\n}\n");

  // No backup was taken, and none is demanded, because there is no earlier schema to protect. All
  // n files are applied in one run.
  r = Db({"migrate"});
  ASSERT_EQ(r.code, 0) << r.out;
  auto result = r.json()["result"].as_object();
  EXPECT_EQ(result["fresh_install"], true);
  EXPECT_EQ(result["version"], n);
  EXPECT_EQ(result["applied"].as_array().size(), static_cast<size_t>(n));
  EXPECT_FALSE(result.contains("backup_tag"));

  auto admin = store::Conn::Connect(ctx, db.admin_url);
  ASSERT_TRUE(admin);
  // Row i is i hours old and also has schema version i, since the second argument serves both.
  // Newest first and cut at ten, the list runs from t0 to t9, while t10 and t11 drop out.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE((*admin)->Exec(
        ctx,
        "INSERT INTO db_backups (tag, location, sha256, bytes, schema_version, taken_at) "
        "VALUES ($1, '/x', 'h', 1, $2, now() - make_interval(hours => $2))",
        store::Args("t" + std::to_string(i), i)));
  r = Db({"status"});
  ASSERT_EQ(r.code, 0) << r.out;
  auto st = r.json();
  EXPECT_EQ(st["schema_version"], n);
  auto backups = st["backups"].as_array();
  ASSERT_EQ(backups.size(), 10u);
  EXPECT_EQ(backups[0].as_object().at("tag"), "t0");
  EXPECT_EQ(backups[9].as_object().at("tag"), "t9");
  EXPECT_EQ(backups[3].as_object().at("schema_version"), 3);
  EXPECT_TRUE(backups[0].as_object().contains("taken_at"));

  // Replaces the good URL for the rest of the test. Status forgives missing tables but not a
  // failed connection.
  ScopedEnv bad("KORVEL_PG_MIGRATE", "postgresql://x@/db?host=/nonexistent-korvel-dir");
  r = Db({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.json()["ok"], false);
}

// Checks the order of the refusals, the two exit codes, and that only a switch that went through
// is recorded.
TEST_F(DbCommandTest, HomeSourceShowsAndSwitchesUnderTheAuditsGuard) {
  ScopedEnv m("KORVEL_PG_MIGRATE", db.migrate_url);
  ASSERT_EQ(Db({"migrate"}).code, 0);
  Answer r = Db({"home-source", "db"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.json()["error"], "no instance row (run control once first)");
  // There is still no instance row, yet the error is about the word, so the word is checked before
  // the row is looked for.
  r = Db({"home-source", "legacy"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.json()["error"], "home_approval_source is db, signed or carried, not \"legacy\"");

  auto admin = store::Conn::Connect(ctx, db.admin_url);
  ASSERT_TRUE(admin);
  // An ASSERT inside a lambda leaves only the lambda, so the test itself goes on after a failed
  // statement.
  auto sql = [&](std::string_view q) { ASSERT_TRUE((*admin)->Exec(ctx, q)) << q; };
  // Only the id is given; the output below shows the column defaults, source db and an empty
  // audit.
  sql("INSERT INTO instance (controller_id) VALUES ('ctl_x')");
  r = Db({"home-source"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out,
            "{\n  \"audit_clean\": \"\",\n  \"deciding\": \"db\",\n  \"home_approval_source\": "
            "\"db\",\n  \"ok\": true\n}\n");

  // Without a clean audit on this build: exit 2, nothing changes.
  sql("UPDATE instance SET home_audit_clean = '0.0.1-other'");
  r = Db({"home-source", "signed"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_EQ(r.json()["error"],
            "home_approval_source signed needs a clean home-approval audit on this build first");
  // Asks again without a word to prove that the refused switch left the stored value alone.
  EXPECT_EQ(S(Db({"home-source"}).json()["home_approval_source"]), "db");

  // On this build, and a flag after the word is only a further word.
  sql("UPDATE instance SET home_audit_clean = '" + std::string(kRelease) + "'");
  // Flag parsing stops at the first positional word, so the words are signed, --migrate-url-env
  // and NOPE, and only the first is used. Had the flag counted, the URL would have come from NOPE.
  r = Db({"home-source", "signed", "--migrate-url-env", "NOPE"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(S(r.json()["home_approval_source"]), "signed");
  EXPECT_EQ(S(r.json()["deciding"]), "signed");
  EXPECT_EQ(S(r.json()["audit_clean"]), kRelease);

  // Every switch leaves the audited switch's instance line.
  auto lines =
      (*admin)->Query(ctx,
                      "SELECT actor || ' ' || verb || ' ' || subject || ' ' || detail::text "
                      "FROM audit WHERE org_id IS NULL ORDER BY id");
  ASSERT_TRUE(lines);
  std::vector<std::string> got;
  while (lines->Next()) {
    std::string l;
    ASSERT_TRUE(lines->Scan(&l));
    got.push_back(l);
  }
  // Exactly one line is expected: the three refused attempts and the runs that only show the
  // source leave none.
  EXPECT_EQ(got,
            std::vector<std::string>{
                "operator:local home-approval.source signed {\"to\": \"signed\", \"build\": \"" +
                std::string(kRelease) + "\", \"audit_clean\": \"" + std::string(kRelease) + "\"}"});
}

// Bootstrap must be repeatable and must name the role whose password is missing. It works on roles
// shared by the whole server, hence the lock.
TEST_F(DbCommandTest, BootstrapTwiceAndAMissingPassword) {
  std::string name = "korvel_cmd_" + HexEncode(RandomBytes(4));
  auto roles = store::testing::RolesLock::Take();  // no other test resets the roles meanwhile
  ASSERT_TRUE(roles) << roles.error().text();
  ScopedEnv admin("KTEST_ADMIN",
                  store::testing::WithUser(store::testing::ServerUrl(), "", "postgres"));
  // Held by pointer because a growing vector would otherwise copy the elements and destroy the old
  // ones, and each destructor would unset its variable.
  std::vector<std::unique_ptr<ScopedEnv>> pw;
  for (std::string_view role : store::kRoles) {
    std::string var = "KTEST_PW_" + std::string(role);
    // Spells the role the way the command does, giving for example KTEST_PW_KORVEL_SIGNER. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : var) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    pw.push_back(std::make_unique<ScopedEnv>(var, "pw-" + HexEncode(RandomBytes(4))));
  }
  std::vector<std::string> args = {
      "bootstrap", "--admin-url-env", "KTEST_ADMIN", "--password-env-prefix", "KTEST_PW_", "--db",
      name};
  // The second round meets the database and roles of the first and has to give the very same
  // answer.
  for (int i = 0; i < 2; ++i) {
    Answer r = Db(args);
    ASSERT_EQ(r.code, 0) << r.out;
    // The top-level keys are sorted, but the roles keep the order of store::kRoles.
    EXPECT_EQ(r.out, "{\n  \"database\": \"" + name +
                         "\",\n  \"ok\": true,\n  \"roles\": [\n    \"korvel_migrate\",\n    "
                         "\"korvel_control\",\n"
                         "    \"korvel_signer\",\n    \"korvel_ro\",\n    \"korvel_backup\",\n"
                         "    \"korvel_purge\"\n  ]\n}\n");
  }
  ::unsetenv("KTEST_PW_KORVEL_SIGNER");
  // The lookup now gives an empty password for this one role, which must stop the bootstrap.
  Answer r = Db(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.json()["error"], "bootstrap: no password for korvel_signer");
  auto c = store::Conn::Connect(
      ctx, store::testing::WithUser(store::testing::ServerUrl(), "", "postgres"));
  ASSERT_TRUE(c);
  // The fixture does not know this database, so the test drops it itself. FORCE ends sessions that
  // are still connected to it.
  ASSERT_TRUE((*c)->Exec(ctx, "DROP DATABASE " + store::QuoteIdent(name) + " WITH (FORCE)"));
}

// `korvel db <args>` run as its own process, with this process's
// environment; standard error is dropped.
Answer Korvel(const std::vector<std::string>& args) {
  // The arguments are joined with spaces and not quoted, so they must hold nothing the shell would
  // split or interpret.
  std::string cmd = KORVEL_BIN " db";
  for (const std::string& a : args) cmd += " " + a;
  cmd += " 2>/dev/null";
  korvel::testing::ShellRun run = korvel::testing::Shell(cmd);
  // The err member stays empty, as standard error was sent away above.
  return Answer{.code = run.rc, .out = std::move(run.out)};
}

class PurgeLateCommandTest : public store::testing::DatabaseTest {
 protected:
  // Runs as the administrator over a new connection each time. The text may hold several
  // statements, as the seed below does.
  void Sql(const std::string& sql) {
    auto c = store::Conn::Connect(ctx, db().admin_url);
    ASSERT_TRUE(c) << c.error().text();
    Status st = (*c)->ExecSimple(ctx, sql);
    ASSERT_TRUE(st) << st.error().text() << "\n" << sql;
  }
  Context ctx = Context::Background();
};

// The daily run as the purge login prints what it purged and trimmed, with
// keys in lexical order; a run with nothing to do prints null lists; any
// other login is refused by name and nothing is deleted.
TEST_F(PurgeLateCommandTest, RunsOnlyAsThePurgeLogin) {
  // Seeds one case for each step. org_gone is deleted, its purge time passed a day ago, and it
  // still has one reap plan, which gives reap_plans 1 under purged. org_live is active with a
  // signer audit row 400 days old, which gives signer_audit 1 under retention.
  Sql("INSERT INTO org_handles (org_id, handle) VALUES ('org_gone', 'gone'), ('org_live', 'live');"
      "INSERT INTO orgs (id, handle, display_name, v6_prefix, status) VALUES "
      "('org_gone', 'gone', '', 'fd00:1::/48', 'deleted'), "
      "('org_live', 'live', 'Live', 'fd00:2::/48', 'active');"
      "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, started_at, "
      "purge_after, purged_at) VALUES ('odl_1', 'org_gone', 'operator', 'operator:local', "
      "'active', 'deleted', now() - interval '15 days', now() - interval '1 day', "
      "now() - interval '1 minute');"
      "INSERT INTO reap_plans (org_id, run_id, plan, state) VALUES ('org_gone', 'r1', '{}', "
      "'applied');"
      "INSERT INTO signer_audit (org_id, ts, op, key_ref, purpose, subject, request_id) VALUES "
      "('org_live', now() - interval '400 days', 'IssueCert', 'sk', 'cert', 'dev', 'r1')");
  ScopedEnv control("KTEST_CONTROL_URL", db().control_url);
  // The control login connects without trouble and is then refused by its name, with exit code 1.
  Answer r = Korvel({"purge-late", "--purge-url-env", "KTEST_CONTROL_URL"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "{\n  \"error\": \"late purge: connected as korvel_control, not korvel_purge\",\n"
            "  \"ok\": false\n}\n");

  ScopedEnv purge("KORVEL_PG_PURGE", db().purge_url);
  r = Korvel({"purge-late"});
  ASSERT_EQ(r.code, 0) << r.out;
  // The counts of 1 also prove that the refused run before this one deleted nothing. Tables where
  // nothing was found are listed with 0, and org_live does not show up under purged.
  EXPECT_EQ(r.out, R"({
  "ok": true,
  "purged": [
    {
      "counts": {
        "bridge_tech_mints": 0,
        "nat_allocations": 0,
        "outside_devices": 0,
        "owner_credentials": 0,
        "purge_admin_idempotency": 0,
        "reap_plans": 1,
        "v0_feed": 0
      },
      "org": "org_gone",
      "phase": "tombstone"
    }
  ],
  "retention": [
    {
      "counts": {
        "devices_archive": 0,
        "issued_certs_archive": 0,
        "issued_certs_archive_probe": 0,
        "signer_audit": 1,
        "signer_audit_probe": 0
      },
      "org": "org_live"
    }
  ]
}
)");

  // The first run has used up both cases, so this one finds no work and both lists print as null.
  r = Korvel({"purge-late"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "{\n  \"ok\": true,\n  \"purged\": null,\n  \"retention\": null\n}\n");
}

}  // namespace
}  // namespace korvel::cmd::db
