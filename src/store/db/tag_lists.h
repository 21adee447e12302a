// The tag list's reads for the policy model: the key-share lock of the
// listed check, and the two lists of the tag world that are read narrower
// than the general queries (live join codes, the tags of current
// certificates). Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "store/db/models_orgs.h"
#include "store/db/statement.h"
#include "store/db/zones.h"  // LockNamesParams

namespace korvel::store::db {

// The org's rows of these names, locked in byte order with a key-share lock
// until the transaction ends: a delete of one of them (FOR UPDATE) waits.
inline constexpr Many<std::string, LockNamesParams> KeyShareGroupRows{
    R"sql(-- name: KeyShareGroupRows :many
SELECT name
FROM groups
WHERE org_id = $1 AND name = ANY($2::text[])
ORDER BY name COLLATE "C"
FOR KEY SHARE
)sql"};

struct ListLiveJoinCodesParams {
  std::string org_id;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(ListLiveJoinCodesParams, (), (org_id, now))

// Codes not revoked, used less than their cap and expiring after now;
// oldest first.
inline constexpr Many<JoinCode, ListLiveJoinCodesParams> ListLiveJoinCodes{
    R"sql(-- name: ListLiveJoinCodes :many
SELECT hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, used, expires_at,
       require_approval, bound_kind, bound_name, revoked, created_at, updated_at, creator_role,
       bound_host, placement_id, host_sig, bound_site
FROM join_codes
WHERE org_id = $1 AND NOT revoked AND used < cap AND expires_at > $2
ORDER BY created_at
)sql"};

struct CertTagsRow {
  std::string device_id;
  std::vector<std::string> groups;
};
BOOST_DESCRIBE_STRUCT(CertTagsRow, (), (device_id, groups))

// The tags of every staged or live certificate of a device, by expiry (the
// last one of a device is its current certificate).
inline constexpr Many<CertTagsRow, std::string> ListCurrentCertTags{
    R"sql(-- name: ListCurrentCertTags :many
SELECT device_id, groups
FROM issued_certs
WHERE org_id = $1 AND state IN ('staged', 'live') AND device_id IS NOT NULL
ORDER BY not_after
)sql"};

}  // namespace korvel::store::db
