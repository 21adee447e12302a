// What an Admin's decision on an admin device changes beyond the device
// row: ending every live session made with the key, in every org.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "base/timefmt.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct RevokeKidSessionsParams {
  std::string kid;
  Time at{};  // the service clock's now
};
BOOST_DESCRIBE_STRUCT(RevokeKidSessionsParams, (), (kid, at))

inline constexpr ExecRows<RevokeKidSessionsParams> RevokeKidSessions{
    R"sql(-- name: RevokeKidSessions :execrows
UPDATE sessions
SET revoked_at = $2
WHERE kid = $1 AND revoked_at IS NULL
)sql"};

}  // namespace korvel::store::db
