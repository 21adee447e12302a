// What the joins list and the admin-and-tech pairs read and change beyond the
// shared access queries: a denied tech-device request of one join, an approval
// locked for its decision, and the removal of a person's pending admin-device
// request. Each statement is one typed function, written at build time from its
// text in joins_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_access.h"
#include "store/db/params.h"

namespace korvel::store::db {

struct DeniedTechApprovalParams {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  std::string join_id;  // "" matches a subject without one
};
BOOST_DESCRIBE_STRUCT(DeniedTechApprovalParams, (), (org_id, kid, user_id, join_id))

// The computer name in the subject of the latest denied "tech-device"
// approval of that kid, person and join ("" when the subject has none);
// kErrNoRows when none was denied.
Result<std::string> DeniedTechApprovalName(const Context& ctx, DBTX& db,
                                           const DeniedTechApprovalParams& args);

// The approval, its row locked for the rest of the transaction: deciders of
// one pair then queue on it rather than deadlocking over the tech device.
Result<Approval> GetApprovalForUpdate(const Context& ctx, DBTX& db, const OrgAndId& args);

// Removes the person's admin device only while it is still a pending request.
Result<int64_t> DeletePendingAdminDevice(const Context& ctx, DBTX& db, const OrgKidAndUser& args);

}  // namespace korvel::store::db
