// The two operator steps that prepare and protect the database: Bootstrap
// creates (or resets) the six login roles and the database, and Backup
// dumps the database with PostgreSQL's dump tool into a new file and records
// the dump in db_backups. Functions only; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace korvel::store {

// The six login roles, in the order they are created and named in grants.
inline constexpr std::array<std::string_view, 6> kRoles = {"korvel_migrate", "korvel_control",
                                                           "korvel_signer",  "korvel_ro",
                                                           "korvel_backup",  "korvel_purge"};

// What a backup reports.
struct BackupResult {
  std::string tag;
  std::string location;
  std::string sha256;
  int64_t bytes = 0;
  int64_t schema_version = 0;
};
BOOST_DESCRIBE_STRUCT(BackupResult, (), (tag, location, sha256, bytes, schema_version))

// "^[a-z_][a-z0-9_]{0,62}$".
bool DatabaseNameForm(std::string_view s);
// "^[a-z0-9][a-z0-9._-]{0,62}$".
bool BackupTagForm(std::string_view s);

// An SQL identifier in double quotes, inner double quotes doubled.
std::string QuoteIdent(std::string_view s);
// An SQL string literal in single quotes, inner single quotes doubled.
std::string QuoteLiteral(std::string_view s);

// Creates or resets the six roles with the given passwords and creates the
// database owned by the migration role, closed to everyone else. Passwords
// reach the server only as SCRAM verifiers made here.
Status Bootstrap(const Context& ctx, std::string_view admin_url, std::string_view db_name,
                 const std::map<std::string, std::string, std::less<>>& passwords);

// Dumps the database (dump_url, the backup role's) into dir/<tag>.dump and
// records it through record_conn (the migration role's).
Result<BackupResult> Backup(const Context& ctx, const std::string& pg_dump,
                            std::string_view dump_url, std::string_view record_conn,
                            const std::string& dir, std::string_view tag);

// Splits a connection URL (or key=value string) into the same string
// without its password, and the password (empty when it has none).
Result<std::pair<std::string, std::string>> SplitPassword(std::string_view url);

}  // namespace korvel::store

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::store::BackupResult);
