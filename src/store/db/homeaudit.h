// The home-approval audit's reads: who works outside their home org (by the
// rows that say so) and which device keys a person has in one org's scope.
// The instance read needs no scope (users and person_orgs carry no row
// security); the others run in the named org's transaction. Each statement
// is one constant descriptor, run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "base/home_ask_kind.h"
#include "store/db/enum_text_codec.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct HomeAuditTargetRow {
  std::string source;  // "role", "answered", "outside-tech" or "outside-admin"
  std::string org_id;
  std::string home_org;
  std::string user_id;
  bool operator==(const HomeAuditTargetRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(HomeAuditTargetRow, (), (source, org_id, home_org, user_id))

struct HomeAuditKeyRow {
  HomeAskKind kind{};
  std::string kid;
  bool operator==(const HomeAuditKeyRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(HomeAuditKeyRow, (), (kind, kid))

// Every person in an org other than their home org.
inline constexpr Many<HomeAuditTargetRow> HomeAuditRoleTargets{
    R"sql(-- name: HomeAuditRoleTargets :many
SELECT 'role'::text AS source, po.org_id, u.home_org, po.user_id
FROM person_orgs po
JOIN users u ON u.id = po.user_id
WHERE u.home_org IS NOT NULL AND u.home_org <> po.org_id
)sql"};

// The org's rows naming an outside person: the answers it gave as a home
// (org = the asking org, home = itself), its outside tech devices and its
// locally approved outside admin and tech devices.
inline constexpr Many<HomeAuditTargetRow, std::string> HomeAuditOrgTargets{
    R"sql(-- name: HomeAuditOrgTargets :many
SELECT 'answered'::text AS source, aud AS org_id, org_id AS home_org, user_id
FROM home_approvals_issued WHERE org_id = $1
UNION ALL
SELECT 'outside-tech', org_id, home_org, user_id
FROM outside_tech_devices WHERE org_id = $1
UNION ALL
SELECT 'outside-admin', org_id, outside_home, user_id
FROM admin_devices WHERE org_id = $1 AND outside_home IS NOT NULL
UNION ALL
SELECT 'outside-tech', org_id, outside_home, user_id
FROM tech_devices WHERE org_id = $1 AND outside_home IS NOT NULL
)sql"};

// A person's device keys in the scope's org, once per kind, ordered by kind
// then key.
inline constexpr Many<HomeAuditKeyRow, OrgAndUser> HomeAuditKeys{
    R"sql(-- name: HomeAuditKeys :many
SELECT 'admin'::text AS kind, kid FROM admin_devices WHERE org_id = $1 AND user_id = $2
UNION
SELECT 'admin', kid FROM home_approvals_issued
WHERE org_id = $1 AND user_id = $2 AND kind = 'admin'
UNION
SELECT 'tech', kid FROM tech_devices WHERE org_id = $1 AND user_id = $2
UNION
SELECT 'tech', kid FROM outside_tech_devices WHERE org_id = $1 AND user_id = $2
UNION
SELECT 'tech', kid FROM home_approvals_issued
WHERE org_id = $1 AND user_id = $2 AND kind = 'tech'
ORDER BY 1, 2
)sql"};

// A visitor's device keys in the org whose home is on another controller,
// with the kinds of the signed answers kept for them, ordered by kind then key.
inline constexpr Many<HomeAuditKeyRow, OrgAndUser> HomeAuditElsewhereKeys{
    R"sql(-- name: HomeAuditElsewhereKeys :many
SELECT 'admin'::text AS kind, kid FROM admin_devices WHERE org_id = $1 AND user_id = $2
UNION
SELECT 'tech', kid FROM tech_devices WHERE org_id = $1 AND user_id = $2
UNION
SELECT 'tech', kid FROM outside_tech_devices WHERE org_id = $1 AND user_id = $2
UNION
SELECT kind, kid FROM home_approvals WHERE org_id = $1 AND user_id = $2
ORDER BY 1, 2
)sql"};

}  // namespace korvel::store::db
