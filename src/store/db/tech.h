// The tech query file: tech devices, blocks on computer keys, outside tech
// devices, computer links, retired keys, tech mints, the lease of a tech
// address and the denial of pending tech-device approvals. Each statement is
// one constant descriptor, run with Do() of store/db/statement.h; nothing else
// is kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/models_access.h"
#include "store/db/params.h"
#include "store/db/statement.h"
#include "store/db/tech_device_state_codec.h"

namespace korvel::store::db {

// --- tech devices, blocks, outside tech devices, links, retired keys -------

struct InsertTechDeviceParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  TechDeviceStatus status{};
  std::optional<std::string> approved_by;
  bool auto_ = false;
  std::string name;
  std::optional<bool> tpm_proven;
};
BOOST_DESCRIBE_STRUCT(InsertTechDeviceParams, (),
                      (org_id, kid, user_id, status, approved_by, auto_, name, tpm_proven))

struct ApprovePendingTechDeviceParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::optional<std::string> approved_by;
};
BOOST_DESCRIBE_STRUCT(ApprovePendingTechDeviceParams, (), (org_id, kid, user_id, approved_by))

struct SetTechDeviceStatusParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  TechDeviceStatus status{};
  std::optional<std::string> approved_by;
};
BOOST_DESCRIBE_STRUCT(SetTechDeviceStatusParams, (), (org_id, kid, user_id, status, approved_by))

struct InsertTechDeviceBlockParams {
  std::string org_id;
  std::string kid;
  std::string blocked_by;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(InsertTechDeviceBlockParams, (), (org_id, kid, blocked_by, reason))

struct InsertOutsideTechDeviceParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::string home_org;
};
BOOST_DESCRIBE_STRUCT(InsertOutsideTechDeviceParams, (), (org_id, kid, user_id, home_org))

struct GetComputerLinkByAdminParams {
  std::string org_id;
  std::string admin_kid;
};
BOOST_DESCRIBE_STRUCT(GetComputerLinkByAdminParams, (), (org_id, admin_kid))

struct GetComputerLinkByTechParams {
  std::string org_id;
  std::string user_id;
  std::string tech_kid;
};
BOOST_DESCRIBE_STRUCT(GetComputerLinkByTechParams, (), (org_id, user_id, tech_kid))

struct InsertComputerLinkParams {
  std::string org_id;
  std::string user_id;
  std::string admin_kid;
  std::string tech_kid;
  std::string link;
  std::string source;
  std::optional<std::string> join_id;
};
BOOST_DESCRIBE_STRUCT(InsertComputerLinkParams, (),
                      (org_id, user_id, admin_kid, tech_kid, link, source, join_id))

struct InsertRetiredKeyParams {
  std::string org_id;
  std::string kid;
  std::string device_id;
  std::string retired_by;
};
BOOST_DESCRIBE_STRUCT(InsertRetiredKeyParams, (), (org_id, kid, device_id, retired_by))

// --- tech mints, the tech lease, pending tech approvals ---------------------

struct InsertTechMintParams {
  std::string org_id;
  std::string user_id;
  std::string kid;
  std::string cert_fp;
  Time issued_at{};
  Time not_after{};
  std::optional<std::string> approval_id;
  std::string reason;
  std::optional<std::string> id;
  std::optional<Bytes> host_pub;
  std::optional<IPAddr> v6_addr;
  std::optional<IPAddr> v4_addr;
  std::vector<std::string> caps;  // never NULL: pass an empty list
  std::optional<json::RawJson> agent;
};
BOOST_DESCRIBE_STRUCT(InsertTechMintParams, (),
                      (org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, id,
                       host_pub, v6_addr, v4_addr, caps, agent))

struct GetTechMintParams {
  std::string org_id;
  std::optional<std::string> id;
};
BOOST_DESCRIBE_STRUCT(GetTechMintParams, (), (org_id, id))

struct ListLiveTechMintsParams {
  std::string org_id;
  std::string user_id;
  Time not_after{};
};
BOOST_DESCRIBE_STRUCT(ListLiveTechMintsParams, (), (org_id, user_id, not_after))

struct ListLiveTechMintPairsRow {
  std::string kid;
  std::string user_id;
  bool operator==(const ListLiveTechMintPairsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListLiveTechMintPairsRow, (), (kid, user_id))

struct ListLiveUncarriedTechMintPairsRow {
  std::string kid;
  std::string user_id;
  bool operator==(const ListLiveUncarriedTechMintPairsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListLiveUncarriedTechMintPairsRow, (), (kid, user_id))

struct ListCarriedTechMintsPastParams {
  std::string org_id;
  std::optional<Time> home_until;
};
BOOST_DESCRIBE_STRUCT(ListCarriedTechMintsPastParams, (), (org_id, home_until))

struct ListCarriedTechMintsPastRow {
  std::string kid;
  std::string user_id;
  bool operator==(const ListCarriedTechMintsPastRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListCarriedTechMintsPastRow, (), (kid, user_id))

struct CountTechMintsSinceParams {
  std::string org_id;
  std::string user_id;
  Time issued_at{};
};
BOOST_DESCRIBE_STRUCT(CountTechMintsSinceParams, (), (org_id, user_id, issued_at))

struct SetTechMintStateParams {
  std::string org_id;
  std::optional<std::string> id;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(SetTechMintStateParams, (), (org_id, id, state))

struct SetTechMintHomeUntilParams {
  std::string org_id;
  std::optional<std::string> id;
  std::optional<Time> home_until;
};
BOOST_DESCRIBE_STRUCT(SetTechMintHomeUntilParams, (), (org_id, id, home_until))

struct RaiseTechMintHomeUntilParams {
  std::string org_id;
  std::optional<std::string> id;
  std::optional<Time> home_until;
};
BOOST_DESCRIBE_STRUCT(RaiseTechMintHomeUntilParams, (), (org_id, id, home_until))

struct InsertHeldLeaseParams {
  std::string org_id;
  IPAddr addr;
  std::optional<std::string> device_id;
  std::string purpose;
  std::optional<Time> held_until;
};
BOOST_DESCRIBE_STRUCT(InsertHeldLeaseParams, (), (org_id, addr, device_id, purpose, held_until))

struct DenyPendingTechApprovalsParams {
  std::string org_id;
  std::string column2;  // the key id
  std::string column3;  // the person, or empty for every person
  std::optional<std::string> decided_by;
};
BOOST_DESCRIBE_STRUCT(DenyPendingTechApprovalsParams, (), (org_id, column2, column3, decided_by))

// Tech devices.
inline constexpr One<TechDevice, OrgKidAndUser> GetTechDevice{R"sql(-- name: GetTechDevice :one
SELECT org_id, kid, user_id, status, approved_by, auto, created_at, updated_at, name,
       last_mint_at, tpm_proven, outside_local, outside_home, local_until
FROM tech_devices
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql"};

inline constexpr Many<TechDevice, std::string> ListTechDevices{R"sql(-- name: ListTechDevices :many
SELECT org_id, kid, user_id, status, approved_by, auto, created_at, updated_at, name,
       last_mint_at, tpm_proven, outside_local, outside_home, local_until
FROM tech_devices
WHERE org_id = $1
ORDER BY created_at
)sql"};

inline constexpr Exec<InsertTechDeviceParams> InsertTechDevice{R"sql(-- name: InsertTechDevice :exec
INSERT INTO tech_devices (org_id, kid, user_id, status, approved_by, auto, name, tpm_proven)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
)sql"};

inline constexpr ExecRows<ApprovePendingTechDeviceParams> ApprovePendingTechDevice{
    R"sql(-- name: ApprovePendingTechDevice :execrows
UPDATE tech_devices
SET status = 'approved', approved_by = $4
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND status = 'pending'
)sql"};

inline constexpr ExecRows<SetTechDeviceStatusParams> SetTechDeviceStatus{
    R"sql(-- name: SetTechDeviceStatus :execrows
UPDATE tech_devices
SET status = $4, approved_by = $5
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql"};

inline constexpr Exec<OrgKidAndUser> TouchTechDevice{R"sql(-- name: TouchTechDevice :exec
UPDATE tech_devices
SET last_mint_at = now()
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql"};

inline constexpr ExecRows<OrgKidAndUser> DeleteRevokedTechDevice{
    R"sql(-- name: DeleteRevokedTechDevice :execrows
DELETE FROM tech_devices
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND status = 'revoked'
)sql"};

// Blocks on computer keys.
inline constexpr One<TechDeviceBlock, OrgAndKid> GetTechDeviceBlock{
    R"sql(-- name: GetTechDeviceBlock :one
SELECT org_id, kid, blocked_by, reason, created_at, updated_at
FROM tech_device_blocks
WHERE org_id = $1 AND kid = $2
)sql"};

inline constexpr Many<TechDeviceBlock, std::string> ListTechDeviceBlocks{
    R"sql(-- name: ListTechDeviceBlocks :many
SELECT org_id, kid, blocked_by, reason, created_at, updated_at
FROM tech_device_blocks
WHERE org_id = $1
ORDER BY created_at
)sql"};

inline constexpr ExecRows<InsertTechDeviceBlockParams> InsertTechDeviceBlock{
    R"sql(-- name: InsertTechDeviceBlock :execrows
INSERT INTO tech_device_blocks (org_id, kid, blocked_by, reason)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr ExecRows<OrgAndKid> DeleteTechDeviceBlock{
    R"sql(-- name: DeleteTechDeviceBlock :execrows
DELETE FROM tech_device_blocks
WHERE org_id = $1 AND kid = $2
)sql"};

// Outside tech devices.
inline constexpr One<OutsideTechDevice, OrgKidAndUser> GetOutsideTechDevice{
    R"sql(-- name: GetOutsideTechDevice :one
SELECT org_id, kid, user_id, home_org, first_seen, created_at, updated_at
FROM outside_tech_devices
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql"};

inline constexpr Many<OutsideTechDevice, std::string> ListOutsideTechDevices{
    R"sql(-- name: ListOutsideTechDevices :many
SELECT org_id, kid, user_id, home_org, first_seen, created_at, updated_at
FROM outside_tech_devices
WHERE org_id = $1
ORDER BY first_seen
)sql"};

inline constexpr Many<OutsideTechDevice, OrgAndKid> ListOutsideTechDevicesByKid{
    R"sql(-- name: ListOutsideTechDevicesByKid :many
SELECT org_id, kid, user_id, home_org, first_seen, created_at, updated_at
FROM outside_tech_devices
WHERE org_id = $1 AND kid = $2
ORDER BY first_seen
)sql"};

inline constexpr ExecRows<InsertOutsideTechDeviceParams> InsertOutsideTechDevice{
    R"sql(-- name: InsertOutsideTechDevice :execrows
INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr Many<std::string, OrgAndUser> UserOutsideTechDevices{
    R"sql(-- name: UserOutsideTechDevices :many
SELECT o.kid
FROM outside_tech_devices o
WHERE o.org_id = $1
  AND o.user_id = $2
  AND NOT EXISTS (
    SELECT 1 FROM tech_devices t
    WHERE t.org_id = o.org_id AND t.kid = o.kid AND t.user_id = o.user_id
  )
)sql"};

// Computer links and retired keys.
inline constexpr One<ComputerLink, GetComputerLinkByAdminParams> GetComputerLinkByAdmin{
    R"sql(-- name: GetComputerLinkByAdmin :one
SELECT org_id, user_id, admin_kid, tech_kid, link, source, join_id, created_at, updated_at
FROM computer_links
WHERE org_id = $1 AND admin_kid = $2
)sql"};

inline constexpr One<ComputerLink, GetComputerLinkByTechParams> GetComputerLinkByTech{
    R"sql(-- name: GetComputerLinkByTech :one
SELECT org_id, user_id, admin_kid, tech_kid, link, source, join_id, created_at, updated_at
FROM computer_links
WHERE org_id = $1 AND user_id = $2 AND tech_kid = $3
)sql"};

inline constexpr ExecRows<InsertComputerLinkParams> InsertComputerLink{
    R"sql(-- name: InsertComputerLink :execrows
INSERT INTO computer_links (org_id, user_id, admin_kid, tech_kid, link, source, join_id)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr Exec<InsertRetiredKeyParams> InsertRetiredKey{R"sql(-- name: InsertRetiredKey :exec
INSERT INTO retired_keys (org_id, kid, device_id, retired_by)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr One<bool, OrgAndKid> IsRetiredKey{R"sql(-- name: IsRetiredKey :one
SELECT EXISTS (
  SELECT 1 FROM retired_keys
  WHERE org_id = $1 AND kid = $2
)
)sql"};

// Tech mints.
inline constexpr Exec<InsertTechMintParams> InsertTechMint{R"sql(-- name: InsertTechMint :exec
INSERT INTO tech_mints
  (org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, id, state,
   host_pub, v6_addr, v4_addr, caps, agent)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 'live', $10, $11, $12, $13, $14)
)sql"};

inline constexpr One<TechMint, GetTechMintParams> GetTechMint{R"sql(-- name: GetTechMint :one
SELECT org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, created_at,
       updated_at, id, state, host_pub, v6_addr, v4_addr, caps, agent, home_until
FROM tech_mints
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Many<TechMint, std::string> ListTechMints{R"sql(-- name: ListTechMints :many
SELECT org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, created_at,
       updated_at, id, state, host_pub, v6_addr, v4_addr, caps, agent, home_until
FROM tech_mints
WHERE org_id = $1
ORDER BY issued_at DESC
LIMIT 500
)sql"};

inline constexpr Many<TechMint, ListLiveTechMintsParams> ListLiveTechMints{
    R"sql(-- name: ListLiveTechMints :many
SELECT org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, created_at,
       updated_at, id, state, host_pub, v6_addr, v4_addr, caps, agent, home_until
FROM tech_mints
WHERE org_id = $1 AND user_id = $2 AND state = 'live' AND not_after > $3
)sql"};

inline constexpr Many<TechMint, OrgAndKid> ListLiveTechMintsByKid{
    R"sql(-- name: ListLiveTechMintsByKid :many
SELECT org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, created_at,
       updated_at, id, state, host_pub, v6_addr, v4_addr, caps, agent, home_until
FROM tech_mints
WHERE org_id = $1 AND kid = $2 AND state = 'live'
)sql"};

inline constexpr Many<TechMint, OrgKidAndUser> ListLiveTechMintsByKidUser{
    R"sql(-- name: ListLiveTechMintsByKidUser :many
SELECT org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, created_at,
       updated_at, id, state, host_pub, v6_addr, v4_addr, caps, agent, home_until
FROM tech_mints
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND state = 'live'
)sql"};

inline constexpr Many<ListLiveTechMintPairsRow, OrgAndNotAfter> ListLiveTechMintPairs{
    R"sql(-- name: ListLiveTechMintPairs :many
SELECT DISTINCT kid, user_id
FROM tech_mints
WHERE org_id = $1 AND state = 'live' AND not_after > $2
ORDER BY kid, user_id
)sql"};

inline constexpr Many<ListLiveUncarriedTechMintPairsRow, OrgAndNotAfter>
    ListLiveUncarriedTechMintPairs{R"sql(-- name: ListLiveUncarriedTechMintPairs :many
SELECT DISTINCT kid, user_id
FROM tech_mints
WHERE org_id = $1 AND state = 'live' AND not_after > $2 AND home_until IS NULL
ORDER BY kid, user_id
)sql"};

inline constexpr Many<ListCarriedTechMintsPastRow, ListCarriedTechMintsPastParams>
    ListCarriedTechMintsPast{R"sql(-- name: ListCarriedTechMintsPast :many
SELECT kid, user_id
FROM tech_mints
WHERE org_id = $1 AND state = 'live'
GROUP BY kid, user_id
HAVING bool_and(home_until IS NOT NULL AND home_until <= $2)
ORDER BY kid, user_id
)sql"};

inline constexpr One<int64_t, CountTechMintsSinceParams> CountTechMintsSince{
    R"sql(-- name: CountTechMintsSince :one
SELECT count(*)
FROM tech_mints
WHERE org_id = $1 AND user_id = $2 AND issued_at > $3
)sql"};

inline constexpr ExecRows<OrgAndNotAfter> ExpireTechMints{R"sql(-- name: ExpireTechMints :execrows
UPDATE tech_mints
SET state = 'expired'
WHERE org_id = $1 AND state = 'live' AND not_after < $2
)sql"};

inline constexpr Exec<SetTechMintStateParams> SetTechMintState{R"sql(-- name: SetTechMintState :exec
UPDATE tech_mints
SET state = $3
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<SetTechMintHomeUntilParams> SetTechMintHomeUntil{
    R"sql(-- name: SetTechMintHomeUntil :exec
UPDATE tech_mints
SET home_until = $3
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr ExecRows<RaiseTechMintHomeUntilParams> RaiseTechMintHomeUntil{
    R"sql(-- name: RaiseTechMintHomeUntil :execrows
UPDATE tech_mints
SET home_until = $3
WHERE org_id = $1
  AND id = $2
  AND state = 'live'
  AND home_until IS NOT NULL
  AND home_until < $3
)sql"};

// The tech address lease and pending tech-device approvals.
inline constexpr Exec<InsertHeldLeaseParams> InsertHeldLease{R"sql(-- name: InsertHeldLease :exec
INSERT INTO addr_leases (org_id, addr, device_id, purpose, held_until)
VALUES ($1, $2, $3, $4, $5)
)sql"};

inline constexpr Many<std::string, DenyPendingTechApprovalsParams> DenyPendingTechApprovals{
    R"sql(-- name: DenyPendingTechApprovals :many
UPDATE approvals
SET state = 'denied', decided_by = $4, decided_at = now()
WHERE org_id = $1
  AND kind = 'tech-device'
  AND state = 'pending'
  AND subject->>'kid' = $2::text
  AND ($3::text = '' OR subject->>'user' = $3::text)
RETURNING id
)sql"};

}  // namespace korvel::store::db
