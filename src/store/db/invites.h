// Invites: the first-Owner deadline read in one statement, so the Owner
// count, the org's age and the clock it is judged by are one snapshot of the
// database. Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/timefmt.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct OwnerDeadlineRow {
  int64_t owners = 0;  // owner_credentials rows of the org
  Time deadline{};     // the org's created_at + 900 s
  Time db_now{};
  bool operator==(const OwnerDeadlineRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(OwnerDeadlineRow, (), (owners, deadline, db_now))

inline constexpr One<OwnerDeadlineRow, std::string> OwnerDeadline{
    R"sql(-- name: OwnerDeadline :one
SELECT (SELECT count(*) FROM owner_credentials c WHERE c.org_id = o.id) AS owners,
       o.created_at + interval '900 seconds' AS deadline,
       now() AS db_now
FROM orgs o
WHERE o.id = $1
)sql"};

}  // namespace korvel::store::db
