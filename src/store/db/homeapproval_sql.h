// The statement texts of store/db/homeapproval.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/homeapproval.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Holds the SQL for both sides of home approval and for local approvals kept in the device tables.
// Answers are stored one per approval key, while home_seen keeps the floors apart from them, so
// replacing or deleting an answer does not lower a floor. In the device tables outside_local marks
// the rows these statements may change, and together with status it decides which step can follow.
// Parameters are numbered in the order of the fields in each parameter struct, so the two must
// change together.
inline constexpr One<HomeApproval, HomeApprovalKey> GetHomeApproval{
    R"sql(-- name: GetHomeApproval :one
SELECT org_id, home_org, kid, user_id, kind, status, envelope, trust, rev, epoch, iat, not_after,
       asked_at, created_at, updated_at
FROM home_approvals
WHERE org_id = $1 AND home_org = $2 AND kid = $3 AND user_id = $4 AND kind = $5
)sql"};

// The sort columns with org_id make up the conflict key of the upsert, so no two rows tie and the
// order is stable.
inline constexpr Many<HomeApproval, OrgID> ListHomeApprovals{
    R"sql(-- name: ListHomeApprovals :many
SELECT org_id, home_org, kid, user_id, kind, status, envelope, trust, rev, epoch, iat, not_after,
       asked_at, created_at, updated_at
FROM home_approvals
WHERE org_id = $1
ORDER BY home_org, kid, user_id, kind
)sql"};

// Since an approval key has one row, the eight are different approvals, not versions of one.
inline constexpr Many<HomeApproval, OrgAndHomeOrg> ListNewestHomeApprovals{
    R"sql(-- name: ListNewestHomeApprovals :many
SELECT org_id, home_org, kid, user_id, kind, status, envelope, trust, rev, epoch, iat, not_after,
       asked_at, created_at, updated_at
FROM home_approvals
WHERE org_id = $1 AND home_org = $2
ORDER BY iat DESC
LIMIT 8
)sql"};

// An answer that arrives late cannot replace a newer one: with a stored iat of 12:00, one of 11:59
// changes nothing. An equal iat passes, so sending the same answer again refreshes asked_at. rev
// and epoch are copied as they come, even when lower.
inline constexpr ExecRows<UpsertHomeApprovalParams> UpsertHomeApproval{
    R"sql(-- name: UpsertHomeApproval :execrows
INSERT INTO home_approvals
  (org_id, home_org, kid, user_id, kind, status, envelope, trust, rev, epoch, iat, not_after,
   asked_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)
ON CONFLICT (org_id, home_org, kid, user_id, kind) DO UPDATE
SET status = EXCLUDED.status,
    envelope = EXCLUDED.envelope,
    trust = EXCLUDED.trust,
    rev = EXCLUDED.rev,
    epoch = EXCLUDED.epoch,
    iat = EXCLUDED.iat,
    not_after = EXCLUDED.not_after,
    asked_at = EXCLUDED.asked_at,
    updated_at = now()
WHERE home_approvals.iat <= EXCLUDED.iat
)sql"};

inline constexpr ExecRows<HomeApprovalKey> DeleteHomeApproval{
    R"sql(-- name: DeleteHomeApproval :execrows
DELETE FROM home_approvals
WHERE org_id = $1 AND home_org = $2 AND kid = $3 AND user_id = $4 AND kind = $5
)sql"};

inline constexpr One<GetHomeSeenRow, OrgAndHomeOrg> GetHomeSeen{R"sql(-- name: GetHomeSeen :one
SELECT rev, epoch
FROM home_seen
WHERE org_id = $1 AND home_org = $2
)sql"};

// Each floor rises on its own: stored rev 5 and epoch 2, given 4 and 3, become 5 and 3. Giving 4
// and 3 again matches no row, so updated_at stays.
inline constexpr ExecRows<RaiseHomeSeenParams> RaiseHomeSeen{R"sql(-- name: RaiseHomeSeen :execrows
INSERT INTO home_seen (org_id, home_org, rev, epoch)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, home_org) DO UPDATE
SET rev = GREATEST(home_seen.rev, EXCLUDED.rev),
    epoch = GREATEST(home_seen.epoch, EXCLUDED.epoch),
    updated_at = now()
WHERE home_seen.rev < EXCLUDED.rev OR home_seen.epoch < EXCLUDED.epoch
)sql"};

inline constexpr One<bool, HomeApprovalKey> HasHomeFirstUse{
    R"sql(-- name: HasHomeFirstUse :one
SELECT EXISTS (
  SELECT 1 FROM home_first_use
  WHERE org_id = $1 AND home_org = $2 AND kid = $3 AND user_id = $4 AND kind = $5
)
)sql"};

// ack_rev cannot fall, but acked_at takes the latest call's value: after 7, a call with 4 keeps 7
// and changes the time.
inline constexpr Exec<NoteHomeFirstUseParams> NoteHomeFirstUse{R"sql(-- name: NoteHomeFirstUse :exec
INSERT INTO home_first_use (org_id, home_org, kid, user_id, kind, ack_rev, acked_at)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT (org_id, home_org, kid, user_id, kind) DO UPDATE
SET ack_rev = GREATEST(home_first_use.ack_rev, EXCLUDED.ack_rev),
    acked_at = EXCLUDED.acked_at,
    updated_at = now()
)sql"};

inline constexpr One<HomeApprovalsIssued, GetHomeApprovalIssuedParams> GetHomeApprovalIssued{
    R"sql(-- name: GetHomeApprovalIssued :one
SELECT org_id, kid, user_id, aud, kind, last_asked, created_at, updated_at
FROM home_approvals_issued
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND aud = $4 AND kind = $5
)sql"};

inline constexpr Many<HomeApprovalsIssued, OrgID> ListHomeApprovalsIssued{
    R"sql(-- name: ListHomeApprovalsIssued :many
SELECT org_id, kid, user_id, aud, kind, last_asked, created_at, updated_at
FROM home_approvals_issued
WHERE org_id = $1
ORDER BY kid, aud, user_id, kind
)sql"};

inline constexpr Many<HomeApprovalsIssued, OrgAndKid> ListHomeApprovalsIssuedByKid{
    R"sql(-- name: ListHomeApprovalsIssuedByKid :many
SELECT org_id, kid, user_id, aud, kind, last_asked, created_at, updated_at
FROM home_approvals_issued
WHERE org_id = $1 AND kid = $2
ORDER BY aud, user_id, kind
)sql"};

// GREATEST keeps the later time when calls arrive out of order; updated_at moves in either case.
inline constexpr Exec<NoteHomeApprovalIssuedParams> NoteHomeApprovalIssued{
    R"sql(-- name: NoteHomeApprovalIssued :exec
INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind, last_asked)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (org_id, kid, user_id, aud, kind) DO UPDATE
SET last_asked = GREATEST(home_approvals_issued.last_asked, EXCLUDED.last_asked),
    updated_at = now()
)sql"};

// The first raise stores 1 and later ones add 1. The EXISTS test guards the update too: with no
// issued row the SELECT gives nothing to insert, so no conflict arises and an existing counter
// stays put.
inline constexpr ExecRows<OrgID> RaiseHomeRev{R"sql(-- name: RaiseHomeRev :execrows
INSERT INTO home_rev (org_id, rev)
SELECT $1, 1
WHERE EXISTS (SELECT 1 FROM home_approvals_issued WHERE org_id = $1)
ON CONFLICT (org_id) DO UPDATE
SET rev = home_rev.rev + 1, updated_at = now()
)sql"};

// The conflict key leaves out user_id, so a second person filing the same key in the org gets 0
// and the first person's row stands.
inline constexpr ExecRows<FileOutsideLocalParams> FileOutsideLocalAdmin{
    R"sql(-- name: FileOutsideLocalAdmin :execrows
INSERT INTO admin_devices (org_id, kid, user_id, status, outside_local, outside_home, local_until)
VALUES ($1, $2, $3, 'pending', $4, $5, $6)
ON CONFLICT (org_id, kid) DO NOTHING
)sql"};

// Here user_id is part of the conflict key, so two people can each have a row for the same key.
inline constexpr ExecRows<FileOutsideLocalParams> FileOutsideLocalTech{
    R"sql(-- name: FileOutsideLocalTech :execrows
INSERT INTO tech_devices (org_id, kid, user_id, status, outside_local, outside_home, local_until)
VALUES ($1, $2, $3, 'pending', $4, $5, $6)
ON CONFLICT (org_id, kid, user_id) DO NOTHING
)sql"};

// The WHERE clause reads local_until as stored, before SET replaces it; a NULL end does not match.
// A "home-revoked" mark is not in the list, so filing again cannot undo the home's revocation.
// Clearing approved_by keeps the former approver off the new pending row.
inline constexpr ExecRows<ReFileOutsideLocalParams> ReFileOutsideLocalAdmin{
    R"sql(-- name: ReFileOutsideLocalAdmin :execrows
UPDATE admin_devices
SET status = 'pending',
    approved_by = NULL,
    outside_local = $4,
    local_until = $5,
    updated_at = now()
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND outside_local IN ('home-unreachable', 'home-unregistered')
  AND local_until <= $6
)sql"};

// Status is not tested, so a revoked row that still has one of the two marks returns to pending.
// For tech rows this is the way back, as approval accepts pending alone.
inline constexpr ExecRows<ReFileOutsideLocalParams> ReFileOutsideLocalTech{
    R"sql(-- name: ReFileOutsideLocalTech :execrows
UPDATE tech_devices
SET status = 'pending',
    approved_by = NULL,
    outside_local = $4,
    local_until = $5,
    updated_at = now()
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND outside_local IN ('home-unreachable', 'home-unregistered')
  AND local_until <= $6
)sql"};

// An approved row does not match, so this cannot extend a running approval; it has to be filed
// again first.
inline constexpr ExecRows<ApproveOutsideLocalParams> ApproveOutsideLocalAdmin{
    R"sql(-- name: ApproveOutsideLocalAdmin :execrows
UPDATE admin_devices
SET status = 'approved', approved_by = $4, local_until = $5, updated_at = now()
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND outside_local IN ('home-unreachable', 'home-unregistered')
  AND status IN ('pending', 'revoked')
)sql"};

inline constexpr ExecRows<ApproveOutsideLocalParams> ApproveOutsideLocalTech{
    R"sql(-- name: ApproveOutsideLocalTech :execrows
UPDATE tech_devices
SET status = 'approved', approved_by = $4, local_until = $5, updated_at = now()
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND outside_local IN ('home-unreachable', 'home-unregistered')
  AND status = 'pending'
)sql"};

// The mark in outside_local is kept, which tells this revocation from the home's and lets
// ApproveOutsideLocalAdmin reverse it if the mark is one of its two. Rows without a mark are
// ordinary devices and are not touched.
inline constexpr ExecRows<ClientRevokeOutsideLocalAdminParams> ClientRevokeOutsideLocalAdmin{
    R"sql(-- name: ClientRevokeOutsideLocalAdmin :execrows
UPDATE admin_devices
SET status = 'revoked', approved_by = $4, updated_at = now()
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND outside_local IS NOT NULL
)sql"};

// Changing the mark puts the row out of reach of approval and filing again, and lets the retire
// statement delete it. A row the client revoked earlier is skipped and keeps its own mark.
inline constexpr ExecRows<OrgKeyAndPerson> HomeRevokeOutsideLocalAdmin{
    R"sql(-- name: HomeRevokeOutsideLocalAdmin :execrows
UPDATE admin_devices
SET status = 'revoked', outside_local = 'home-revoked', updated_at = now()
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND outside_local IN ('home-unreachable', 'home-unregistered')
  AND status <> 'revoked'
)sql"};

inline constexpr ExecRows<OrgKeyAndPerson> HomeRevokeOutsideLocalTech{
    R"sql(-- name: HomeRevokeOutsideLocalTech :execrows
UPDATE tech_devices
SET status = 'revoked', outside_local = 'home-revoked', updated_at = now()
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND outside_local IN ('home-unreachable', 'home-unregistered')
  AND status <> 'revoked'
)sql"};

// A client's own revocation survives: "home-unreachable" with "revoked" stays, while the same mark
// with "pending" or "approved" is deleted. The row that stays also makes a fresh filing of that
// key do nothing.
inline constexpr ExecRows<OrgKeyAndPerson> RetireOutsideLocalAdmin{
    R"sql(-- name: RetireOutsideLocalAdmin :execrows
DELETE FROM admin_devices
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND (outside_local = 'home-revoked'
       OR (outside_local IS NOT NULL AND status <> 'revoked'))
)sql"};

// Deleting the row frees its org, key and person for a new filing.
inline constexpr ExecRows<OrgKeyAndPerson> RetireOutsideLocalTech{
    R"sql(-- name: RetireOutsideLocalTech :execrows
DELETE FROM tech_devices
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND (outside_local = 'home-revoked'
       OR (outside_local IS NOT NULL AND status <> 'revoked'))
)sql"};

// local_until is not tested, so approvals past their end are still listed until they are revoked
// or retired.
inline constexpr Many<LocalApprovalRow, OrgID> ListStandingLocalAdmin{
    R"sql(-- name: ListStandingLocalAdmin :many
SELECT kid, user_id, outside_home
FROM admin_devices
WHERE org_id = $1
  AND outside_local IS NOT NULL
  AND outside_local <> 'home-revoked'
  AND status <> 'revoked'
ORDER BY kid, user_id
)sql"};

// One key can appear several times here, once per person, so user_id is needed to fix the order.
inline constexpr Many<LocalApprovalRow, OrgID> ListStandingLocalTech{
    R"sql(-- name: ListStandingLocalTech :many
SELECT kid, user_id, outside_home
FROM tech_devices
WHERE org_id = $1
  AND outside_local IS NOT NULL
  AND outside_local <> 'home-revoked'
  AND status <> 'revoked'
ORDER BY kid, user_id
)sql"};

}  // namespace korvel::store::db::sql
