// The people list and removal: the reads that tell whether a person still has
// live admin devices in an org or sessions not yet revoked; and the SSO
// switch-off's one statement over the SSO links of the org's own people. Each
// statement is one typed function, written at build time from its text in
// people_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

Result<int64_t> CountLiveUserAdminDevices(const Context& ctx, DBTX& db, const OrgAndUser& args);

// The person's sessions not yet revoked.
Result<int64_t> CountUnrevokedUserSessions(const Context& ctx, DBTX& db, const PersonID& args);

struct DeleteHomeIssuerLinksParams {
  std::string issuer;
  OrgID home_org;
};
BOOST_DESCRIBE_STRUCT(DeleteHomeIssuerLinksParams, (), (issuer, home_org))

// The SSO links at the issuer of the people whose home is the org.
Result<int64_t> DeleteHomeIssuerLinks(const Context& ctx, DBTX& db,
                                      const DeleteHomeIssuerLinksParams& args);

}  // namespace korvel::store::db
