// The late purge's and the retention trim's queries, run as the purge login
// (korvel_purge): the login the session runs as, the deleted orgs, an org's
// finished deletion and its record of the phases done, the deletes and purge
// functions of a phase, the org directory and the trim. Each statement is one
// typed function, written at build time from its text in purge_late_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "store/bootstrap.h"
#include "store/conn.h"
#include "store/record.h"

namespace korvel::store::db {

// The role whose rights the session's statements run with.
Result<std::string> GetDatabaseUser(const Context& ctx, DBTX& db);

// Every org whose status is deleted, by id.
Result<std::vector<std::string>> ListDeletedOrgIDs(const Context& ctx, DBTX& db);

// The org's latest finished deletion (the org deleted too), locked so that
// two runs can't do one phase twice.
struct LatePurgeDeletionRow {
  std::string id;
  std::optional<Time> purged_at;
  std::string late_purges;  // JSON object text
  bool operator==(const LatePurgeDeletionRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(LatePurgeDeletionRow, (), (id, purged_at, late_purges))

Result<LatePurgeDeletionRow> LockLatePurgeDeletion(const Context& ctx, DBTX& db,
                                                   const std::string& args);

struct AddLatePurgeParams {
  std::string id;
  std::string phase;
  std::string record;  // JSON object text: {"at", "counts"}
};
BOOST_DESCRIBE_STRUCT(AddLatePurgeParams, (), (id, phase, record))

// Records one phase done on the deletion, keeping the members there.
Result<int64_t> AddLatePurge(const Context& ctx, DBTX& db, const AddLatePurgeParams& args);

// Every org of the instance's directory, live and deleted, by id.
Result<std::vector<std::string>> ListDirectoryOrgIDs(const Context& ctx, DBTX& db);

// The trim of one org's security records past their windows: its counts as
// JSON object text.
Result<std::string> RetentionTrimOrg(const Context& ctx, DBTX& db, const std::string& args);

// Deletes the org's rows of one table of the late purge (a name with an
// org_id column, written as a quoted identifier); the number deleted.
inline Result<int64_t> DeleteLateOrgRows(const Context& ctx, DBTX& db, std::string_view table,
                                         const std::string& org) {
  return store::ExecRows(ctx, db, "DELETE FROM " + QuoteIdent(table) + " WHERE org_id = $1",
                         store::Args(org));
}

// Calls one purge function of the schema with the org id; its count.
inline Result<int64_t> CallLatePurgeFunction(const Context& ctx, DBTX& db, std::string_view fn,
                                             const std::string& org) {
  return QueryOne<int64_t>(ctx, db, "SELECT " + QuoteIdent(fn) + "($1)", store::Args(org));
}

}  // namespace korvel::store::db
