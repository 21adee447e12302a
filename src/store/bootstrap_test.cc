// Bootstrap (roles reset with verifiers made on the client, the database
// created once and closed to PUBLIC) and backup (patterns, the reserved
// file, modes, the dump tool's environment and failures, the record).

#include "store/bootstrap.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "store/conn.h"
#include "store/record.h"
#include "store/testing/fixture.h"
#include "store/testing/mini_schema.h"

namespace korvel::store {
namespace {

namespace fs = std::filesystem;
using Passwords = std::map<std::string, std::string, std::less<>>;

Context ctx = Context::Background();

// True iff a stored "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>"
// verifier was made from `password`.
bool ScramMatches(const std::string& stored, const std::string& password) {
  // With "SCRAM-SHA-256$4096:..." d1 is 13 and colon is 18, so the iteration count is the four
  // characters from 14. Base64 uses neither '$' nor ':', so the separators cannot turn up inside
  // the salt or the keys.
  size_t d1 = stored.find('$'), colon = stored.find(':'), d2 = stored.find('$', d1 + 1),
         colon2 = stored.find(':', d2);
  // An MD5 verifier has no '$', so the whole of it is compared with the scheme name and the answer
  // is false. A missing second '$' leaves colon2 at npos as well.
  if (stored.substr(0, d1) != "SCRAM-SHA-256" || colon == std::string::npos ||
      colon2 == std::string::npos)
    return false;
  int iter = std::stoi(stored.substr(d1 + 1, colon - d1 - 1));
  auto salt = StdB64Decode(stored.substr(colon + 1, d2 - colon - 1));
  auto stored_key = StdB64Decode(stored.substr(d2 + 1, colon2 - d2 - 1));
  if (!salt || !stored_key) return false;
  unsigned char salted[32], client_key[32];
  unsigned int len = 0;
  // StoredKey is SHA-256 over HMAC(PBKDF2(password, salt, iterations), "Client Key"), so the same
  // three steps are done here without the code under test. The password goes in as raw bytes,
  // which fits the ASCII passwords of these tests. The ServerKey half is not compared.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt->data(),
                    static_cast<int>(salt->size()), iter, EVP_sha256(), 32, salted);
  HMAC(EVP_sha256(), salted, 32, reinterpret_cast<const unsigned char*>("Client Key"), 10,
       client_key, &len);
  Digest want = Sha256(std::span<const uint8_t>(client_key, 32));
  return Bytes(want.begin(), want.end()) == *stored_key;
}

// Holds an administrator's connection to the "postgres" database, from which a test looks at the
// catalogues after Bootstrap has run over a connection string of its own. It has to be another
// database than the one created, because PostgreSQL does not drop the database a session is
// connected to.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_PG();
    admin = testing::WithUser(testing::ServerUrl(), "", "postgres");
    auto c = Conn::Connect(ctx, admin);
    ASSERT_TRUE(c) << c.error().text();
    conn = std::move(*c);
    // Four random bytes give eight hex digits, so that runs at the same time do not meet in one
    // database name.
    dbname = "korvel_boot_" + HexEncode(RandomBytes(4));
    // Roles belong to the whole server and not to one database, so the random name above does not
    // keep two test processes apart; the lock does.
    auto l = testing::RolesLock::Take();
    ASSERT_TRUE(l) << l.error().text();
    roles = std::move(*l);
  }
  void TearDown() override {
    // conn is still null when SetUp stopped early. IF EXISTS covers the tests in which no database
    // is made, and FORCE ends sessions that would block the drop. The roles stay, with whatever
    // passwords the test gave them last.
    if (conn)
      (void)conn->Exec(ctx, "DROP DATABASE IF EXISTS " + QuoteIdent(dbname) + " WITH (FORCE)");
  }
  // Reads pg_authid because pg_roles shows asterisks in place of the verifier; by default only a
  // superuser may read it.
  std::string Verifier(std::string_view role) {
    return *QueryOne<std::string>(
        ctx, *conn, "SELECT rolpassword FROM pg_authid WHERE rolname = $1", Args(role));
  }
  bool DatabaseExists() {
    return *QueryOne<bool>(
        ctx, *conn, "SELECT EXISTS (SELECT 1 FROM pg_database WHERE datname = $1)", Args(dbname));
  }
  // Makes new random passwords on each call, so a verifier left by an earlier Bootstrap cannot
  // match the later set.
  Passwords Fresh() {
    Passwords pw;
    for (std::string_view r : kRoles)
      pw[std::string(r)] = "pw-" + std::string(r) + "-" + HexEncode(RandomBytes(4));
    return pw;
  }

  std::string admin, dbname;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<testing::RolesLock> roles;  // no other process resets the roles meanwhile
};

TEST_F(BootstrapTest, DatabaseNamePattern) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The table pins the form: a lower-case letter or underscore first, digits allowed after it, 1
  // to 63 characters. PostgreSQL cuts identifiers at 63 bytes in its default build, so a longer
  // name would end up as a different one.
  const Case cases[] = {{"korvel", true},
                        {"_k", true},
                        {"k0_9", true},
                        {std::string(63, 'a'), true},
                        {std::string(64, 'a'), false},
                        {"Korvel", false},
                        {"1db", false},
                        {"a-b", false},
                        {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(DatabaseNameForm(c.name), c.ok) << c.name;
    if (c.ok) continue;
    // Refused before connecting: the URL goes nowhere.
    Status st = Bootstrap(ctx, "postgresql://x@/db?host=/nonexistent-korvel-dir", c.name, Fresh());
    EXPECT_EQ(st.error().text(), "bootstrap: invalid database name " + Quote(c.name));
  }
}

TEST_F(BootstrapTest, TwiceResetsRolesAndKeepsTheDatabase) {
  Passwords pw = Fresh();
  // Quotes and a backslash would end or change an SQL literal that was put together without
  // escaping.
  pw["korvel_ro"] = "it's a 'quoted' pass\\word";
  // The session would store a clear password as MD5: a SCRAM verifier in
  // the catalogue shows the password never reached the server.
  std::string md5_admin = admin + "&options=-c%20password_encryption%3Dmd5";
  ASSERT_TRUE(Bootstrap(ctx, md5_admin, dbname, pw));
  for (std::string_view r : kRoles) EXPECT_TRUE(ScramMatches(Verifier(r), pw[std::string(r)])) << r;
  // Shows that ScramMatches can also say no, and that the password was not cut off at the
  // backslash.
  EXPECT_FALSE(ScramMatches(Verifier("korvel_ro"), "it's a 'quoted' pass"));
  EXPECT_TRUE(DatabaseExists());
  EXPECT_EQ(
      *QueryOne<std::string>(
          ctx, *conn, "SELECT pg_get_userbyid(datdba)::text FROM pg_database WHERE datname = $1",
          Args(dbname)),
      "korvel_migrate");
  // PUBLIC has nothing on the database; the six roles may connect.
  EXPECT_FALSE(*QueryOne<bool>(ctx, *conn, "SELECT has_database_privilege('public', $1, 'CONNECT')",
                               Args(dbname)));
  // has_database_privilege says yes for any superuser, so this answer only means something
  // together with the rolsuper check in the next loop.
  for (std::string_view r : kRoles)
    EXPECT_TRUE(*QueryOne<bool>(ctx, *conn, "SELECT has_database_privilege($1, $2, 'CONNECT')",
                                Args(r, dbname)))
        << r;
  struct Attrs {
    std::string rolname;
    bool rolsuper, rolcreatedb, rolcreaterole, rolbypassrls, rolinherit, rolcanlogin;
  };
  for (std::string_view r : kRoles) {
    auto row = conn->QueryRow(
        ctx,
        "SELECT rolsuper, rolcreatedb, rolcreaterole, rolbypassrls, rolinherit, rolcanlogin "
        "FROM pg_roles WHERE rolname = $1",
        Args(r));
    Attrs a;
    // Scan fills its destinations by position, so their order has to follow the SELECT list.
    ASSERT_TRUE(row.Scan(&a.rolsuper, &a.rolcreatedb, &a.rolcreaterole, &a.rolbypassrls,
                         &a.rolinherit, &a.rolcanlogin));
    EXPECT_FALSE(a.rolsuper || a.rolcreatedb || a.rolcreaterole || a.rolinherit) << r;
    EXPECT_TRUE(a.rolcanlogin) << r;
    // pg_dump turns row_security off and fails on a table whose policies would filter its rows, so
    // the dumping role needs BYPASSRLS; no other role may have it.
    EXPECT_EQ(a.rolbypassrls, r == "korvel_backup") << r;
  }

  // The second run meets an existing database, where a plain CREATE DATABASE would fail. It must
  // succeed all the same and replace each password.
  Passwords again = Fresh();
  ASSERT_TRUE(Bootstrap(ctx, admin, dbname, again));
  for (std::string_view r : kRoles)
    EXPECT_TRUE(ScramMatches(Verifier(r), again[std::string(r)])) << r;
}

TEST_F(BootstrapTest, MissingPasswordStopsAtThatRole) {
  Passwords pw = Fresh();
  pw.erase("korvel_purge");
  // Read before the call, so that the check further down can tell an untouched role from one that
  // was reset. This needs the role to exist already.
  std::string purge_before = Verifier("korvel_purge");
  Status st = Bootstrap(ctx, admin, dbname, pw);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "bootstrap: no password for korvel_purge");
  // The call is not all or nothing: a role handled before the failing one keeps its new password.
  EXPECT_TRUE(ScramMatches(Verifier("korvel_backup"), pw["korvel_backup"]));  // reset before it
  EXPECT_EQ(Verifier("korvel_purge"), purge_before);
  // The roles come before the database, so a missing password means that no database is created.
  EXPECT_FALSE(DatabaseExists());
  // An empty password counts as a missing one and gives the same message.
  pw["korvel_purge"] = "";
  EXPECT_EQ(Bootstrap(ctx, admin, dbname, pw).error().text(),
            "bootstrap: no password for korvel_purge");
}

TEST(SplitPassword, Table) {
  struct Case {
    std::string in, url, password;
  };
  // The password comes back decoded ("s3cr%3At" gives "s3cr:t") and the rest keeps its form. When
  // password was the only query parameter, the '?' goes too. The keyword form is written anew,
  // with each value quoted and the keys in an order that need not be that of the input.
  const Case cases[] = {
      {"postgresql://korvel_backup:s3cr%3At@/korvel?host=/run/pg",
       "postgresql://korvel_backup@/korvel?host=/run/pg", "s3cr:t"},
      {"postgresql://u@h:5432/d", "postgresql://u@h:5432/d", ""},
      {"postgres://u@h/d?password=p&sslmode=disable", "postgres://u@h/d?sslmode=disable", "p"},
      {"postgresql://u@h/d?password=p", "postgresql://u@h/d", "p"},
      {"host=/tmp user=u password='a b' dbname=d", "user='u' dbname='d' host='/tmp'", "a b"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    auto r = SplitPassword(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->first, c.url) << c.in;
    EXPECT_EQ(r->second, c.password) << c.in;
  }
  // The IPv6 bracket is never closed, so parsing fails. libpq's own message for such a string
  // quotes all of it, so the error must not be passed on with the password inside.
  auto bad = SplitPassword("postgresql://u:secret@[bad/d");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().find("secret"), std::string::npos);
}

// Gives each test a database with the small schema and the path of a backup directory that does
// not exist yet.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_PG();
    auto d = testing::NewDatabase(&testing::MiniSchema());
    ASSERT_TRUE(d) << d.error().text();
    db = *d;
    // Only the path is chosen here. Creating it would hide the modes Backup gives to new
    // directories and the check that a refused call creates nothing.
    dir = fs::temp_directory_path() / ("korvel-backup-" + HexEncode(RandomBytes(4)));
  }
  void TearDown() override {
    if (!db.name.empty()) (void)testing::DropDatabase(db);
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A stand-in dump tool that writes its arguments and PGPASSWORD into the
  // file it is given (or nothing at all).
  std::string FakeTool(bool writes = true) {
    fs::create_directories(dir.parent_path());
    // The script lies beside dir and not in it, so removing dir leaves it behind and the
    // destructor unlinks it. Later calls in the same test overwrite the same path.
    std::string path = dir.string() + "-tool.sh";
    std::ofstream f(path);
    f << "#!/bin/sh\n";
    if (writes) {
      // The loop takes the output path from the argument that starts with --file=, so
      // --file=/tmp/x/a.dump gives /tmp/x/a.dump. ${PGPASSWORD-unset} prints "unset" only when the
      // variable is missing; one that is set but empty prints as nothing.
      f << "for a in \"$@\"; do case \"$a\" in --file=*) out=\"${a#--file=}\";; esac; done\n"
           "{ printf '%s\\n' \"$@\"; printf 'PGPASSWORD=%s\\n' \"${PGPASSWORD-unset}\"; } > "
           "\"$out\"\n";
    }
    // Closed before the script is run: this flushes the text, and Linux refuses to execute a file
    // that is still open for writing.
    f.close();
    ::chmod(path.c_str(), 0755);
    tools.push_back(path);
    return path;
  }
  // Binary mode keeps the byte count exact. A file that cannot be opened reads as an empty string.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ~BackupTest() override {
    for (const std::string& t : tools) ::unlink(t.c_str());
  }

  testing::TestDatabase db;
  fs::path dir;
  std::vector<std::string> tools;
};

TEST_F(BackupTest, RealDumpIsRecordedWithItsModes) {
  // Two missing levels, so that the modes of both created directories can be checked below.
  fs::path nested = dir / "vault" / "inner";
  auto r = Backup(ctx, "pg_dump", db.backup_url, db.migrate_url, nested.string(), "pre-1.2.3");
  ASSERT_TRUE(r) << r.error().text();
  std::string path = (nested / "pre-1.2.3.dump").string();
  EXPECT_EQ(r->location, path);
  EXPECT_EQ(r->tag, "pre-1.2.3");
  EXPECT_EQ(r->schema_version, 1);
  std::string bytes = Read(path);
  EXPECT_TRUE(bytes.starts_with("PGDMP"));  // the custom format
  EXPECT_EQ(r->bytes, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(r->sha256, Sha256Hex(bytes));
  // The mask drops special bits such as setgid, which a parent directory may pass on, and leaves
  // the modes to compare: 0600 for the file, 0700 for the directories.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "vault").permissions() & fs::perms::all, fs::perms::owner_all);
  // Reads the row back over a separate connection, so the stored record is checked and not just
  // the returned struct.
  auto conn = Conn::Connect(ctx, db.admin_url);
  ASSERT_TRUE(conn);
  auto row = (*conn)->QueryRow(
      ctx, "SELECT location, sha256, bytes, schema_version FROM db_backups WHERE tag = $1",
      Args("pre-1.2.3"));
  std::string loc, sha;
  int64_t n = 0, sv = 0;
  ASSERT_TRUE(row.Scan(&loc, &sha, &n, &sv));
  EXPECT_EQ(loc, path);
  EXPECT_EQ(sha, r->sha256);
  EXPECT_EQ(n, r->bytes);
  EXPECT_EQ(sv, 1);
  EXPECT_EQ(json::Marshal(*r), R"({"tag":"pre-1.2.3","location":")" + path + R"(","sha256":")" +
                                   r->sha256 + R"(","bytes":)" + std::to_string(r->bytes) +
                                   R"(,"schema_version":1})");

  // A second backup with the tag into the same directory finds the name taken.
  std::string before = Read(path);
  // This tool truncates its output path as soon as it runs, so unchanged bytes show that the taken
  // name was found first.
  std::string tool = FakeTool();
  auto again = Backup(ctx, tool, db.backup_url, db.migrate_url, nested.string(), "pre-1.2.3");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "backup: open " + path + ": file exists");
  EXPECT_EQ(Read(path), before);
}

TEST_F(BackupTest, TagPatternAndTool) {
  // The tag becomes the file name. A leading '-' or '.', an upper-case letter, an empty tag and 64
  // characters are all refused.
  for (std::string tag : std::vector<std::string>{"Pre-1", "-x", ".x", "", std::string(64, 'a')}) {
    auto r = Backup(ctx, "pg_dump", "", "postgresql://x@/db?host=/nonexistent-korvel-dir",
                    dir.string(), tag);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "backup: invalid tag " + Quote(tag));
  }
  EXPECT_TRUE(BackupTagForm("pre-1.2.3"));
  EXPECT_TRUE(BackupTagForm("0_a"));
  EXPECT_EQ(Backup(ctx, "", "", "", dir.string(), "t").error().text(),
            "backup: no pg_dump binary configured");
  // Neither the bad tags nor the missing tool got as far as creating the directory.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(BackupTest, TheToolGetsThePasswordByEnvironmentOnly) {
  std::string tool = FakeTool();
  std::string plain = testing::WithUser(testing::ServerUrl(), "korvel_backup", db.name);
  auto r = Backup(ctx, tool, plain, db.migrate_url, dir.string(), "a");
  ASSERT_TRUE(r) << r.error().text();
  std::string path = (dir / "a.dump").string();
  // Without a password the variable is still set, to an empty value; otherwise the script would
  // print "unset".
  EXPECT_EQ(Read(path), "--format=custom\n--no-owner\n--file=" + path + "\n--dbname=" + plain +
                            "\nPGPASSWORD=\n");

  std::string with_pw = testing::WithUser(testing::ServerUrl(), "korvel_backup", db.name, "s3cr:t");
  r = Backup(ctx, tool, with_pw, db.migrate_url, dir.string(), "b");
  ASSERT_TRUE(r) << r.error().text();
  std::string out = Read((dir / "b.dump").string());
  // The argument equals the URL without a password, since command lines can usually be read by
  // other users of the machine.
  EXPECT_NE(out.find("--dbname=" + plain + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nPGPASSWORD=s3cr:t\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cr:t@"), std::string::npos);
}

TEST_F(BackupTest, ToolFailures) {
  // A failing dump (a database that does not exist) removes the reserved
  // file and reports the tool's output.
  std::string gone = testing::WithUser(testing::ServerUrl(), "korvel_backup", "korvel_no_such_db");
  auto r = Backup(ctx, "pg_dump", gone, db.migrate_url, dir.string(), "fails");
  ASSERT_FALSE(r);
  // The message is built as "backup: pg_dump: <failure>: <output of the tool>".
  EXPECT_TRUE(r.error().text().starts_with("backup: pg_dump: exit status 1: pg_dump: error:"))
      << r.error().text();
  EXPECT_NE(r.error().text().find("korvel_no_such_db"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "fails.dump"));

  // A tool that writes nothing leaves the empty reserved file.
  r = Backup(ctx, FakeTool(false), db.backup_url, db.migrate_url, dir.string(), "empty");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "backup: pg_dump wrote an empty file");
  EXPECT_TRUE(fs::exists(dir / "empty.dump"));

  r = Backup(ctx, "korvel-no-such-pg-dump", db.backup_url, db.migrate_url, dir.string(), "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text(),
      "backup: pg_dump: exec: \"korvel-no-such-pg-dump\": executable file not found in $PATH: ");
}

TEST_F(BackupTest, SchemaVersion) {
  auto admin = Conn::Connect(ctx, db.admin_url);
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->Exec(ctx, "DELETE FROM schema_migrations"));
  // An existing but empty schema_migrations table counts as version 0; once the table is dropped,
  // the same call is an error.
  auto r = Backup(ctx, FakeTool(), db.backup_url, db.migrate_url, dir.string(), "zero");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->schema_version, 0);
  ASSERT_TRUE((*admin)->Exec(ctx, "DROP TABLE schema_migrations"));
  r = Backup(ctx, FakeTool(), db.backup_url, db.migrate_url, dir.string(), "none");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "backup: schema version: ERROR: relation \"schema_migrations\" does not exist "
            "(SQLSTATE 42P01)");
}

}  // namespace
}  // namespace korvel::store
