// Session add: the one conditional update that opens an org in a session. Each
// statement is one typed function, written at build time from its text in
// session_add_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "store/conn.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct AppendSessionOrgParams {
  std::string id;
  OrgID org_id;
};
BOOST_DESCRIBE_STRUCT(AppendSessionOrgParams, (), (id, org_id))

// Changes no row when the session is revoked or lists the org already.
Result<int64_t> AppendSessionOrg(const Context& ctx, DBTX& db, const AppendSessionOrgParams& args);

}  // namespace korvel::store::db
