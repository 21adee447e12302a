#include "store/db/tech.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- tech devices --------------------------------------------------------------

constexpr std::string_view kGetTechDevice = R"sql(-- name: GetTechDevice :one
SELECT org_id, kid, user_id, status, approved_by, auto, created_at, updated_at, name,
       last_mint_at, tpm_proven, outside_local, outside_home, local_until
FROM tech_devices
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql";

constexpr std::string_view kListTechDevices = R"sql(-- name: ListTechDevices :many
SELECT org_id, kid, user_id, status, approved_by, auto, created_at, updated_at, name,
       last_mint_at, tpm_proven, outside_local, outside_home, local_until
FROM tech_devices
WHERE org_id = $1
ORDER BY created_at
)sql";

constexpr std::string_view kInsertTechDevice = R"sql(-- name: InsertTechDevice :exec
INSERT INTO tech_devices (org_id, kid, user_id, status, approved_by, auto, name, tpm_proven)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
)sql";

constexpr std::string_view kApprovePendingTechDevice =
    R"sql(-- name: ApprovePendingTechDevice :execrows
UPDATE tech_devices
SET status = 'approved', approved_by = $4
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND status = 'pending'
)sql";

constexpr std::string_view kSetTechDeviceStatus = R"sql(-- name: SetTechDeviceStatus :execrows
UPDATE tech_devices
SET status = $4, approved_by = $5
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql";

constexpr std::string_view kTouchTechDevice = R"sql(-- name: TouchTechDevice :exec
UPDATE tech_devices
SET last_mint_at = now()
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql";

constexpr std::string_view kDeleteRevokedTechDevice =
    R"sql(-- name: DeleteRevokedTechDevice :execrows
DELETE FROM tech_devices
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND status = 'revoked'
)sql";

// --- blocks on computer keys ---------------------------------------------------

constexpr std::string_view kGetTechDeviceBlock = R"sql(-- name: GetTechDeviceBlock :one
SELECT org_id, kid, blocked_by, reason, created_at, updated_at
FROM tech_device_blocks
WHERE org_id = $1 AND kid = $2
)sql";

constexpr std::string_view kListTechDeviceBlocks = R"sql(-- name: ListTechDeviceBlocks :many
SELECT org_id, kid, blocked_by, reason, created_at, updated_at
FROM tech_device_blocks
WHERE org_id = $1
ORDER BY created_at
)sql";

constexpr std::string_view kInsertTechDeviceBlock = R"sql(-- name: InsertTechDeviceBlock :execrows
INSERT INTO tech_device_blocks (org_id, kid, blocked_by, reason)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql";

constexpr std::string_view kDeleteTechDeviceBlock = R"sql(-- name: DeleteTechDeviceBlock :execrows
DELETE FROM tech_device_blocks
WHERE org_id = $1 AND kid = $2
)sql";

// --- outside tech devices ------------------------------------------------------

constexpr std::string_view kGetOutsideTechDevice = R"sql(-- name: GetOutsideTechDevice :one
SELECT org_id, kid, user_id, home_org, first_seen, created_at, updated_at
FROM outside_tech_devices
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql";

constexpr std::string_view kListOutsideTechDevices = R"sql(-- name: ListOutsideTechDevices :many
SELECT org_id, kid, user_id, home_org, first_seen, created_at, updated_at
FROM outside_tech_devices
WHERE org_id = $1
ORDER BY first_seen
)sql";

constexpr std::string_view kListOutsideTechDevicesByKid =
    R"sql(-- name: ListOutsideTechDevicesByKid :many
SELECT org_id, kid, user_id, home_org, first_seen, created_at, updated_at
FROM outside_tech_devices
WHERE org_id = $1 AND kid = $2
ORDER BY first_seen
)sql";

constexpr std::string_view kInsertOutsideTechDevice =
    R"sql(-- name: InsertOutsideTechDevice :execrows
INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql";

constexpr std::string_view kUserOutsideTechDevices = R"sql(-- name: UserOutsideTechDevices :many
SELECT o.kid
FROM outside_tech_devices o
WHERE o.org_id = $1
  AND o.user_id = $2
  AND NOT EXISTS (
    SELECT 1 FROM tech_devices t
    WHERE t.org_id = o.org_id AND t.kid = o.kid AND t.user_id = o.user_id
  )
)sql";

// --- computer links and retired keys -------------------------------------------

constexpr std::string_view kGetComputerLinkByAdmin = R"sql(-- name: GetComputerLinkByAdmin :one
SELECT org_id, user_id, admin_kid, tech_kid, link, source, join_id, created_at, updated_at
FROM computer_links
WHERE org_id = $1 AND admin_kid = $2
)sql";

constexpr std::string_view kGetComputerLinkByTech = R"sql(-- name: GetComputerLinkByTech :one
SELECT org_id, user_id, admin_kid, tech_kid, link, source, join_id, created_at, updated_at
FROM computer_links
WHERE org_id = $1 AND user_id = $2 AND tech_kid = $3
)sql";

constexpr std::string_view kInsertComputerLink = R"sql(-- name: InsertComputerLink :execrows
INSERT INTO computer_links (org_id, user_id, admin_kid, tech_kid, link, source, join_id)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT DO NOTHING
)sql";

constexpr std::string_view kInsertRetiredKey = R"sql(-- name: InsertRetiredKey :exec
INSERT INTO retired_keys (org_id, kid, device_id, retired_by)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql";

constexpr std::string_view kIsRetiredKey = R"sql(-- name: IsRetiredKey :one
SELECT EXISTS (
  SELECT 1 FROM retired_keys
  WHERE org_id = $1 AND kid = $2
)
)sql";

// --- tech mints ----------------------------------------------------------------

constexpr std::string_view kInsertTechMint = R"sql(-- name: InsertTechMint :exec
INSERT INTO tech_mints
  (org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, id, state,
   host_pub, v6_addr, v4_addr, caps, agent)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 'live', $10, $11, $12, $13, $14)
)sql";

constexpr std::string_view kGetTechMint = R"sql(-- name: GetTechMint :one
SELECT org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, created_at,
       updated_at, id, state, host_pub, v6_addr, v4_addr, caps, agent, home_until
FROM tech_mints
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kListTechMints = R"sql(-- name: ListTechMints :many
SELECT org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, created_at,
       updated_at, id, state, host_pub, v6_addr, v4_addr, caps, agent, home_until
FROM tech_mints
WHERE org_id = $1
ORDER BY issued_at DESC
LIMIT 500
)sql";

constexpr std::string_view kListLiveTechMints = R"sql(-- name: ListLiveTechMints :many
SELECT org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, created_at,
       updated_at, id, state, host_pub, v6_addr, v4_addr, caps, agent, home_until
FROM tech_mints
WHERE org_id = $1 AND user_id = $2 AND state = 'live' AND not_after > $3
)sql";

constexpr std::string_view kListLiveTechMintsByKid = R"sql(-- name: ListLiveTechMintsByKid :many
SELECT org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, created_at,
       updated_at, id, state, host_pub, v6_addr, v4_addr, caps, agent, home_until
FROM tech_mints
WHERE org_id = $1 AND kid = $2 AND state = 'live'
)sql";

constexpr std::string_view kListLiveTechMintsByKidUser =
    R"sql(-- name: ListLiveTechMintsByKidUser :many
SELECT org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, created_at,
       updated_at, id, state, host_pub, v6_addr, v4_addr, caps, agent, home_until
FROM tech_mints
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND state = 'live'
)sql";

constexpr std::string_view kListLiveTechMintPairs = R"sql(-- name: ListLiveTechMintPairs :many
SELECT DISTINCT kid, user_id
FROM tech_mints
WHERE org_id = $1 AND state = 'live' AND not_after > $2
ORDER BY kid, user_id
)sql";

constexpr std::string_view kListLiveUncarriedTechMintPairs =
    R"sql(-- name: ListLiveUncarriedTechMintPairs :many
SELECT DISTINCT kid, user_id
FROM tech_mints
WHERE org_id = $1 AND state = 'live' AND not_after > $2 AND home_until IS NULL
ORDER BY kid, user_id
)sql";

constexpr std::string_view kListCarriedTechMintsPast = R"sql(-- name: ListCarriedTechMintsPast :many
SELECT kid, user_id
FROM tech_mints
WHERE org_id = $1 AND state = 'live'
GROUP BY kid, user_id
HAVING bool_and(home_until IS NOT NULL AND home_until <= $2)
ORDER BY kid, user_id
)sql";

constexpr std::string_view kCountTechMintsSince = R"sql(-- name: CountTechMintsSince :one
SELECT count(*)
FROM tech_mints
WHERE org_id = $1 AND user_id = $2 AND issued_at > $3
)sql";

constexpr std::string_view kExpireTechMints = R"sql(-- name: ExpireTechMints :execrows
UPDATE tech_mints
SET state = 'expired'
WHERE org_id = $1 AND state = 'live' AND not_after < $2
)sql";

constexpr std::string_view kSetTechMintState = R"sql(-- name: SetTechMintState :exec
UPDATE tech_mints
SET state = $3
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSetTechMintHomeUntil = R"sql(-- name: SetTechMintHomeUntil :exec
UPDATE tech_mints
SET home_until = $3
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kRaiseTechMintHomeUntil = R"sql(-- name: RaiseTechMintHomeUntil :execrows
UPDATE tech_mints
SET home_until = $3
WHERE org_id = $1
  AND id = $2
  AND state = 'live'
  AND home_until IS NOT NULL
  AND home_until < $3
)sql";

// --- the tech address lease and pending tech-device approvals ------------------

constexpr std::string_view kInsertHeldLease = R"sql(-- name: InsertHeldLease :exec
INSERT INTO addr_leases (org_id, addr, device_id, purpose, held_until)
VALUES ($1, $2, $3, $4, $5)
)sql";

constexpr std::string_view kDenyPendingTechApprovals = R"sql(-- name: DenyPendingTechApprovals :many
UPDATE approvals
SET state = 'denied', decided_by = $4, decided_at = now()
WHERE org_id = $1
  AND kind = 'tech-device'
  AND state = 'pending'
  AND subject->>'kid' = $2::text
  AND ($3::text = '' OR subject->>'user' = $3::text)
RETURNING id
)sql";

}  // namespace

// --- tech devices --------------------------------------------------------------

Result<TechDevice> TechQueries::GetTechDevice(const Context& ctx, const GetTechDeviceParams& arg) {
  return QueryOne<TechDevice>(ctx, db(), kGetTechDevice, ParamsOf(arg));
}
Result<std::vector<TechDevice>> TechQueries::ListTechDevices(const Context& ctx,
                                                             const std::string& org_id) {
  return QueryMany<TechDevice>(ctx, db(), kListTechDevices, Args(org_id));
}
Status TechQueries::InsertTechDevice(const Context& ctx, const InsertTechDeviceParams& arg) {
  return ExecOnly(ctx, db(), kInsertTechDevice, ParamsOf(arg));
}
Result<int64_t> TechQueries::ApprovePendingTechDevice(const Context& ctx,
                                                      const ApprovePendingTechDeviceParams& arg) {
  return ExecRows(ctx, db(), kApprovePendingTechDevice, ParamsOf(arg));
}
Result<int64_t> TechQueries::SetTechDeviceStatus(const Context& ctx,
                                                 const SetTechDeviceStatusParams& arg) {
  return ExecRows(ctx, db(), kSetTechDeviceStatus, ParamsOf(arg));
}
Status TechQueries::TouchTechDevice(const Context& ctx, const TouchTechDeviceParams& arg) {
  return ExecOnly(ctx, db(), kTouchTechDevice, ParamsOf(arg));
}
Result<int64_t> TechQueries::DeleteRevokedTechDevice(const Context& ctx,
                                                     const DeleteRevokedTechDeviceParams& arg) {
  return ExecRows(ctx, db(), kDeleteRevokedTechDevice, ParamsOf(arg));
}
// --- blocks on computer keys ---------------------------------------------------

Result<TechDeviceBlock> TechQueries::GetTechDeviceBlock(const Context& ctx,
                                                        const GetTechDeviceBlockParams& arg) {
  return QueryOne<TechDeviceBlock>(ctx, db(), kGetTechDeviceBlock, ParamsOf(arg));
}
Result<std::vector<TechDeviceBlock>> TechQueries::ListTechDeviceBlocks(const Context& ctx,
                                                                       const std::string& org_id) {
  return QueryMany<TechDeviceBlock>(ctx, db(), kListTechDeviceBlocks, Args(org_id));
}
Result<int64_t> TechQueries::InsertTechDeviceBlock(const Context& ctx,
                                                   const InsertTechDeviceBlockParams& arg) {
  return ExecRows(ctx, db(), kInsertTechDeviceBlock, ParamsOf(arg));
}
Result<int64_t> TechQueries::DeleteTechDeviceBlock(const Context& ctx,
                                                   const DeleteTechDeviceBlockParams& arg) {
  return ExecRows(ctx, db(), kDeleteTechDeviceBlock, ParamsOf(arg));
}
// --- outside tech devices ------------------------------------------------------

Result<OutsideTechDevice> TechQueries::GetOutsideTechDevice(const Context& ctx,
                                                            const GetOutsideTechDeviceParams& arg) {
  return QueryOne<OutsideTechDevice>(ctx, db(), kGetOutsideTechDevice, ParamsOf(arg));
}
Result<std::vector<OutsideTechDevice>> TechQueries::ListOutsideTechDevices(
    const Context& ctx, const std::string& org_id) {
  return QueryMany<OutsideTechDevice>(ctx, db(), kListOutsideTechDevices, Args(org_id));
}
Result<std::vector<OutsideTechDevice>> TechQueries::ListOutsideTechDevicesByKid(
    const Context& ctx, const ListOutsideTechDevicesByKidParams& arg) {
  return QueryMany<OutsideTechDevice>(ctx, db(), kListOutsideTechDevicesByKid, ParamsOf(arg));
}
Result<int64_t> TechQueries::InsertOutsideTechDevice(const Context& ctx,
                                                     const InsertOutsideTechDeviceParams& arg) {
  return ExecRows(ctx, db(), kInsertOutsideTechDevice, ParamsOf(arg));
}
Result<std::vector<std::string>> TechQueries::UserOutsideTechDevices(
    const Context& ctx, const UserOutsideTechDevicesParams& arg) {
  return QueryMany<std::string>(ctx, db(), kUserOutsideTechDevices, ParamsOf(arg));
}
// --- computer links and retired keys -------------------------------------------

Result<ComputerLink> TechQueries::GetComputerLinkByAdmin(const Context& ctx,
                                                         const GetComputerLinkByAdminParams& arg) {
  return QueryOne<ComputerLink>(ctx, db(), kGetComputerLinkByAdmin, ParamsOf(arg));
}
Result<ComputerLink> TechQueries::GetComputerLinkByTech(const Context& ctx,
                                                        const GetComputerLinkByTechParams& arg) {
  return QueryOne<ComputerLink>(ctx, db(), kGetComputerLinkByTech, ParamsOf(arg));
}
Result<int64_t> TechQueries::InsertComputerLink(const Context& ctx,
                                                const InsertComputerLinkParams& arg) {
  return ExecRows(ctx, db(), kInsertComputerLink, ParamsOf(arg));
}
Status TechQueries::InsertRetiredKey(const Context& ctx, const InsertRetiredKeyParams& arg) {
  return ExecOnly(ctx, db(), kInsertRetiredKey, ParamsOf(arg));
}
Result<bool> TechQueries::IsRetiredKey(const Context& ctx, const IsRetiredKeyParams& arg) {
  return QueryOne<bool>(ctx, db(), kIsRetiredKey, ParamsOf(arg));
}
// --- tech mints ----------------------------------------------------------------

Status TechQueries::InsertTechMint(const Context& ctx, const InsertTechMintParams& arg) {
  return ExecOnly(ctx, db(), kInsertTechMint, ParamsOf(arg));
}
Result<TechMint> TechQueries::GetTechMint(const Context& ctx, const GetTechMintParams& arg) {
  return QueryOne<TechMint>(ctx, db(), kGetTechMint, ParamsOf(arg));
}
Result<std::vector<TechMint>> TechQueries::ListTechMints(const Context& ctx,
                                                         const std::string& org_id) {
  return QueryMany<TechMint>(ctx, db(), kListTechMints, Args(org_id));
}
Result<std::vector<TechMint>> TechQueries::ListLiveTechMints(const Context& ctx,
                                                             const ListLiveTechMintsParams& arg) {
  return QueryMany<TechMint>(ctx, db(), kListLiveTechMints, ParamsOf(arg));
}
Result<std::vector<TechMint>> TechQueries::ListLiveTechMintsByKid(
    const Context& ctx, const ListLiveTechMintsByKidParams& arg) {
  return QueryMany<TechMint>(ctx, db(), kListLiveTechMintsByKid, ParamsOf(arg));
}
Result<std::vector<TechMint>> TechQueries::ListLiveTechMintsByKidUser(
    const Context& ctx, const ListLiveTechMintsByKidUserParams& arg) {
  return QueryMany<TechMint>(ctx, db(), kListLiveTechMintsByKidUser, ParamsOf(arg));
}
Result<std::vector<ListLiveTechMintPairsRow>> TechQueries::ListLiveTechMintPairs(
    const Context& ctx, const ListLiveTechMintPairsParams& arg) {
  return QueryMany<ListLiveTechMintPairsRow>(ctx, db(), kListLiveTechMintPairs, ParamsOf(arg));
}
Result<std::vector<ListLiveUncarriedTechMintPairsRow>> TechQueries::ListLiveUncarriedTechMintPairs(
    const Context& ctx, const ListLiveUncarriedTechMintPairsParams& arg) {
  return QueryMany<ListLiveUncarriedTechMintPairsRow>(ctx, db(), kListLiveUncarriedTechMintPairs,
                                                      ParamsOf(arg));
}
Result<std::vector<ListCarriedTechMintsPastRow>> TechQueries::ListCarriedTechMintsPast(
    const Context& ctx, const ListCarriedTechMintsPastParams& arg) {
  return QueryMany<ListCarriedTechMintsPastRow>(ctx, db(), kListCarriedTechMintsPast,
                                                ParamsOf(arg));
}
Result<int64_t> TechQueries::CountTechMintsSince(const Context& ctx,
                                                 const CountTechMintsSinceParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kCountTechMintsSince, ParamsOf(arg));
}
Result<int64_t> TechQueries::ExpireTechMints(const Context& ctx, const ExpireTechMintsParams& arg) {
  return ExecRows(ctx, db(), kExpireTechMints, ParamsOf(arg));
}
Status TechQueries::SetTechMintState(const Context& ctx, const SetTechMintStateParams& arg) {
  return ExecOnly(ctx, db(), kSetTechMintState, ParamsOf(arg));
}
Status TechQueries::SetTechMintHomeUntil(const Context& ctx,
                                         const SetTechMintHomeUntilParams& arg) {
  return ExecOnly(ctx, db(), kSetTechMintHomeUntil, ParamsOf(arg));
}
Result<int64_t> TechQueries::RaiseTechMintHomeUntil(const Context& ctx,
                                                    const RaiseTechMintHomeUntilParams& arg) {
  return ExecRows(ctx, db(), kRaiseTechMintHomeUntil, ParamsOf(arg));
}
// --- the tech address lease and pending tech-device approvals ------------------

Status TechQueries::InsertHeldLease(const Context& ctx, const InsertHeldLeaseParams& arg) {
  return ExecOnly(ctx, db(), kInsertHeldLease, ParamsOf(arg));
}
Result<std::vector<std::string>> TechQueries::DenyPendingTechApprovals(
    const Context& ctx, const DenyPendingTechApprovalsParams& arg) {
  return QueryMany<std::string>(ctx, db(), kDenyPendingTechApprovals, ParamsOf(arg));
}

const std::vector<NamedStatement>& TechQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"GetTechDevice", kGetTechDevice},
      {"ListTechDevices", kListTechDevices},
      {"InsertTechDevice", kInsertTechDevice},
      {"ApprovePendingTechDevice", kApprovePendingTechDevice},
      {"SetTechDeviceStatus", kSetTechDeviceStatus},
      {"TouchTechDevice", kTouchTechDevice},
      {"DeleteRevokedTechDevice", kDeleteRevokedTechDevice},
      {"GetTechDeviceBlock", kGetTechDeviceBlock},
      {"ListTechDeviceBlocks", kListTechDeviceBlocks},
      {"InsertTechDeviceBlock", kInsertTechDeviceBlock},
      {"DeleteTechDeviceBlock", kDeleteTechDeviceBlock},
      {"GetOutsideTechDevice", kGetOutsideTechDevice},
      {"ListOutsideTechDevices", kListOutsideTechDevices},
      {"ListOutsideTechDevicesByKid", kListOutsideTechDevicesByKid},
      {"InsertOutsideTechDevice", kInsertOutsideTechDevice},
      {"UserOutsideTechDevices", kUserOutsideTechDevices},
      {"GetComputerLinkByAdmin", kGetComputerLinkByAdmin},
      {"GetComputerLinkByTech", kGetComputerLinkByTech},
      {"InsertComputerLink", kInsertComputerLink},
      {"InsertRetiredKey", kInsertRetiredKey},
      {"IsRetiredKey", kIsRetiredKey},
      {"InsertTechMint", kInsertTechMint},
      {"GetTechMint", kGetTechMint},
      {"ListTechMints", kListTechMints},
      {"ListLiveTechMints", kListLiveTechMints},
      {"ListLiveTechMintsByKid", kListLiveTechMintsByKid},
      {"ListLiveTechMintsByKidUser", kListLiveTechMintsByKidUser},
      {"ListLiveTechMintPairs", kListLiveTechMintPairs},
      {"ListLiveUncarriedTechMintPairs", kListLiveUncarriedTechMintPairs},
      {"ListCarriedTechMintsPast", kListCarriedTechMintsPast},
      {"CountTechMintsSince", kCountTechMintsSince},
      {"ExpireTechMints", kExpireTechMints},
      {"SetTechMintState", kSetTechMintState},
      {"SetTechMintHomeUntil", kSetTechMintHomeUntil},
      {"RaiseTechMintHomeUntil", kRaiseTechMintHomeUntil},
      {"InsertHeldLease", kInsertHeldLease},
      {"DenyPendingTechApprovals", kDenyPendingTechApprovals},
  };
  return all;
}

}  // namespace korvel::store::db
