/*
 * Sets up a PostgreSQL server for the program: login roles first, then the database, its connect
 * rights and the owner of its public schema. Bootstrap holds a session lock while it works, so
 * that two runs don't both find a role missing and both try to create it. Roles come before the
 * database because its owner and grants name them. Existing roles are altered and an existing
 * database is kept, so the run can be repeated.
 */
#include "store/bootstrap.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "store/conn.h"
#include "store/locks.h"

namespace korvel::store {

namespace {

// The refusals are spelled out because ALTER ROLE leaves unnamed attributes as they are: a role
// that had gained CREATEDB loses it at the next run.
constexpr std::string_view kRoleAttrs =
    "LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOBYPASSRLS NOINHERIT";
// The dump tool refuses to dump a table that row security would filter.
constexpr std::string_view kBackupRoleAttrs =
    "LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE BYPASSRLS NOINHERIT";

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

Status CreateOrResetRole(const Context& ctx, Conn& c, std::string_view role,
                         const std::string& password) {
  bool exists = false;
  KORVEL_TRY(
      c.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = $1)", Args(role))
          .Scan(&exists));
  std::string_view verb = exists ? "ALTER" : "CREATE";
  std::string what = fmt::format("bootstrap: {} role {}", verb, role);
  // The password travels as a verifier made on this side: the server, its
  // statement log and its activity view never see the password itself.
  Result<std::string> verifier = c.EncryptPassword(password, std::string(role));
  if (!verifier) return Fail(Error::Prefix(what, verifier.error()));
  std::string_view attrs = role == "korvel_backup" ? kBackupRoleAttrs : kRoleAttrs;
  // PostgreSQL takes no bind parameters in CREATE or ALTER ROLE, so the name and the verifier go
  // in as quoted text.
  Result<CommandTag> r = c.Exec(ctx, fmt::format("{} ROLE {} {} PASSWORD {}", verb,
                                                 QuoteIdent(role), attrs, QuoteLiteral(*verifier)));
  if (!r) return Fail(Error::Prefix(what, r.error()));
  return Ok();
}

}  // namespace

bool DatabaseNameForm(std::string_view s) {
  // PostgreSQL by default cuts identifiers longer than 63 bytes, so a longer name would not be the
  // one created. The empty test must come before s[0] is read.
  if (s.empty() || s.size() > 63 || !(Lower(s[0]) || s[0] == '_')) return false;
  for (char c : s)
    if (!(Lower(c) || Digit(c) || c == '_')) return false;
  return true;
}

bool BackupTagForm(std::string_view s) {
  // Backup makes a file name of the tag: "/" is allowed nowhere, and a first character that can't
  // be a dot or dash rules out ".." and names that look like options.
  if (s.empty() || s.size() > 63 || !(Lower(s[0]) || Digit(s[0]))) return false;
  for (char c : s)
    if (!(Lower(c) || Digit(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

std::string QuoteIdent(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string QuoteLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

Status Bootstrap(const Context& ctx, std::string_view admin_url, std::string_view db_name,
                 const std::map<std::string, std::string, std::less<>>& passwords) {
  if (!DatabaseNameForm(db_name)) return Fail("bootstrap: invalid database name " + Quote(db_name));
  Result<std::unique_ptr<Conn>> conn = Conn::Connect(ctx, admin_url);
  if (!conn) return Fail(Error::Prefix("bootstrap: connect", conn.error()));
  Conn& c = **conn;
  // Released before the connection closes, on every way out.
  Result<SessionLock> lock = SessionLock::AcquireOn(ctx, c, LockKey::Fixed(kBootstrapLockKey));
  if (!lock) return Fail(Error::Prefix("bootstrap: lock", lock.error()));

  for (std::string_view role : kRoles) {
    auto pw = passwords.find(role);
    // A missing or empty password ends the run at this role; those before it in kRoles are already
    // set.
    if (pw == passwords.end() || pw->second.empty())
      return Fail(fmt::format("bootstrap: no password for {}", role));
    KORVEL_TRY(CreateOrResetRole(ctx, c, role, pw->second));
  }

  bool exists = false;
  KORVEL_TRY(
      c.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM pg_database WHERE datname = $1)", Args(db_name))
          .Scan(&exists));
  std::string db = QuoteIdent(db_name);
  if (!exists) {
    // Unless the admin is a superuser, PostgreSQL lets it give a database to another role only as
    // a member of that role.
    if (Result<CommandTag> r = c.Exec(ctx, "GRANT korvel_migrate TO CURRENT_USER"); !r)
      return Fail(Error::Prefix("bootstrap: grant migrate to admin", r.error()));
    // PostgreSQL accepts an encoding other than the template's only with template0. CREATE
    // DATABASE can't run in a transaction block, so these steps can't be joined into one.
    if (Result<CommandTag> r = c.Exec(
            ctx,
            fmt::format(
                "CREATE DATABASE {} OWNER korvel_migrate ENCODING 'UTF8' TEMPLATE template0", db));
        !r)
      return Fail(Error::Prefix("bootstrap: create database", r.error()));
  }
  // By default PUBLIC may connect to a new database. This runs for an existing database too, so
  // PUBLIC also loses database rights it was given since.
  Result<CommandTag> r = c.Exec(ctx, fmt::format("REVOKE ALL ON DATABASE {} FROM PUBLIC", db));
  if (r) {
    std::string roles;
    for (std::string_view role : kRoles) roles += (roles.empty() ? "" : ", ") + QuoteIdent(role);
    r = c.Exec(ctx, fmt::format("GRANT CONNECT ON DATABASE {} TO {}", db, roles));
  }
  if (!r) return Fail(Error::Prefix("bootstrap", r.error()));
  // Since PostgreSQL 15 schema public belongs to pg_database_owner, whose
  // rights a NOINHERIT owner does not use: without this the migration role
  // could create nothing in its own database.
  Result<std::unique_ptr<Conn>> in_db = Conn::ConnectParams(
      ctx, {{"dbname", std::string(admin_url)}, {"dbname", std::string(db_name)}}, true);
  if (!in_db) return Fail(Error::Prefix("bootstrap: connect", in_db.error()));
  // A session stays with one database and ALTER SCHEMA acts in the current one, hence the second
  // connection.
  if (Result<CommandTag> own = (*in_db)->Exec(ctx, "ALTER SCHEMA public OWNER TO korvel_migrate");
      !own)
    return Fail(Error::Prefix("bootstrap", own.error()));
  return Ok();
}

}  // namespace korvel::store
