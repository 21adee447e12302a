// The statement texts of store/db/homeaudit.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/homeaudit.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Holds the read statements that find people outside their home org and list one person's device
// keys, each bound to its row and parameter types. The first scans all orgs and takes no
// parameter; the others filter every branch by the org in $1.
inline constexpr Many<HomeAuditTargetRow> HomeAuditRoleTargets{
    R"sql(-- name: HomeAuditRoleTargets :many
SELECT 'role'::text AS source, po.org_id, u.home_org, po.user_id
FROM person_orgs po
JOIN users u ON u.id = po.user_id
WHERE u.home_org IS NOT NULL AND u.home_org <> po.org_id
)sql"};

// In issued approvals org_id is the home that answered, so it becomes home_org and the audience
// becomes org_id. UNION ALL keeps repeats: two keys for the same person and audience give two
// equal rows.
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

// UNION drops repeats, so a key in both tech tables appears once, while a key used for both kinds
// appears twice.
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

// Reads the answers kept from homes instead of those issued, so the kind comes from the row.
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

}  // namespace korvel::store::db::sql
