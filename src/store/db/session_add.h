// Session add: the one conditional update that opens an org in a session.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "store/db/statement.h"

namespace korvel::store::db {

struct AppendSessionOrgParams {
  std::string id;
  std::string org_id;
};
BOOST_DESCRIBE_STRUCT(AppendSessionOrgParams, (), (id, org_id))

// Changes no row when the session is revoked or lists the org already.
inline constexpr ExecRows<AppendSessionOrgParams> AppendSessionOrg{
    R"sql(-- name: AppendSessionOrg :execrows
UPDATE sessions
SET org_ids = array_append(org_ids, $2::text)
WHERE id = $1 AND revoked_at IS NULL AND NOT ($2::text = ANY(org_ids))
)sql"};

}  // namespace korvel::store::db
