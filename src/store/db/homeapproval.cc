#include "store/db/homeapproval.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- home approvals: the client org's side -------------------------------------

constexpr std::string_view kGetHomeApproval = R"sql(-- name: GetHomeApproval :one
SELECT org_id, home_org, kid, user_id, kind, status, envelope, trust, rev, epoch, iat, not_after,
       asked_at, created_at, updated_at
FROM home_approvals
WHERE org_id = $1 AND home_org = $2 AND kid = $3 AND user_id = $4 AND kind = $5
)sql";

constexpr std::string_view kListHomeApprovals = R"sql(-- name: ListHomeApprovals :many
SELECT org_id, home_org, kid, user_id, kind, status, envelope, trust, rev, epoch, iat, not_after,
       asked_at, created_at, updated_at
FROM home_approvals
WHERE org_id = $1
ORDER BY home_org, kid, user_id, kind
)sql";

constexpr std::string_view kListNewestHomeApprovals = R"sql(-- name: ListNewestHomeApprovals :many
SELECT org_id, home_org, kid, user_id, kind, status, envelope, trust, rev, epoch, iat, not_after,
       asked_at, created_at, updated_at
FROM home_approvals
WHERE org_id = $1 AND home_org = $2
ORDER BY iat DESC
LIMIT 8
)sql";

constexpr std::string_view kUpsertHomeApproval = R"sql(-- name: UpsertHomeApproval :execrows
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
)sql";

constexpr std::string_view kDeleteHomeApproval = R"sql(-- name: DeleteHomeApproval :execrows
DELETE FROM home_approvals
WHERE org_id = $1 AND home_org = $2 AND kid = $3 AND user_id = $4 AND kind = $5
)sql";

constexpr std::string_view kGetHomeSeen = R"sql(-- name: GetHomeSeen :one
SELECT rev, epoch
FROM home_seen
WHERE org_id = $1 AND home_org = $2
)sql";

constexpr std::string_view kRaiseHomeSeen = R"sql(-- name: RaiseHomeSeen :execrows
INSERT INTO home_seen (org_id, home_org, rev, epoch)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, home_org) DO UPDATE
SET rev = GREATEST(home_seen.rev, EXCLUDED.rev),
    epoch = GREATEST(home_seen.epoch, EXCLUDED.epoch),
    updated_at = now()
WHERE home_seen.rev < EXCLUDED.rev OR home_seen.epoch < EXCLUDED.epoch
)sql";

constexpr std::string_view kHasHomeFirstUse = R"sql(-- name: HasHomeFirstUse :one
SELECT EXISTS (
  SELECT 1 FROM home_first_use
  WHERE org_id = $1 AND home_org = $2 AND kid = $3 AND user_id = $4 AND kind = $5
)
)sql";

constexpr std::string_view kNoteHomeFirstUse = R"sql(-- name: NoteHomeFirstUse :exec
INSERT INTO home_first_use (org_id, home_org, kid, user_id, kind, ack_rev, acked_at)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT (org_id, home_org, kid, user_id, kind) DO UPDATE
SET ack_rev = GREATEST(home_first_use.ack_rev, EXCLUDED.ack_rev),
    acked_at = EXCLUDED.acked_at,
    updated_at = now()
)sql";

// --- home approvals: the home org's side ---------------------------------------

constexpr std::string_view kGetHomeApprovalIssued = R"sql(-- name: GetHomeApprovalIssued :one
SELECT org_id, kid, user_id, aud, kind, last_asked, created_at, updated_at
FROM home_approvals_issued
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND aud = $4 AND kind = $5
)sql";

constexpr std::string_view kListHomeApprovalsIssued = R"sql(-- name: ListHomeApprovalsIssued :many
SELECT org_id, kid, user_id, aud, kind, last_asked, created_at, updated_at
FROM home_approvals_issued
WHERE org_id = $1
ORDER BY kid, aud, user_id, kind
)sql";

constexpr std::string_view kListHomeApprovalsIssuedByKid =
    R"sql(-- name: ListHomeApprovalsIssuedByKid :many
SELECT org_id, kid, user_id, aud, kind, last_asked, created_at, updated_at
FROM home_approvals_issued
WHERE org_id = $1 AND kid = $2
ORDER BY aud, user_id, kind
)sql";

constexpr std::string_view kNoteHomeApprovalIssued = R"sql(-- name: NoteHomeApprovalIssued :exec
INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind, last_asked)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (org_id, kid, user_id, aud, kind) DO UPDATE
SET last_asked = GREATEST(home_approvals_issued.last_asked, EXCLUDED.last_asked),
    updated_at = now()
)sql";

constexpr std::string_view kRaiseHomeRev = R"sql(-- name: RaiseHomeRev :execrows
INSERT INTO home_rev (org_id, rev)
SELECT $1, 1
WHERE EXISTS (SELECT 1 FROM home_approvals_issued WHERE org_id = $1)
ON CONFLICT (org_id) DO UPDATE
SET rev = home_rev.rev + 1, updated_at = now()
)sql";

// --- local approvals of outside devices ----------------------------------------

constexpr std::string_view kFileOutsideLocalAdmin = R"sql(-- name: FileOutsideLocalAdmin :execrows
INSERT INTO admin_devices (org_id, kid, user_id, status, outside_local, outside_home, local_until)
VALUES ($1, $2, $3, 'pending', $4, $5, $6)
ON CONFLICT (org_id, kid) DO NOTHING
)sql";

constexpr std::string_view kFileOutsideLocalTech = R"sql(-- name: FileOutsideLocalTech :execrows
INSERT INTO tech_devices (org_id, kid, user_id, status, outside_local, outside_home, local_until)
VALUES ($1, $2, $3, 'pending', $4, $5, $6)
ON CONFLICT (org_id, kid, user_id) DO NOTHING
)sql";

constexpr std::string_view kReFileOutsideLocalAdmin =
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
)sql";

constexpr std::string_view kReFileOutsideLocalTech = R"sql(-- name: ReFileOutsideLocalTech :execrows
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
)sql";

constexpr std::string_view kApproveOutsideLocalAdmin =
    R"sql(-- name: ApproveOutsideLocalAdmin :execrows
UPDATE admin_devices
SET status = 'approved', approved_by = $4, local_until = $5, updated_at = now()
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND outside_local IN ('home-unreachable', 'home-unregistered')
  AND status IN ('pending', 'revoked')
)sql";

constexpr std::string_view kApproveOutsideLocalTech =
    R"sql(-- name: ApproveOutsideLocalTech :execrows
UPDATE tech_devices
SET status = 'approved', approved_by = $4, local_until = $5, updated_at = now()
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND outside_local IN ('home-unreachable', 'home-unregistered')
  AND status = 'pending'
)sql";

constexpr std::string_view kClientRevokeOutsideLocalAdmin =
    R"sql(-- name: ClientRevokeOutsideLocalAdmin :execrows
UPDATE admin_devices
SET status = 'revoked', approved_by = $4, updated_at = now()
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND outside_local IS NOT NULL
)sql";

constexpr std::string_view kHomeRevokeOutsideLocalAdmin =
    R"sql(-- name: HomeRevokeOutsideLocalAdmin :execrows
UPDATE admin_devices
SET status = 'revoked', outside_local = 'home-revoked', updated_at = now()
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND outside_local IN ('home-unreachable', 'home-unregistered')
  AND status <> 'revoked'
)sql";

constexpr std::string_view kHomeRevokeOutsideLocalTech =
    R"sql(-- name: HomeRevokeOutsideLocalTech :execrows
UPDATE tech_devices
SET status = 'revoked', outside_local = 'home-revoked', updated_at = now()
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND outside_local IN ('home-unreachable', 'home-unregistered')
  AND status <> 'revoked'
)sql";

constexpr std::string_view kRetireOutsideLocalAdmin =
    R"sql(-- name: RetireOutsideLocalAdmin :execrows
DELETE FROM admin_devices
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND (outside_local = 'home-revoked'
       OR (outside_local IS NOT NULL AND status <> 'revoked'))
)sql";

constexpr std::string_view kRetireOutsideLocalTech = R"sql(-- name: RetireOutsideLocalTech :execrows
DELETE FROM tech_devices
WHERE org_id = $1
  AND kid = $2
  AND user_id = $3
  AND (outside_local = 'home-revoked'
       OR (outside_local IS NOT NULL AND status <> 'revoked'))
)sql";

}  // namespace

// --- home approvals: the client org's side -------------------------------------

Result<HomeApproval> HomeApprovalQueries::GetHomeApproval(const Context& ctx,
                                                          const GetHomeApprovalParams& arg) {
  return QueryOne<HomeApproval>(ctx, db(), kGetHomeApproval, ParamsOf(arg));
}
Result<std::vector<HomeApproval>> HomeApprovalQueries::ListHomeApprovals(
    const Context& ctx, const std::string& org_id) {
  return QueryMany<HomeApproval>(ctx, db(), kListHomeApprovals, Args(org_id));
}
Result<std::vector<HomeApproval>> HomeApprovalQueries::ListNewestHomeApprovals(
    const Context& ctx, const ListNewestHomeApprovalsParams& arg) {
  return QueryMany<HomeApproval>(ctx, db(), kListNewestHomeApprovals, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::UpsertHomeApproval(const Context& ctx,
                                                        const UpsertHomeApprovalParams& arg) {
  return ExecRows(ctx, db(), kUpsertHomeApproval, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::DeleteHomeApproval(const Context& ctx,
                                                        const DeleteHomeApprovalParams& arg) {
  return ExecRows(ctx, db(), kDeleteHomeApproval, ParamsOf(arg));
}
Result<GetHomeSeenRow> HomeApprovalQueries::GetHomeSeen(const Context& ctx,
                                                        const GetHomeSeenParams& arg) {
  return QueryOne<GetHomeSeenRow>(ctx, db(), kGetHomeSeen, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::RaiseHomeSeen(const Context& ctx,
                                                   const RaiseHomeSeenParams& arg) {
  return ExecRows(ctx, db(), kRaiseHomeSeen, ParamsOf(arg));
}
Result<bool> HomeApprovalQueries::HasHomeFirstUse(const Context& ctx,
                                                  const HasHomeFirstUseParams& arg) {
  return QueryOne<bool>(ctx, db(), kHasHomeFirstUse, ParamsOf(arg));
}
Status HomeApprovalQueries::NoteHomeFirstUse(const Context& ctx,
                                             const NoteHomeFirstUseParams& arg) {
  return ExecOnly(ctx, db(), kNoteHomeFirstUse, ParamsOf(arg));
}
// --- home approvals: the home org's side ---------------------------------------

Result<HomeApprovalsIssued> HomeApprovalQueries::GetHomeApprovalIssued(
    const Context& ctx, const GetHomeApprovalIssuedParams& arg) {
  return QueryOne<HomeApprovalsIssued>(ctx, db(), kGetHomeApprovalIssued, ParamsOf(arg));
}
Result<std::vector<HomeApprovalsIssued>> HomeApprovalQueries::ListHomeApprovalsIssued(
    const Context& ctx, const std::string& org_id) {
  return QueryMany<HomeApprovalsIssued>(ctx, db(), kListHomeApprovalsIssued, Args(org_id));
}
Result<std::vector<HomeApprovalsIssued>> HomeApprovalQueries::ListHomeApprovalsIssuedByKid(
    const Context& ctx, const ListHomeApprovalsIssuedByKidParams& arg) {
  return QueryMany<HomeApprovalsIssued>(ctx, db(), kListHomeApprovalsIssuedByKid, ParamsOf(arg));
}
Status HomeApprovalQueries::NoteHomeApprovalIssued(const Context& ctx,
                                                   const NoteHomeApprovalIssuedParams& arg) {
  return ExecOnly(ctx, db(), kNoteHomeApprovalIssued, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::RaiseHomeRev(const Context& ctx, const std::string& org_id) {
  return ExecRows(ctx, db(), kRaiseHomeRev, Args(org_id));
}
// --- local approvals of outside devices ----------------------------------------

Result<int64_t> HomeApprovalQueries::FileOutsideLocalAdmin(const Context& ctx,
                                                           const FileOutsideLocalAdminParams& arg) {
  return ExecRows(ctx, db(), kFileOutsideLocalAdmin, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::FileOutsideLocalTech(const Context& ctx,
                                                          const FileOutsideLocalTechParams& arg) {
  return ExecRows(ctx, db(), kFileOutsideLocalTech, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::ReFileOutsideLocalAdmin(
    const Context& ctx, const ReFileOutsideLocalAdminParams& arg) {
  return ExecRows(ctx, db(), kReFileOutsideLocalAdmin, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::ReFileOutsideLocalTech(
    const Context& ctx, const ReFileOutsideLocalTechParams& arg) {
  return ExecRows(ctx, db(), kReFileOutsideLocalTech, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::ApproveOutsideLocalAdmin(
    const Context& ctx, const ApproveOutsideLocalAdminParams& arg) {
  return ExecRows(ctx, db(), kApproveOutsideLocalAdmin, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::ApproveOutsideLocalTech(
    const Context& ctx, const ApproveOutsideLocalTechParams& arg) {
  return ExecRows(ctx, db(), kApproveOutsideLocalTech, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::ClientRevokeOutsideLocalAdmin(
    const Context& ctx, const ClientRevokeOutsideLocalAdminParams& arg) {
  return ExecRows(ctx, db(), kClientRevokeOutsideLocalAdmin, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::HomeRevokeOutsideLocalAdmin(
    const Context& ctx, const HomeRevokeOutsideLocalAdminParams& arg) {
  return ExecRows(ctx, db(), kHomeRevokeOutsideLocalAdmin, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::HomeRevokeOutsideLocalTech(
    const Context& ctx, const HomeRevokeOutsideLocalTechParams& arg) {
  return ExecRows(ctx, db(), kHomeRevokeOutsideLocalTech, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::RetireOutsideLocalAdmin(
    const Context& ctx, const RetireOutsideLocalAdminParams& arg) {
  return ExecRows(ctx, db(), kRetireOutsideLocalAdmin, ParamsOf(arg));
}
Result<int64_t> HomeApprovalQueries::RetireOutsideLocalTech(
    const Context& ctx, const RetireOutsideLocalTechParams& arg) {
  return ExecRows(ctx, db(), kRetireOutsideLocalTech, ParamsOf(arg));
}

const std::vector<NamedStatement>& HomeApprovalQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"GetHomeApproval", kGetHomeApproval},
      {"ListHomeApprovals", kListHomeApprovals},
      {"ListNewestHomeApprovals", kListNewestHomeApprovals},
      {"UpsertHomeApproval", kUpsertHomeApproval},
      {"DeleteHomeApproval", kDeleteHomeApproval},
      {"GetHomeSeen", kGetHomeSeen},
      {"RaiseHomeSeen", kRaiseHomeSeen},
      {"HasHomeFirstUse", kHasHomeFirstUse},
      {"NoteHomeFirstUse", kNoteHomeFirstUse},
      {"GetHomeApprovalIssued", kGetHomeApprovalIssued},
      {"ListHomeApprovalsIssued", kListHomeApprovalsIssued},
      {"ListHomeApprovalsIssuedByKid", kListHomeApprovalsIssuedByKid},
      {"NoteHomeApprovalIssued", kNoteHomeApprovalIssued},
      {"RaiseHomeRev", kRaiseHomeRev},
      {"FileOutsideLocalAdmin", kFileOutsideLocalAdmin},
      {"FileOutsideLocalTech", kFileOutsideLocalTech},
      {"ReFileOutsideLocalAdmin", kReFileOutsideLocalAdmin},
      {"ReFileOutsideLocalTech", kReFileOutsideLocalTech},
      {"ApproveOutsideLocalAdmin", kApproveOutsideLocalAdmin},
      {"ApproveOutsideLocalTech", kApproveOutsideLocalTech},
      {"ClientRevokeOutsideLocalAdmin", kClientRevokeOutsideLocalAdmin},
      {"HomeRevokeOutsideLocalAdmin", kHomeRevokeOutsideLocalAdmin},
      {"HomeRevokeOutsideLocalTech", kHomeRevokeOutsideLocalTech},
      {"RetireOutsideLocalAdmin", kRetireOutsideLocalAdmin},
      {"RetireOutsideLocalTech", kRetireOutsideLocalTech},
  };
  return all;
}

}  // namespace korvel::store::db
