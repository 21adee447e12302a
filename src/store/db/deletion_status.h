// The core's reads of an org's open deletion and of its status. Each statement
// is one typed function, written at build time from its text in
// deletion_status_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/deletion_state.h"
#include "base/org_status.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/record.h"

namespace korvel::store::db {

// The org's deletion in state leaving or purging, with the org's handle.
struct OpenDeletionRow {
  std::string id;
  std::string class_;
  std::string reason;
  std::string ticket;
  std::string started_by;
  DeletionState state{};
  Time started_at{};
  Time purge_after{};
  OrgStatus prev_status{};
  std::string handle;
  bool operator==(const OpenDeletionRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(OpenDeletionRow, (),
                      (id, class_, reason, ticket, started_by, state, started_at, purge_after,
                       prev_status, handle))

Result<OpenDeletionRow> GetOpenDeletion(const Context& ctx, DBTX& db, const std::string& args);

Result<OpenDeletionRow> LockOpenDeletion(const Context& ctx, DBTX& db, const std::string& args);

Result<OrgStatus> GetOrgStatus(const Context& ctx, DBTX& db, const OrgID& args);

Result<int64_t> CountHomePeople(const Context& ctx, DBTX& db, const EmptyIfNone<OrgID>& args);

// The rows of one org table (a catalogue name with an org_id column),
// written into the statement as a quoted identifier.
inline Result<int64_t> CountOrgTableRows(const Context& ctx, DBTX& db, std::string_view table,
                                         const std::string& org) {
  std::string ident = "\"";
  for (char ch : table) {
    if (ch == '"') ident += '"';
    ident += ch;
  }
  ident += '"';
  return QueryOne<int64_t>(ctx, db, "SELECT count(*) FROM " + ident + " WHERE org_id = $1",
                           store::Args(org));
}

}  // namespace korvel::store::db
