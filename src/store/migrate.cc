/*
 * Brings a database up to the schema carried in the executable and records each applied file with
 * its hash in schema_migrations. Files are first checked to run 1..n, then compared under a
 * session lock with what the database has recorded; the difference is the pending list. An edited
 * file, a database newer than the files, or a missing or stale backup stops the run before any
 * migration is applied. Each pending file then commits together with its own row, and the result
 * is updated after each commit, so a failed run still reports how far it got.
 */
#include "store/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>

#include "base/embedded.h"
#include "base/sha256.h"
#include "store/conn.h"
#include "store/locks.h"

namespace korvel::store {

namespace {

constexpr Duration kDefaultBackupAge = std::chrono::hours(24);

// "<digits>_<name>.sql"; the version is the number before the underscore.
std::optional<int> VersionOf(std::string_view name) {
  size_t us = name.find('_');
  // At most nine digits are accepted, so the number built below cannot exceed 999,999,999 and
  // always fits an int.
  if (us == std::string_view::npos || us == 0 || us > 9 || !name.ends_with(".sql"))
    return std::nullopt;
  int v = 0;
  for (char c : name.substr(0, us)) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros vanish here: "0012" goes 0, 0, 1, 12.
    v = v * 10 + (c - '0');
  }
  return v;
}

// Runs on a detached context, since a cancelled ctx may be the very reason for rolling back. The
// outcome is dropped because the caller already has the error worth reporting.
void RollbackQuietly(const Context& ctx, Conn& c) { (void)c.Exec(ctx.Detached(), "ROLLBACK"); }

// Applies one migration and its bookkeeping row in one transaction.
Status Apply(const Context& ctx, Conn& c, const Migration& m, const std::string& tag) {
  KORVEL_TRY(c.Exec(ctx, "BEGIN"));
  if (Status st = c.ExecSimple(ctx, m.SQL); !st) {
    RollbackQuietly(ctx, c);
    return Fail(Error::Prefix("migrate: " + m.Name, st.error()));
  }
  // The row is written in the same transaction as the file's changes, so neither can exist without
  // the other. An empty tag, as on a fresh install, is stored as NULL.
  Result<CommandTag> r = c.Exec(ctx,
                                "INSERT INTO schema_migrations (version, name, sha256, backup_tag) "
                                "VALUES ($1, $2, $3, nullif($4, ''))",
                                Args(m.Version, m.Name, m.SHA256, tag));
  if (r)
    r = c.Exec(ctx,
               "GRANT SELECT ON schema_migrations TO korvel_control, korvel_ro, korvel_backup");
  if (!r) {
    RollbackQuietly(ctx, c);
    return Fail(r.error());
  }
  Result<CommandTag> commit = c.Exec(ctx, "COMMIT");
  if (!commit) return Fail(commit.error());
  // PostgreSQL answers COMMIT in a failed transaction with the tag ROLLBACK and no error. Without
  // this check such a migration would be reported as applied.
  if (commit->text == "ROLLBACK") return Fail(kErrTxCommitRollback);
  return Ok();
}

// The run's backup tag, or the refusal when no fresh pre-release backup of
// the current schema was recorded.
Result<std::string> FreshBackupTag(const Context& ctx, Conn& c, const MigrateOptions& opts,
                                   int current) {
  std::string tag = "pre-" + opts.Release;
  Result<Rows> rows =
      c.Query(ctx, "SELECT taken_at, schema_version FROM db_backups WHERE tag = $1", Args(tag));
  if (!rows) return Fail(rows.error());
  // No row gives the bare error, while a stale backup wraps it with details. Matching by identity
  // works for both.
  if (!rows->Next()) return Fail(kErrBackupRequired);
  Time taken{};
  int64_t schema = 0;
  KORVEL_TRY(rows->Scan(&taken, &schema));
  Time now = opts.Clock();
  Duration max_age = opts.MaxBackupAge > Duration::zero() ? opts.MaxBackupAge : kDefaultBackupAge;
  // A backup of exactly the maximum age still passes. The schema must match too: a backup taken at
  // schema 1 does not cover a database now at 2, however recent it is.
  if (now - taken > max_age || schema != current)
    return Fail(Error::Wrap(kErrBackupRequired,
                            fmt::format("{} is stale (taken {} at schema {}; now at {})", tag,
                                        FormatRFC3339(taken), schema, current)));
  return tag;
}

}  // namespace

Result<std::vector<Migration>> ReadMigrations(const std::vector<MigrationFile>& files) {
  std::vector<Migration> out;
  out.reserve(files.size());
  for (const MigrationFile& f : files) {
    std::optional<int> v = VersionOf(f.Name);
    if (!v) return Fail("migrate: bad migration file name " + Quote(f.Name));
    out.push_back(Migration{*v, f.Name, f.Bytes, Sha256Hex(f.Bytes)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration& a, const Migration& b) { return a.Version < b.Version; });
  // After sorting, each version must equal its position, which catches gaps and duplicates alike:
  // 1, 2, 2 fails with "got 2 at position 3". An empty list passes.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].Version != static_cast<int>(i + 1))
      return Fail(fmt::format(
          "migrate: migrations must be numbered 1..n without gaps; got {} at position {}",
          out[i].Version, i + 1));
  }
  return out;
}

// Written at build time from migrations/*.sql (cmake/embed.cmake).
std::span<const EmbeddedFile> MigrationSources();

const std::vector<MigrationFile>& EmbeddedMigrationFiles() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes this initialisation safe between threads.
  static const std::vector<MigrationFile> files = [] {
    std::vector<MigrationFile> v;
    for (const EmbeddedFile& f : MigrationSources())
      v.push_back({std::string(f.name), std::string(f.bytes)});
    return v;
  }();
  return files;
}

Result<std::vector<Migration>> Migrations() { return ReadMigrations(EmbeddedMigrationFiles()); }

Status Migrate(const Context& ctx, std::string_view conn_string, const MigrateOptions& opts,
               MigrateResult* result) {
  *result = MigrateResult{};
  if (opts.Release.empty()) return Fail("migrate: release is required");
  std::vector<Migration> files = KORVEL_TRY(Migrations());
  return MigrateWith(ctx, conn_string, files, opts, result);
}

Status MigrateWith(const Context& ctx, std::string_view conn_string,
                   const std::vector<Migration>& migrations, const MigrateOptions& opts,
                   MigrateResult* result) {
  *result = MigrateResult{};
  if (opts.Release.empty()) return Fail("migrate: release is required");
  size_t n = migrations.size();
  // A limit of zero, below zero or above the number of files leaves them all in.
  if (opts.Limit > 0 && static_cast<size_t>(opts.Limit) < n) n = opts.Limit;
  std::vector<Migration> files(migrations.begin(), migrations.begin() + n);

  Result<std::unique_ptr<Conn>> conn = Conn::Connect(ctx, conn_string);
  if (!conn) return Fail(Error::Prefix("migrate: connect", conn.error()));
  Conn& c = **conn;
  // Declared after the connection, so it is released before the connection
  // closes, on every way out.
  Result<SessionLock> lock = SessionLock::AcquireOn(ctx, c, LockKey::Fixed(kMigrateLockKey));
  // The lock is held from here to the end of the run, so what is read below cannot be changed by
  // another migrator. One that had to wait reads the table only afterwards and sees the finished
  // rows.
  if (!lock) return Fail(Error::Prefix("migrate: lock", lock.error()));

  if (Status st = c.ExecSimple(ctx,
                               "CREATE TABLE IF NOT EXISTS schema_migrations ("
                               " version int PRIMARY KEY,"
                               " name text NOT NULL,"
                               " sha256 text NOT NULL,"
                               " applied_at timestamptz NOT NULL DEFAULT now(),"
                               " backup_tag text)");
      !st)
    return Fail(Error::Prefix("migrate", st.error()));

  std::map<int64_t, std::string> recorded;
  {
    Rows rows =
        KORVEL_TRY(c.Query(ctx, "SELECT version, sha256 FROM schema_migrations ORDER BY version"));
    while (rows.Next()) {
      int64_t v = 0;
      std::string sha;
      KORVEL_TRY(rows.Scan(&v, &sha));
      recorded[v] = sha;
    }
  }

  int current = 0;
  // Points into `files`, which must not be changed while these pointers are in use.
  std::vector<const Migration*> pending;
  for (const Migration& m : files) {
    auto it = recorded.find(m.Version);
    if (it == recorded.end()) {
      pending.push_back(&m);
      continue;
    }
    // Checked for every recorded file before the version comparison below, so an edited file is
    // the error reported when both apply.
    if (it->second != m.SHA256)
      return Fail("migrate: " + m.Name + " was edited after it was applied (forward-only)");
    current = m.Version;
  }
  // The size stands for the highest known version because versions run 1..n. It counts after
  // Limit, so a limit of 2 against a database at 3 is refused as well.
  if (!recorded.empty() && recorded.rbegin()->first > static_cast<int64_t>(files.size()))
    return Fail(fmt::format("migrate: the database is at version {}, newer than this binary ({})",
                            recorded.rbegin()->first, files.size()));
  // Set before the backup check, so a refused run still reports the version the database is at.
  result->version = current;
  if (pending.empty()) return Ok();

  std::string tag;
  // With nothing applied yet there is no earlier schema to protect, so no backup is demanded and
  // the tag stays empty.
  if (current == 0) {
    result->fresh_install = true;
  } else {
    tag = KORVEL_TRY(FreshBackupTag(ctx, c, opts, current));
    result->backup_tag = tag;
  }
  // One backup covers the whole run: from schema 1 with files 2 and 3 pending, both are applied
  // under the backup taken at schema 1.
  for (const Migration* m : pending) {
    KORVEL_TRY(Apply(ctx, c, *m, tag));
    // Created only after a first success, so that a run that applied nothing reports null and not
    // an empty list.
    if (!result->applied) result->applied.emplace();
    result->applied->push_back(m->Name);
    result->version = m->Version;
  }
  return Ok();
}

}  // namespace korvel::store
