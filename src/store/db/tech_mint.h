// The tech mint's own reads: whether an org's audit already records an
// outside tech device's first mint for a person. Run in the mint's org
// transaction under the org's audit lock. Constant descriptors run with Do()
// of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "store/db/statement.h"

namespace korvel::store::db {

struct AuditLineSeenParams {
  std::string org_id;
  std::string verb;
  std::string subject;
  std::string actor;
};
BOOST_DESCRIBE_STRUCT(AuditLineSeenParams, (), (org_id, verb, subject, actor))

// Whether the org's audit holds a line of that verb, subject and actor.
inline constexpr One<bool, AuditLineSeenParams> AuditLineSeen{R"sql(-- name: AuditLineSeen :one
SELECT EXISTS (
  SELECT 1 FROM audit
  WHERE org_id = $1 AND verb = $2 AND subject = $3 AND actor = $4
)
)sql"};

}  // namespace korvel::store::db
