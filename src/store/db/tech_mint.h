// The tech mint's own reads: whether an org's audit already records an outside
// tech device's first mint for a person. Run in the mint's org transaction
// under the org's audit lock. Each statement is one typed function, written at
// build time from its text in tech_mint_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "store/conn.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct AuditLineSeenParams {
  OrgID org_id;
  std::string verb;
  std::string subject;
  std::string actor;
};
BOOST_DESCRIBE_STRUCT(AuditLineSeenParams, (), (org_id, verb, subject, actor))

// Whether the org's audit holds a line of that verb, subject and actor.
Result<bool> AuditLineSeen(const Context& ctx, DBTX& db, const AuditLineSeenParams& args);

}  // namespace korvel::store::db
