// The statement texts of store/db/tech.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/statement.h"
#include "store/db/tech.h"

namespace korvel::store::db::sql {

// Holds the SQL by which an org's tech devices, blocks, outside devices, computer links, retired
// keys and mints are read and changed. The template decides what a caller learns: One gives a row
// or kErrNoRows, Many a list that may be empty, ExecRows the number of rows changed, and Exec just
// a status. Guarded writes put the expected state in WHERE, so a count of 0 means the row was
// missing or in another state. Each statement is bound to one org by org_id.
inline constexpr One<TechDevice, OrgKeyAndPerson> GetTechDevice{R"sql(-- name: GetTechDevice :one
SELECT org_id, kid, user_id, status, approved_by, auto, created_at, updated_at, name,
       last_mint_at, tpm_proven, outside_local, outside_home, local_until
FROM tech_devices
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql"};

inline constexpr Many<TechDevice, OrgID> ListTechDevices{R"sql(-- name: ListTechDevices :many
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

// The status test makes approval a one-time step: a second call for the same row matches nothing
// and returns 0.
inline constexpr ExecRows<ApprovePendingTechDeviceParams> ApprovePendingTechDevice{
    R"sql(-- name: ApprovePendingTechDevice :execrows
UPDATE tech_devices
SET status = 'approved', approved_by = $4
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND status = 'pending'
)sql"};

// Overwrites whatever status the row has, so the caller must have checked the transition. An
// absent $5 writes NULL and erases the earlier approver.
inline constexpr ExecRows<SetTechDeviceStatusParams> SetTechDeviceStatus{
    R"sql(-- name: SetTechDeviceStatus :execrows
UPDATE tech_devices
SET status = $4, approved_by = $5
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql"};

// Exec reports no count, so touching a row that does not exist still succeeds.
inline constexpr Exec<OrgKidAndUser> TouchTechDevice{R"sql(-- name: TouchTechDevice :exec
UPDATE tech_devices
SET last_mint_at = now()
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql"};

// A row in any status but revoked stays and gives 0.
inline constexpr ExecRows<OrgKeyAndPerson> DeleteRevokedTechDevice{
    R"sql(-- name: DeleteRevokedTechDevice :execrows
DELETE FROM tech_devices
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND status = 'revoked'
)sql"};

inline constexpr One<TechDeviceBlock, OrgAndKid> GetTechDeviceBlock{
    R"sql(-- name: GetTechDeviceBlock :one
SELECT org_id, kid, blocked_by, reason, created_at, updated_at
FROM tech_device_blocks
WHERE org_id = $1 AND kid = $2
)sql"};

inline constexpr Many<TechDeviceBlock, OrgID> ListTechDeviceBlocks{
    R"sql(-- name: ListTechDeviceBlocks :many
SELECT org_id, kid, blocked_by, reason, created_at, updated_at
FROM tech_device_blocks
WHERE org_id = $1
ORDER BY created_at
)sql"};

// A key blocked already keeps its first blocked_by and reason; the call then returns 0.
inline constexpr ExecRows<InsertTechDeviceBlockParams> InsertTechDeviceBlock{
    R"sql(-- name: InsertTechDeviceBlock :execrows
INSERT INTO tech_device_blocks (org_id, kid, blocked_by, reason)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr ExecRows<OrgKey> DeleteTechDeviceBlock{
    R"sql(-- name: DeleteTechDeviceBlock :execrows
DELETE FROM tech_device_blocks
WHERE org_id = $1 AND kid = $2
)sql"};

inline constexpr One<OutsideTechDevice, OrgKeyAndPerson> GetOutsideTechDevice{
    R"sql(-- name: GetOutsideTechDevice :one
SELECT org_id, kid, user_id, home_org, first_seen, created_at, updated_at
FROM outside_tech_devices
WHERE org_id = $1 AND kid = $2 AND user_id = $3
)sql"};

inline constexpr Many<OutsideTechDevice, OrgID> ListOutsideTechDevices{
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

// A repeat for the same key and person returns 0 and leaves the recorded home_org as it was.
inline constexpr ExecRows<InsertOutsideTechDeviceParams> InsertOutsideTechDevice{
    R"sql(-- name: InsertOutsideTechDevice :execrows
INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

// Matches on org, key and person together: a tech_devices row of any status hides the key for that
// person, while another person's row for the same key does not.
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

inline constexpr One<ComputerLink, GetComputerLinkByAdminParams> GetComputerLinkByAdmin{
    R"sql(-- name: GetComputerLinkByAdmin :one
SELECT org_id, user_id, admin_kid, tech_kid, link, source, join_id, created_at, updated_at
FROM computer_links
WHERE org_id = $1 AND admin_kid = $2
)sql"};

// Needs the person as well as the key, because one tech key can be linked for several people.
inline constexpr One<ComputerLink, GetComputerLinkByTechParams> GetComputerLinkByTech{
    R"sql(-- name: GetComputerLinkByTech :one
SELECT org_id, user_id, admin_kid, tech_kid, link, source, join_id, created_at, updated_at
FROM computer_links
WHERE org_id = $1 AND user_id = $2 AND tech_kid = $3
)sql"};

// Names no conflict target, so a clash on either unique key is skipped with 0. Check and foreign
// key violations still fail the call.
inline constexpr ExecRows<InsertComputerLinkParams> InsertComputerLink{
    R"sql(-- name: InsertComputerLink :execrows
INSERT INTO computer_links (org_id, user_id, admin_kid, tech_kid, link, source, join_id)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT DO NOTHING
)sql"};

// The first record stands, and Exec does not tell the caller that a repeat was skipped.
inline constexpr Exec<InsertRetiredKeyParams> InsertRetiredKey{R"sql(-- name: InsertRetiredKey :exec
INSERT INTO retired_keys (org_id, kid, device_id, retired_by)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

// EXISTS yields a row in every case, so an unknown key reads as false and not as kErrNoRows.
inline constexpr One<bool, OrgNamedKey> IsRetiredKey{R"sql(-- name: IsRetiredKey :one
SELECT EXISTS (
  SELECT 1 FROM retired_keys
  WHERE org_id = $1 AND kid = $2
)
)sql"};

// State is the literal 'live', so from there on placeholders trail the columns by one: host_pub is
// the eleventh column but takes $10.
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

// Returns at most the 500 most recently issued mints, in any state.
inline constexpr Many<TechMint, OrgID> ListTechMints{R"sql(-- name: ListTechMints :many
SELECT org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, created_at,
       updated_at, id, state, host_pub, v6_addr, v4_addr, caps, agent, home_until
FROM tech_mints
WHERE org_id = $1
ORDER BY issued_at DESC
LIMIT 500
)sql"};

// Both tests are needed: a mint past its not_after still says 'live' until ExpireTechMints has
// run.
inline constexpr Many<TechMint, ListLiveTechMintsParams> ListLiveTechMints{
    R"sql(-- name: ListLiveTechMints :many
SELECT org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, created_at,
       updated_at, id, state, host_pub, v6_addr, v4_addr, caps, agent, home_until
FROM tech_mints
WHERE org_id = $1 AND user_id = $2 AND state = 'live' AND not_after > $3
)sql"};

// Goes by state alone, so it can include mints that have passed not_after but are not yet marked
// expired.
inline constexpr Many<TechMint, OrgNamedKey> ListLiveTechMintsByKid{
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

// DISTINCT folds several live mints of one key and person into one pair.
inline constexpr Many<ListLiveTechMintPairsRow, OrgAndNotAfter> ListLiveTechMintPairs{
    R"sql(-- name: ListLiveTechMintPairs :many
SELECT DISTINCT kid, user_id
FROM tech_mints
WHERE org_id = $1 AND state = 'live' AND not_after > $2
ORDER BY kid, user_id
)sql"};

// One live mint with no home_until is enough to list the pair, even when its other live mints have
// one.
inline constexpr Many<ListLiveUncarriedTechMintPairsRow, OrgAndNotAfter>
    ListLiveUncarriedTechMintPairs{R"sql(-- name: ListLiveUncarriedTechMintPairs :many
SELECT DISTINCT kid, user_id
FROM tech_mints
WHERE org_id = $1 AND state = 'live' AND not_after > $2 AND home_until IS NULL
ORDER BY kid, user_id
)sql"};

// Lists a pair once all its live mints have a home_until at or before $2. The IS NOT NULL test
// matters because bool_and skips NULLs: without it, a pair with one lapsed mint and one lacking a
// home_until would pass. A NULL $2 makes the aggregate NULL or false, so no pair is listed.
inline constexpr Many<ListCarriedTechMintsPastRow, ListCarriedTechMintsPastParams>
    ListCarriedTechMintsPast{R"sql(-- name: ListCarriedTechMintsPast :many
SELECT kid, user_id
FROM tech_mints
WHERE org_id = $1 AND state = 'live'
GROUP BY kid, user_id
HAVING bool_and(home_until IS NOT NULL AND home_until <= $2)
ORDER BY kid, user_id
)sql"};

// Counts mints in any state, revoked ones too; one issued exactly at $3 is left out.
inline constexpr One<int64_t, CountTechMintsSinceParams> CountTechMintsSince{
    R"sql(-- name: CountTechMintsSince :one
SELECT count(*)
FROM tech_mints
WHERE org_id = $1 AND user_id = $2 AND issued_at > $3
)sql"};

// A mint ending exactly at $2 stays 'live' here, although ListLiveTechMints with the same time
// already leaves it out.
inline constexpr ExecRows<OrgAndNotAfter> ExpireTechMints{R"sql(-- name: ExpireTechMints :execrows
UPDATE tech_mints
SET state = 'expired'
WHERE org_id = $1 AND state = 'live' AND not_after < $2
)sql"};

// Has no guard on the current state, so it can also turn an expired or revoked mint live again.
inline constexpr Exec<SetTechMintStateParams> SetTechMintState{R"sql(-- name: SetTechMintState :exec
UPDATE tech_mints
SET state = $3
WHERE org_id = $1 AND id = $2
)sql"};

// Writes any value in either direction, and NULL clears the column. RaiseTechMintHomeUntil is the
// guarded form.
inline constexpr Exec<TechMintHomeUntilParams> SetTechMintHomeUntil{
    R"sql(-- name: SetTechMintHomeUntil :exec
UPDATE tech_mints
SET home_until = $3
WHERE org_id = $1 AND id = $2
)sql"};

// Moves the time forward only. An equal or earlier $3 matches no row, a NULL $3 makes the
// comparison NULL and so matches none, and a mint without a home_until never gains one here.
inline constexpr ExecRows<TechMintHomeUntilParams> RaiseTechMintHomeUntil{
    R"sql(-- name: RaiseTechMintHomeUntil :execrows
UPDATE tech_mints
SET home_until = $3
WHERE org_id = $1
  AND id = $2
  AND state = 'live'
  AND home_until IS NOT NULL
  AND home_until < $3
)sql"};

// Has no ON CONFLICT, so an address leased already fails the call with a unique violation.
inline constexpr Exec<InsertHeldLeaseParams> InsertHeldLease{R"sql(-- name: InsertHeldLease :exec
INSERT INTO addr_leases (org_id, addr, device_id, purpose, held_until)
VALUES ($1, $2, $3, $4, $5)
)sql"};

// An empty $3 means every person with a pending request for the key. RETURNING gives the ids
// changed by this call, so requests decided earlier do not appear.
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

}  // namespace korvel::store::db::sql
