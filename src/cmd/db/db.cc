/*
 * Carries out one database administration verb per call and answers with a single indented JSON
 * object. RunDb takes the verb from the first argument, parses the remaining ones into Flags and
 * hands control to that verb's function. The verb looks up its connection string through Env,
 * calls into the store or core layer, and finishes in Emit on success or Failure on error. Both
 * paths end in the same printer, so an answer has "ok" whichever way it went. The functions share
 * no state beyond the Flags value and the output stream.
 */
#include "cmd/db/db.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/version.h"
#include "core/home/homesource.h"
#include "core/org/orgpurgelate.h"
#include "store/bootstrap.h"
#include "store/conn.h"
#include "store/db/instance.h"
#include "store/migrate.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(std::optional<std::vector<korvel::core::LatePurge>>);
// The optional wrapper lets a list be printed as null, so the codec is needed for the optional
// type and not only for the vector.
KORVEL_JSON_LOCAL(std::optional<std::vector<korvel::core::Retention>>);
KORVEL_JSON_LOCAL(std::vector<std::string>);

namespace korvel::cmd::db {

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::string_view kUsage =
    "usage: korvel db bootstrap|status|migrate|backup|purge-late|home-source [flags] [db|signed]\n";

// The fields ending in _env hold names of environment variables, and password_env_prefix holds the
// start of such names. The values behind them are looked up only when a verb runs.
struct Flags {
  std::string admin_url_env = "KORVEL_PG_ADMIN";
  std::string db = "korvel";
  std::string password_env_prefix = "KORVEL_PG_PW_";
  std::string migrate_url_env = "KORVEL_PG_MIGRATE";
  std::string backup_url_env = "KORVEL_PG_BACKUP";
  std::string purge_url_env = "KORVEL_PG_PURGE";
  std::string release = std::string(kRelease);
  std::string tag;
  std::string dir;
  std::string pg_dump = "pg_dump";
};

// An unset variable and one set to nothing both come back as an empty string, so callers cannot
// tell them apart.
std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

void Write(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

// Writes a parsed JSON value indented by two spaces per level, members in
// the order they have.
void Indented(std::string& out, const boost::json::value& v, int depth) {
  // Two indents are needed per container: pad for its members and end for its closing bracket. At
  // depth 1 these are 4 and 2 spaces.
  std::string pad(2 * (depth + 1), ' '), end(2 * depth, ' ');
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      // Without this case an empty object would be spread over lines with a blank one in the
      // middle.
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ",\n";
        first = false;
        out += pad;
        json::AppendQuoted(out, kv.key());
        out += ": ";
        Indented(out, kv.value(), depth + 1);
      }
      out += "\n" + end + "}";
      return;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ",\n";
        out += pad;
        Indented(out, a[i], depth + 1);
      }
      out += "\n" + end + "]";
      return;
    }
    case boost::json::kind::string:
      json::AppendQuoted(out, v.get_string());
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::null:
      out += "null";
      return;
    // std::to_string would force six decimals on a double, so its text comes from the JSON writer
    // instead.
    case boost::json::kind::double_: {
      json::Writer w;
      w.Double(v.get_double());
      out += w.str();
      return;
    }
  }
}

// One answer: top-level keys in lexical order, each value the compact JSON
// of its record, the whole indented by two spaces and ended by a newline.
void Emit(std::FILE* out, const std::map<std::string, std::string>& members) {
  std::string compact = "{";
  for (const auto& [k, v] : members) {
    // The string starts as a lone brace, so a length above 1 means a member is already there and a
    // comma is due.
    if (compact.size() > 1) compact += ',';
    json::AppendQuoted(compact, k);
    // The value goes in unquoted, so callers must pass finished JSON: the text true, a number, or
    // the result of json::Marshal. A bare word would make the parse below fail.
    compact += ':' + v;
  }
  compact += '}';
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(compact, ec);
  std::string text;
  if (!ec) Indented(text, parsed, 0);
  Write(out, text + "\n");
}

// Prints the error and picks the exit code in one step, so verbs can return its result directly.
// Is also matches a wrapped error, which gives a stale backup the same code 2 as a missing one.
int Failure(std::FILE* out, const Error& err) {
  Emit(out, {{"ok", "false"}, {"error", json::Marshal(err.text())}});
  return Is(err, store::kErrBackupRequired) ? 2 : 1;
}

// Changes only the letters a to z, independent of the locale; digits and underscores stay. It
// turns korvel_control into KORVEL_CONTROL, which with the default prefix makes the variable
// KORVEL_PG_PW_KORVEL_CONTROL.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

int Bootstrap(const Flags& f, std::FILE* out) {
  // Every role gets an entry, with an empty password when its variable is unset. The missing
  // password is then reported by store::Bootstrap, not here.
  std::map<std::string, std::string, std::less<>> passwords;
  for (std::string_view role : store::kRoles)
    passwords[std::string(role)] = Env(f.password_env_prefix + Upper(role));
  Status st = store::Bootstrap(Context::Background(), Env(f.admin_url_env), f.db, passwords);
  if (!st) return Failure(out, st.error());
  std::vector<std::string> roles(store::kRoles.begin(), store::kRoles.end());
  Emit(out, {{"ok", "true"}, {"database", json::Marshal(f.db)}, {"roles", json::Marshal(roles)}});
  return 0;
}

// One line of the backup list in the status answer. The member names below are also its JSON keys,
// so renaming a member changes the output.
struct BackupRow {
  std::string tag;
  Time taken_at;
  int64_t schema_version = 0;
};
BOOST_DESCRIBE_STRUCT(BackupRow, (), (tag, taken_at, schema_version))

int Status_(const Flags& f, std::FILE* out) {
  Context ctx = Context::Background();
  // A failed connection is the one error this verb reports. Everything after it falls back to 0 or
  // null.
  Result<std::unique_ptr<store::Conn>> conn = store::Conn::Connect(ctx, Env(f.migrate_url_env));
  if (!conn) return Failure(out, conn.error());
  store::Conn& c = **conn;
  // Lenient: a database without the tables still answers.
  int64_t version = 0;
  // The coalesce covers a table with no rows, where max gives NULL. The fallback covers a query
  // that fails, as it does when the table does not exist yet.
  if (!c.QueryRow(ctx, "SELECT coalesce(max(version), 0) FROM schema_migrations").Scan(&version))
    version = 0;
  Result<std::vector<store::Migration>> files = store::Migrations();
  // The version this binary would migrate to is the number of migration files it carries, or 0 if
  // they cannot be loaded.
  int64_t binary = files ? static_cast<int64_t>(files->size()) : 0;
  // Stays unset, and so prints as null, when the query fails, a row cannot be read or there are no
  // backups.
  std::optional<std::vector<BackupRow>> backups;
  Result<store::Rows> rows = c.Query(
      ctx, "SELECT tag, taken_at, schema_version FROM db_backups ORDER BY taken_at DESC LIMIT 10");
  if (rows) {
    std::vector<BackupRow> list;
    bool ok = true;
    while (ok && rows->Next()) {
      BackupRow r;
      // A row that fails to scan is still appended, but ok is then false, which ends the loop and
      // keeps the whole list out of the answer.
      ok = static_cast<bool>(rows->Scan(&r.tag, &r.taken_at, &r.schema_version));
      list.push_back(std::move(r));
    }
    if (ok && !list.empty()) backups = std::move(list);
  }
  Emit(out, {{"ok", "true"},
             {"schema_version", std::to_string(version)},
             {"binary_version", std::to_string(binary)},
             {"backups", json::Marshal(backups)}});
  return 0;
}

int Migrate(const Flags& f, std::FILE* out) {
  store::MigrateResult res;
  // An empty release is refused by store::Migrate itself; the flag's default is this build's
  // release.
  Status st = store::Migrate(Context::Background(), Env(f.migrate_url_env),
                             store::MigrateOptions{.Release = f.release}, &res);
  if (!st) return Failure(out, st.error());
  Emit(out, {{"ok", "true"}, {"result", json::Marshal(res)}});
  return 0;
}

int Backup(const Flags& f, std::FILE* out) {
  // Checked before the environment is read or a connection is made, so a forgotten flag costs
  // nothing.
  if (f.tag.empty() || f.dir.empty())
    return Failure(out, Error::New("--tag and --dir are required"));
  // Two logins are involved: the backup URL is passed first and the migrate URL second. Both are
  // plain strings, so swapping them would still compile.
  Result<store::BackupResult> r =
      store::Backup(Context::Background(), f.pg_dump, Env(f.backup_url_env), Env(f.migrate_url_env),
                    f.dir, f.tag);
  if (!r) return Failure(out, r.error());
  Emit(out, {{"ok", "true"}, {"result", json::Marshal(*r)}});
  return 0;
}

// An empty list prints as null.
template <class T>
std::optional<std::vector<T>> NullWhenEmpty(std::vector<T> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// Runs two steps on one store: the late purge, then the retention trim, which is skipped if the
// purge failed. In both answers err is a status that tests true on success.
int PurgeLate(const Flags& f, std::FILE* out) {
  Context ctx = Context::Background();
  Result<store::Store> opened = store::Store::Open(ctx, Env(f.purge_url_env));
  if (!opened) return Failure(out, opened.error());
  store::Store& s = *opened;
  core::Answered<std::vector<core::LatePurge>> purged = core::PurgeLate(ctx, s, Now());
  core::Answered<std::vector<core::Retention>> retention;
  if (purged.err) retention = core::RetentionTrim(ctx, s);
  // Closed once here, ahead of the error checks, so that each way out below leaves the store
  // closed.
  s.Close();
  // The purge has to be checked first: after a failed purge the trim never ran, and its err says
  // nothing.
  if (!purged.err) return Failure(out, purged.err.error());
  if (!retention.err) return Failure(out, retention.err.error());
  Emit(out, {{"ok", "true"},
             {"purged", json::Marshal(NullWhenEmpty(std::move(purged.answer)))},
             {"retention", json::Marshal(NullWhenEmpty(std::move(retention.answer)))}});
  return 0;
}

// Shows the home-approval source; a first positional word sets it first.
int HomeSource(const Flags& f, const std::vector<std::string>& words, std::FILE* out) {
  Context ctx = Context::Background();
  Result<store::Store> opened = store::Store::Open(ctx, Env(f.migrate_url_env));
  if (!opened) return Failure(out, opened.error());
  store::Store& s = *opened;
  std::string build(kRelease);
  // An empty word counts as no word, so the verb then only shows the source.
  if (!words.empty() && !words[0].empty()) {
    Status set = core::SetHomeApprovalSource(ctx, s, words[0], build);
    if (!set) {
      s.Close();
      int code = Failure(out, set.error());
      // Failure knows only the backup demand as code 2, so the refusal for a missing clean audit
      // is mapped to 2 here.
      return Is(set.error(), core::kErrHomeAuditFirst) ? 2 : code;
    }
  }
  store::db::GetHomeApprovalSourceRow row;
  // The explicit return type is needed because KORVEL_TRY may leave the lambda early with an
  // error. The row is declared outside so it outlives the transaction.
  Status st = s.InInstanceRead(ctx, [&](store::Tx& tx) -> korvel::Status {
    row = KORVEL_TRY(store::db::GetHomeApprovalSource(ctx, tx));
    return Ok();
  });
  s.Close();
  if (!st) return Failure(out, st.error());
  // The stored source and the deciding one are printed separately, since the latter is worked out
  // from the stored value, the audited build and this build.
  Emit(out, {{"ok", "true"},
             {"home_approval_source", json::Marshal(row.home_approval_source)},
             {"deciding", json::Marshal(core::HomeSourceOf(row.home_approval_source,
                                                           row.home_audit_clean, build))},
             {"audit_clean", json::Marshal(row.home_audit_clean)}});
  return 0;
}

}  // namespace

int RunDb(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    Write(err, kUsage);
    return 1;
  }
  // Whatever comes first is the verb, even a word that looks like a flag: --help ends up as an
  // unknown verb.
  const std::string& verb = args[0];
  Flags f;
  FlagSet fs("korvel db " + verb);
  // Flag errors and usage go to the error stream, which leaves the output stream empty when
  // parsing fails.
  fs.SetOutput([err](std::string_view s) { Write(err, s); });
  fs.String("admin-url-env", &f.admin_url_env, "env var holding an administrative URL (bootstrap)");
  fs.String("db", &f.db, "database name (bootstrap)");
  fs.String("password-env-prefix", &f.password_env_prefix,
            "env var prefix for role passwords: <prefix>KORVEL_CONTROL, ... (bootstrap)");
  fs.String("migrate-url-env", &f.migrate_url_env, "env var holding the korvel_migrate URL");
  fs.String("backup-url-env", &f.backup_url_env, "env var holding the korvel_backup URL");
  fs.String("purge-url-env", &f.purge_url_env, "env var holding the korvel_purge URL (purge-late)");
  fs.String("release", &f.release,
            "the release migrations are for (the backup tag is pre-<release>)");
  fs.String("tag", &f.tag, "backup tag (pre-<release> before a migrate)");
  fs.String("dir", &f.dir, "backup directory (locally the backup vault is a directory)");
  fs.String("pg-dump", &f.pg_dump, "pg_dump binary");
  // Asking for help with -h also makes Parse fail, so it exits with 1 too.
  if (!fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) return 1;

  if (verb == "bootstrap") return Bootstrap(f, out);
  if (verb == "status") return Status_(f, out);
  if (verb == "migrate") return Migrate(f, out);
  if (verb == "backup") return Backup(f, out);
  if (verb == "purge-late") return PurgeLate(f, out);
  // The only verb that is given the positional words; for the others they are ignored.
  if (verb == "home-source") return HomeSource(f, fs.Args(), out);
  // Reached only after the flags have parsed, so a bad flag is reported before an unknown verb.
  return Failure(out, Error::New("unknown verb " + Quote(verb)));
}

}  // namespace korvel::cmd::db
