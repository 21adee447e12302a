// The org bundle's own statement: the device columns an import writes after
// InsertDevice (seen time, site, serving flag and ring). Every other row of a
// bundle is read and written with the statements of the tables' own query
// files. Each statement is one typed function, written at build time from its
// text in store/db/bundle_sql.h; nothing else is kept, so thread-safety is the
// executor's.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

// The device columns InsertDevice leaves at their defaults.
struct SetImportedDeviceParams {
  OrgID org_id;
  std::string id;
  std::optional<Time> last_seen;
  std::optional<std::string> site_id;
  bool tls_serving = false;
  std::optional<std::string> ring;
};
BOOST_DESCRIBE_STRUCT(SetImportedDeviceParams, (),
                      (org_id, id, last_seen, site_id, tls_serving, ring))

Status SetImportedDevice(const Context& ctx, DBTX& db, const SetImportedDeviceParams& args);

}  // namespace korvel::store::db
