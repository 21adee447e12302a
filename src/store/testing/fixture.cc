#include "store/testing/fixture.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/function_ref.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/sha256.h"
#include "store/bootstrap.h"
#include "store/conn.h"
#include "store/locks.h"

namespace korvel::store::testing {

namespace {

// Serialises the building of roles and templates across test processes.
const LockKey kTemplateLock = LockKey::Hashed("korvel-test-template");

std::string PctEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::mutex mu;
std::map<std::string, std::string> templates;  // migration set key -> template name; guarded by mu
std::atomic<int> counter{0};

Result<std::unique_ptr<Conn>> Admin(std::string_view dbname = "postgres") {
  return Conn::Connect(Context::Background(), WithUser(ServerUrl(), "", dbname));
}

// The process's superuser session on the administrative database, on which
// every suite's database is made and dropped: a session of their own each
// had cost the server about as much again as the copy's statements.
Mutex admin_mu;
std::unique_ptr<Conn> admin_conn GUARDED_BY(admin_mu);
std::string admin_cluster GUARDED_BY(admin_mu);  // the KORVEL_TEST_PG it was opened for

// Runs fn on that session, opened anew when there is none, KORVEL_TEST_PG
// now names another cluster, or it no longer answers (a restarted cluster).
Status OnAdmin(FunctionRef<Status(Conn&)> fn) {
  MutexLock lock(admin_mu);
  std::string cluster = ServerUrl();
  if (!admin_conn || admin_cluster != cluster || !admin_conn->Ping(Context::Background())) {
    admin_conn.reset();
    admin_conn = KORVEL_TRY(Admin());
    admin_cluster = std::move(cluster);
  }
  return fn(*admin_conn);
}

// Role passwords are made once per process; the cluster trusts local
// logins, so they are never needed to connect.
const std::map<std::string, std::string, std::less<>>& Passwords() {
  static const auto* pw = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>();
    for (std::string_view r : kRoles) (*m)[std::string(r)] = HexEncode(RandomBytes(16));
    return m;
  }();
  return *pw;
}

TestDatabase Urls(const std::string& name) {
  TestDatabase db;
  db.name = name;
  std::string base = ServerUrl();
  db.admin_url = WithUser(base, "", name);
  db.migrate_url = WithUser(base, "korvel_migrate", name);
  db.control_url = WithUser(base, "korvel_control", name);
  db.signer_url = WithUser(base, "korvel_signer", name);
  db.ro_url = WithUser(base, "korvel_ro", name);
  db.backup_url = WithUser(base, "korvel_backup", name);
  db.purge_url = WithUser(base, "korvel_purge", name);
  return db;
}

Status Exists(Conn& c, const std::string& name, bool* out) {
  return c
      .QueryRow(Context::Background(),
                "SELECT EXISTS (SELECT 1 FROM pg_database WHERE datname = $1)", Args(name))
      .Scan(out);
}

// The template migrated with `migs`, made under the cluster lock when no
// process made it before.
Result<std::string> Template(const std::vector<Migration>& migs) {
  std::string key;
  for (const Migration& m : migs) key += m.Name + ":" + m.SHA256 + "\n";
  key = Sha256Hex(key).substr(0, 16);
  std::lock_guard lock(mu);
  if (auto it = templates.find(key); it != templates.end()) return it->second;
  std::string name = "korvel_tpl_" + key;
  Context ctx = Context::Background();
  std::unique_ptr<Conn> admin = KORVEL_TRY(Admin());
  SessionLock cluster = KORVEL_TRY(SessionLock::AcquireOn(ctx, *admin, kTemplateLock));
  bool exists = false;
  KORVEL_TRY(Exists(*admin, name, &exists));
  if (!exists) {
    // Built under another name and renamed when complete, so a process that
    // died half-way leaves nothing that looks finished.
    std::string tmp = name + "_tmp";
    KORVEL_TRY(admin->Exec(ctx, "DROP DATABASE IF EXISTS " + QuoteIdent(tmp) + " WITH (FORCE)"));
    KORVEL_TRY(Bootstrap(ctx, WithUser(ServerUrl(), "", "postgres"), tmp, Passwords()));
    MigrateResult res;
    if (Status st = MigrateWith(ctx, WithUser(ServerUrl(), "korvel_migrate", tmp), migs,
                                MigrateOptions{.Release = "test"}, &res);
        !st)
      return Fail(Error::Prefix("test template", st.error()));
    KORVEL_TRY(
        admin->Exec(ctx, "ALTER DATABASE " + QuoteIdent(tmp) + " RENAME TO " + QuoteIdent(name)));
  }
  KORVEL_TRY(cluster.Release(ctx));
  templates[key] = name;
  return name;
}

// Creates `name` from `tpl` and grants it as the bootstrap does. The copy
// is of the template's files: the server's default copies it page by page
// through the write-ahead log, which costs half as much again in the
// server and writes the whole template to the log once per test database.
Status CreateFrom(Conn& admin, const std::string& name, const std::string& tpl) {
  Context ctx = Context::Background();
  std::string sql =
      fmt::format("CREATE DATABASE {} TEMPLATE {} OWNER korvel_migrate STRATEGY FILE_COPY",
                  QuoteIdent(name), QuoteIdent(tpl));
  // Another process copying the same template at this moment can make the
  // copy fail with "source database is being accessed"; try again.
  for (int attempt = 0;; ++attempt) {
    Result<CommandTag> r = admin.Exec(ctx, sql);
    if (r) break;
    const PgError* pe = As<PgError>(r.error());
    if (attempt >= 50 || !pe || pe->sqlstate != "55006") return Fail(r.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  KORVEL_TRY(admin.Exec(ctx, "REVOKE ALL ON DATABASE " + QuoteIdent(name) + " FROM PUBLIC"));
  std::string roles;
  for (std::string_view r : kRoles) roles += (roles.empty() ? "" : ", ") + std::string(r);
  KORVEL_TRY(admin.Exec(ctx, "GRANT CONNECT ON DATABASE " + QuoteIdent(name) + " TO " + roles));
  return Ok();
}

std::string FreshName() {
  return fmt::format("korvel_t_{}_{}", static_cast<long>(::getpid()), counter++);
}

}  // namespace

std::string ServerUrl() {
  const char* v = std::getenv("KORVEL_TEST_PG");
  return v ? v : "";
}

std::string PgScratchScript() {
  const char* root = std::getenv("KORVEL_SOURCE_DIR");
  std::filesystem::path base =
      root != nullptr && *root != '\0'
          ? std::filesystem::path(root)
          : std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "..";
  return (base / "scripts" / "pg-scratch").lexically_normal().string();
}

std::string WithUser(std::string_view base, std::string_view user, std::string_view dbname,
                     std::string_view password) {
  std::string s(base);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(s.c_str(), &err);
  if (err) PQfreemem(err);
  std::string base_user, base_password, query;
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    std::string_view k = o->keyword;
    if (k == "user") {
      base_user = o->val;
    } else if (k == "password") {
      base_password = o->val;
    } else if (k != "dbname") {
      query += (query.empty() ? "?" : "&") + std::string(k) + "=" + PctEncode(o->val);
    }
  }
  if (opts) PQconninfoFree(opts);
  // An empty user keeps the base's user and password (the superuser).
  std::string u = user.empty() ? base_user : std::string(user);
  std::string pw = user.empty() ? base_password : std::string(password);
  std::string auth = PctEncode(u);
  if (!pw.empty()) auth += ":" + PctEncode(pw);
  return "postgresql://" + auth + "@/" + PctEncode(dbname) + query;
}

std::string TestDatabase::UrlFor(std::string_view role) const {
  if (role.empty()) return admin_url;
  return WithUser(ServerUrl(), role, name);
}

Result<TestDatabase> NewDatabase(const std::vector<Migration>* migrations) {
  if (ServerUrl().empty()) return Fail("KORVEL_TEST_PG is not set");
  std::vector<Migration> embedded;
  if (!migrations) {
    embedded = KORVEL_TRY(Migrations());
    migrations = &embedded;
  }
  std::string tpl = KORVEL_TRY(Template(*migrations));
  std::string name = FreshName();
  KORVEL_TRY(OnAdmin([&](Conn& admin) { return CreateFrom(admin, name, tpl); }));
  return Urls(name);
}

Result<TestDatabase> NewEmptyDatabase() {
  static const std::vector<Migration> kNone;
  if (ServerUrl().empty()) return Fail("KORVEL_TEST_PG is not set");
  std::string tpl = KORVEL_TRY(Template(kNone));
  std::string name = FreshName();
  KORVEL_TRY(OnAdmin([&](Conn& admin) { return CreateFrom(admin, name, tpl); }));
  // The template's bookkeeping table goes too: the database is truly empty.
  std::unique_ptr<Conn> c = KORVEL_TRY(
      Conn::Connect(Context::Background(), WithUser(ServerUrl(), "korvel_migrate", name)));
  KORVEL_TRY(c->Exec(Context::Background(), "DROP TABLE IF EXISTS schema_migrations"));
  return Urls(name);
}

Status DropDatabase(const TestDatabase& db) {
  return OnAdmin([&](Conn& admin) -> Status {
    KORVEL_TRY(admin.Exec(Context::Background(),
                          "DROP DATABASE IF EXISTS " + QuoteIdent(db.name) + " WITH (FORCE)"));
    return Ok();
  });
}

Result<std::unique_ptr<RolesLock>> RolesLock::Take() {
  std::unique_ptr<RolesLock> l(new RolesLock());
  l->conn_ = KORVEL_TRY(Admin());
  l->lock_.emplace(
      KORVEL_TRY(SessionLock::AcquireOn(Context::Background(), *l->conn_, kTemplateLock)));
  return l;
}

RolesLock::~RolesLock() {
  lock_.reset();  // before the connection closes
}

std::optional<TestDatabase> SuiteDatabase::db_;

void SuiteDatabase::Open(const std::vector<Migration>* migrations) {
  KORVEL_REQUIRE_PG();
  if (db_) return;
  Result<TestDatabase> db = NewDatabase(migrations);
  ASSERT_TRUE(db) << db.error().text();
  db_ = std::move(*db);
}

void SuiteDatabase::Drop() {
  if (!db_) return;
  (void)DropDatabase(*db_);
  db_.reset();
}

}  // namespace korvel::store::testing
