// Invites: the first-Owner deadline read in one statement, so the Owner count,
// the org's age and the clock it is judged by are one snapshot of the database.
// Each statement is one typed function, written at build time from its text in
// invites_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct OwnerDeadlineRow {
  int64_t owners = 0;  // owner_credentials rows of the org
  Time deadline{};     // the org's created_at + 900 s
  Time db_now{};
  bool operator==(const OwnerDeadlineRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(OwnerDeadlineRow, (), (owners, deadline, db_now))

Result<OwnerDeadlineRow> OwnerDeadline(const Context& ctx, DBTX& db,
                                       const EmptyIfNone<OrgID>& args);

}  // namespace korvel::store::db
