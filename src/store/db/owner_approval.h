// Deciding approvals: the conditional updates that approve an Owner approval
// (still pending, not yet expired) or deny any approval (still pending), both
// at the service's time, the Owner credential key that checks an approving
// assertion, and the pending tech-device request a denial takes away. Each
// statement is one typed function, written at build time from its text in
// owner_approval_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_access.h"
#include "store/db/params.h"

namespace korvel::store::db {

struct ApproveAnchorUseParams {
  OrgID org_id;
  std::string id;
  std::string decided_by;
  JsonBytea decision;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(ApproveAnchorUseParams, (), (org_id, id, decided_by, decision, now))

struct DenyApprovalAtParams {
  OrgID org_id;
  std::string id;
  std::string decided_by;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(DenyApprovalAtParams, (), (org_id, id, decided_by, now))

struct OwnerCredentialKeyParams {
  OrgID org_id;
  Bytes credential_id;
};
BOOST_DESCRIBE_STRUCT(OwnerCredentialKeyParams, (), (org_id, credential_id))

// Changes no row once the approval was decided or has expired, so of two
// concurrent decisions one wins.
Result<int64_t> ApproveAnchorUse(const Context& ctx, DBTX& db, const ApproveAnchorUseParams& args);

// Expiry isn't checked: an expired pending approval can still be denied.
Result<int64_t> DenyApprovalAt(const Context& ctx, DBTX& db, const DenyApprovalAtParams& args);

Result<Bytes> OwnerCredentialKey(const Context& ctx, DBTX& db,
                                 const OwnerCredentialKeyParams& args);

Result<int64_t> DeletePendingTechDevice(const Context& ctx, DBTX& db, const OrgKidAndUser& args);

}  // namespace korvel::store::db
