// Schema migrations: the numbered SQL files carried inside the executable,
// applied in order, each once, each in its own transaction, never edited
// after they were applied, and never over a schema without a fresh
// pre-release backup. Migrators serialise on a session advisory lock held
// on their own connection. Functions only; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::store {

// The demand for a fresh pre-release backup; callers match it by identity
// (the migrate verb and the control server exit 2 on it), also when it is
// wrapped as ": <tag> is stale (...)".
inline const Error kErrBackupRequired = NewError(
    "migrate: a fresh pre-<release> backup is required first (korvel db backup --tag "
    "pre-<release>)");

// One file as carried: its name and bytes.
struct MigrationFile {
  std::string Name;
  std::string Bytes;
};

// One migration as read.
struct Migration {
  int Version = 0;     // the number before the first underscore
  std::string Name;    // the whole file name
  std::string SQL;     // the file's text
  std::string SHA256;  // lower-case hex of the file's bytes
};

// What a run reports; "applied" is null when nothing was applied.
struct MigrateResult {
  std::optional<std::vector<std::string>> applied;
  bool fresh_install = false;
  std::string backup_tag;
  int64_t version = 0;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"backup_tag"};
};
BOOST_DESCRIBE_STRUCT(MigrateResult, (), (applied, fresh_install, backup_tag, version))

struct MigrateOptions {
  std::string Release;       // the release being installed; required
  Duration MaxBackupAge{0};  // zero: 24 h
  korvel::Clock Clock;       // default: the system clock
  int Limit = 0;             // consider only the first Limit files; 0: all
};

// The files embedded at build time (the folder migrations/), by name.
const std::vector<MigrationFile>& EmbeddedMigrationFiles();

// Checks names, hashes and sorts; the versions must run 1..n without gaps.
Result<std::vector<Migration>> ReadMigrations(const std::vector<MigrationFile>& files);
// The embedded migrations, read as above.
Result<std::vector<Migration>> Migrations();

// Applies the pending embedded migrations as the migration role. *result is
// filled even when a later step fails: it lists what this run applied.
Status Migrate(const Context& ctx, std::string_view conn_string, const MigrateOptions& opts,
               MigrateResult* result);
// The same with the given migrations (tests bring their own).
Status MigrateWith(const Context& ctx, std::string_view conn_string,
                   const std::vector<Migration>& migrations, const MigrateOptions& opts,
                   MigrateResult* result);

}  // namespace korvel::store

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::store::MigrateResult);
