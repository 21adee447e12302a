// Tech device decisions: approving an approval at the service's time (still
// pending, not yet expired) and clearing a blocked computer's pending tech
// device rows of every person. Each statement is one typed function, written at
// build time from its text in tech_decisions_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_access.h"
#include "store/db/params.h"

namespace korvel::store::db {

struct ApproveApprovalAtParams {
  OrgID org_id;
  std::string id;
  std::string decided_by;
  JsonBytea decision;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(ApproveApprovalAtParams, (), (org_id, id, decided_by, decision, now))

// Changes no row once the approval was decided or has expired at now, so of
// two concurrent decisions one wins.
Result<int64_t> ApproveApprovalAt(const Context& ctx, DBTX& db,
                                  const ApproveApprovalAtParams& args);

// Approved and revoked rows stay: only requests go with the block.
Result<int64_t> DeletePendingTechDevicesOfKid(const Context& ctx, DBTX& db, const OrgKey& args);

}  // namespace korvel::store::db
