// The people list and removal: the reads that tell whether a person still
// has live admin devices in an org or sessions not yet revoked; and the SSO switch-off's one
// statement over the SSO links of the org's own people. Constant
// descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

inline constexpr One<int64_t, OrgAndUser> CountLiveUserAdminDevices{
    R"sql(-- name: CountLiveUserAdminDevices :one
SELECT count(*)
FROM admin_devices
WHERE org_id = $1 AND user_id = $2 AND status <> 'revoked'
)sql"};

// The person's sessions not yet revoked.
inline constexpr One<int64_t, std::string> CountUnrevokedUserSessions{
    R"sql(-- name: CountUnrevokedUserSessions :one
SELECT count(*)
FROM sessions
WHERE user_id = $1 AND revoked_at IS NULL
)sql"};

struct DeleteHomeIssuerLinksParams {
  std::string issuer;
  std::string home_org;
};
BOOST_DESCRIBE_STRUCT(DeleteHomeIssuerLinksParams, (), (issuer, home_org))

// The SSO links at the issuer of the people whose home is the org.
inline constexpr ExecRows<DeleteHomeIssuerLinksParams> DeleteHomeIssuerLinks{
    R"sql(-- name: DeleteHomeIssuerLinks :execrows
DELETE FROM user_identities i
USING users u
WHERE i.user_id = u.id AND i.issuer = $1 AND u.home_org = $2
)sql"};

}  // namespace korvel::store::db
