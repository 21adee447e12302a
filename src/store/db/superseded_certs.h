// The check-in identity notes' own statement: the PEMs of a device's
// superseded certificates, the only ones a blocked-certificate check-in can
// report, so the check-in reads no other certificate column or row.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct SupersededCertRow {
  std::string fp;
  std::string pem;
  bool operator==(const SupersededCertRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SupersededCertRow, (), (fp, pem))

// Latest expiry first.
inline constexpr Many<SupersededCertRow, OrgAndMaybeDevice> ListSupersededCerts{
    R"sql(-- name: ListSupersededCerts :many
SELECT fp, pem
FROM issued_certs
WHERE org_id = $1 AND device_id = $2 AND state = 'superseded'
ORDER BY not_after DESC
)sql"};

}  // namespace korvel::store::db
