// What an Admin's decision on an admin device changes beyond the device row:
// ending every live session made with the key, in every org. Each statement is
// one typed function, written at build time from its text in admindevice_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

struct RevokeKidSessionsParams {
  KeyID kid;
  Time at{};  // the service clock's now
};
BOOST_DESCRIBE_STRUCT(RevokeKidSessionsParams, (), (kid, at))

Result<int64_t> RevokeKidSessions(const Context& ctx, DBTX& db,
                                  const RevokeKidSessionsParams& args);

}  // namespace korvel::store::db
