// The org bundle's own statement: the device columns an import writes after
// InsertDevice (seen time, site, serving flag and ring). Every other row of
// a bundle is read and written with the statements of the tables' own query
// files. Each statement is one constant descriptor, run with Do() of
// store/db/statement.h; nothing else is kept, so thread-safety is the
// executor's.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// The device columns InsertDevice leaves at their defaults.
struct SetImportedDeviceParams {
  std::string org_id;
  std::string id;
  std::optional<Time> last_seen;
  std::optional<std::string> site_id;
  bool tls_serving = false;
  std::optional<std::string> ring;
};
BOOST_DESCRIBE_STRUCT(SetImportedDeviceParams, (),
                      (org_id, id, last_seen, site_id, tls_serving, ring))

inline constexpr Exec<SetImportedDeviceParams> SetImportedDevice{
    R"sql(-- name: SetImportedDevice :exec
UPDATE devices SET last_seen = $3, site_id = $4, tls_serving = $5, ring = $6
WHERE org_id = $1 AND id = $2
)sql"};

}  // namespace korvel::store::db
