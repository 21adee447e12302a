#include "store/db/grants.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- grants and grant documents --------------------------------------------

constexpr std::string_view kCountGrantsWithPeer = R"sql(-- name: CountGrantsWithPeer :one
SELECT count(*)
FROM grants
WHERE org_id = $1 AND (grantor_org = $2 OR grantee_org = $2)
)sql";

constexpr std::string_view kCountPendingOffers = R"sql(-- name: CountPendingOffers :one
SELECT count(*)
FROM grants
WHERE org_id = $1
  AND my_role = 'grantee'
  AND state = 'offered'
  AND not_after > $2
  AND ($3::text = '' OR grantor_org = $3::text)
)sql";

constexpr std::string_view kDeleteGrant = R"sql(-- name: DeleteGrant :exec
DELETE FROM grants
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kDeleteGrantDocs = R"sql(-- name: DeleteGrantDocs :exec
DELETE FROM grant_docs
WHERE org_id = $1 AND grant_id = $2
)sql";

constexpr std::string_view kExpireGrants = R"sql(-- name: ExpireGrants :many
UPDATE grants
SET state = 'expired'
WHERE org_id = $1
  AND state IN ('offered', 'accepted', 'active')
  AND not_after < $2
RETURNING id, not_after
)sql";

constexpr std::string_view kGetGrant = R"sql(-- name: GetGrant :one
SELECT id, org_id, grantor_org, grantee_org, grantee_ca_shas, resources, grantee_groups, ports,
       names, not_after, seq, prev_hash, state, offer, acceptance, visibility, created_at,
       updated_at, my_role, peer_urls, last_hash, refreshed_at, last_doc, endpoints,
       granted_names, delivery, use_groups
FROM grants
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kGetGrantForUpdate = R"sql(-- name: GetGrantForUpdate :one
SELECT id, org_id, grantor_org, grantee_org, grantee_ca_shas, resources, grantee_groups, ports,
       names, not_after, seq, prev_hash, state, offer, acceptance, visibility, created_at,
       updated_at, my_role, peer_urls, last_hash, refreshed_at, last_doc, endpoints,
       granted_names, delivery, use_groups
FROM grants
WHERE org_id = $1 AND id = $2
FOR UPDATE
)sql";

constexpr std::string_view kInsertGrantDoc = R"sql(-- name: InsertGrantDoc :exec
INSERT INTO grant_docs (org_id, grant_id, seq, hash, author_org, kind, envelope)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql";

constexpr std::string_view kListGrantDocs = R"sql(-- name: ListGrantDocs :many
SELECT org_id, grant_id, seq, hash, author_org, kind, envelope, created_at, updated_at
FROM grant_docs
WHERE org_id = $1 AND grant_id = $2
ORDER BY seq
)sql";

constexpr std::string_view kListGrantEvents = R"sql(-- name: ListGrantEvents :many
SELECT grant_id, seq, kind, author_org, created_at
FROM grant_docs
WHERE org_id = $1 AND grant_id = ANY($2::text[]) AND kind = ANY($3::text[])
ORDER BY grant_id, seq
)sql";

constexpr std::string_view kListGrants = R"sql(-- name: ListGrants :many
SELECT id, org_id, grantor_org, grantee_org, grantee_ca_shas, resources, grantee_groups, ports,
       names, not_after, seq, prev_hash, state, offer, acceptance, visibility, created_at,
       updated_at, my_role, peer_urls, last_hash, refreshed_at, last_doc, endpoints,
       granted_names, delivery, use_groups
FROM grants
WHERE org_id = $1
ORDER BY created_at
)sql";

constexpr std::string_view kListLiveGrants = R"sql(-- name: ListLiveGrants :many
SELECT id, org_id, grantor_org, grantee_org, grantee_ca_shas, resources, grantee_groups, ports,
       names, not_after, seq, prev_hash, state, offer, acceptance, visibility, created_at,
       updated_at, my_role, peer_urls, last_hash, refreshed_at, last_doc, endpoints,
       granted_names, delivery, use_groups
FROM grants
WHERE org_id = $1 AND state = 'active' AND not_after > $2
ORDER BY created_at
)sql";

constexpr std::string_view kListPickedGrants = R"sql(-- name: ListPickedGrants :many
SELECT id, org_id, grantor_org, grantee_org, grantee_ca_shas, resources, grantee_groups, ports,
       names, not_after, seq, prev_hash, state, offer, acceptance, visibility, created_at,
       updated_at, my_role, peer_urls, last_hash, refreshed_at, last_doc, endpoints,
       granted_names, delivery, use_groups
FROM grants
WHERE org_id = $1
  AND my_role = 'grantee'
  AND state IN ('accepted', 'active')
  AND not_after > $2
ORDER BY id
)sql";

constexpr std::string_view kSetGrantDelivery = R"sql(-- name: SetGrantDelivery :exec
UPDATE grants
SET delivery = $3
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSetGrantUseGroups = R"sql(-- name: SetGrantUseGroups :execrows
UPDATE grants
SET use_groups = $3
WHERE org_id = $1 AND id = $2 AND my_role = 'grantee'
)sql";

// The terms fixed by the offer (parties, resources, groups, ports, names,
// the offer itself, visibility and role) are never rewritten by a later
// document of the chain.
constexpr std::string_view kUpsertGrant = R"sql(-- name: UpsertGrant :exec
INSERT INTO grants
  (id, org_id, grantor_org, grantee_org, grantee_ca_shas, resources, grantee_groups, ports,
   names, not_after, seq, prev_hash, state, offer, acceptance, visibility, my_role, peer_urls,
   last_hash, refreshed_at, last_doc, endpoints, granted_names)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19,
        $20, $21, $22, $23)
ON CONFLICT (org_id, id) DO UPDATE
SET grantee_ca_shas = EXCLUDED.grantee_ca_shas,
    not_after = EXCLUDED.not_after,
    seq = EXCLUDED.seq,
    prev_hash = EXCLUDED.prev_hash,
    state = EXCLUDED.state,
    acceptance = EXCLUDED.acceptance,
    peer_urls = EXCLUDED.peer_urls,
    last_hash = EXCLUDED.last_hash,
    refreshed_at = EXCLUDED.refreshed_at,
    last_doc = EXCLUDED.last_doc,
    endpoints = EXCLUDED.endpoints,
    granted_names = EXCLUDED.granted_names
)sql";

// --- federation peers, partner CAs, intake and denials -----------------------

constexpr std::string_view kGetFedPeer = R"sql(-- name: GetFedPeer :one
SELECT org_id, foreign_org, handle, trust_epoch, trust_env, urls, created_at, updated_at
FROM fed_peers
WHERE org_id = $1 AND foreign_org = $2
)sql";

// A trust document with a lower epoch than the stored one never replaces it.
constexpr std::string_view kUpsertFedPeer = R"sql(-- name: UpsertFedPeer :exec
INSERT INTO fed_peers (org_id, foreign_org, handle, trust_epoch, trust_env, urls)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (org_id, foreign_org) DO UPDATE
SET handle = EXCLUDED.handle,
    trust_epoch = EXCLUDED.trust_epoch,
    trust_env = EXCLUDED.trust_env,
    urls = EXCLUDED.urls
WHERE fed_peers.trust_epoch <= EXCLUDED.trust_epoch
)sql";

constexpr std::string_view kListPartnerCAs = R"sql(-- name: ListPartnerCAs :many
SELECT org_id, foreign_org, ca_sha, pem, networks, admitted_at, verdict, source_record,
       created_at, updated_at
FROM partner_cas
WHERE org_id = $1
ORDER BY foreign_org, ca_sha
)sql";

// A fingerprint keeps the org, PEM and networks it was first admitted with.
constexpr std::string_view kUpsertPartnerCA = R"sql(-- name: UpsertPartnerCA :exec
INSERT INTO partner_cas
  (org_id, foreign_org, ca_sha, pem, networks, admitted_at, verdict, source_record)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
ON CONFLICT (org_id, ca_sha) DO UPDATE
SET verdict = EXCLUDED.verdict,
    admitted_at = EXCLUDED.admitted_at,
    source_record = EXCLUDED.source_record
)sql";

constexpr std::string_view kDeletePartnerCAsOf = R"sql(-- name: DeletePartnerCAsOf :execrows
DELETE FROM partner_cas
WHERE org_id = $1 AND foreign_org = $2
)sql";

constexpr std::string_view kAddGrantIntakeAllow = R"sql(-- name: AddGrantIntakeAllow :exec
INSERT INTO grant_intake_allow (org_id, peer_org, handle, added_by)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, peer_org) DO UPDATE
SET handle = EXCLUDED.handle
)sql";

constexpr std::string_view kGrantIntakeAllowed = R"sql(-- name: GrantIntakeAllowed :one
SELECT count(*)
FROM grant_intake_allow
WHERE org_id = $1 AND peer_org = $2
)sql";

constexpr std::string_view kListGrantIntakeAllow = R"sql(-- name: ListGrantIntakeAllow :many
SELECT org_id, peer_org, handle, added_by, added_at
FROM grant_intake_allow
WHERE org_id = $1
ORDER BY peer_org
)sql";

constexpr std::string_view kRemoveGrantIntakeAllow = R"sql(-- name: RemoveGrantIntakeAllow :execrows
DELETE FROM grant_intake_allow
WHERE org_id = $1 AND peer_org = $2
)sql";

constexpr std::string_view kLockOrgForIntake = R"sql(-- name: LockOrgForIntake :one
SELECT id
FROM orgs
WHERE id = $1
FOR UPDATE
)sql";

constexpr std::string_view kInsertGrantDenied = R"sql(-- name: InsertGrantDenied :exec
INSERT INTO grant_denied
  (org_id, grant_id, grantor_org, seq, last_hash, offer, not_after, denied_by)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
)sql";

constexpr std::string_view kGetGrantDenied = R"sql(-- name: GetGrantDenied :one
SELECT org_id, grant_id, grantor_org, seq, last_hash, offer, not_after, denied_by, denied_at
FROM grant_denied
WHERE org_id = $1 AND grant_id = $2
)sql";

constexpr std::string_view kPruneGrantDenied = R"sql(-- name: PruneGrantDenied :execrows
DELETE FROM grant_denied
WHERE org_id = $1 AND not_after < $2
)sql";

}  // namespace

// --- grants and grant documents --------------------------------------------

Result<int64_t> GrantsQueries::CountGrantsWithPeer(const Context& ctx,
                                                   const CountGrantsWithPeerParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kCountGrantsWithPeer, ParamsOf(arg));
}
Result<int64_t> GrantsQueries::CountPendingOffers(const Context& ctx,
                                                  const CountPendingOffersParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kCountPendingOffers, ParamsOf(arg));
}
Status GrantsQueries::DeleteGrant(const Context& ctx, const DeleteGrantParams& arg) {
  return ExecOnly(ctx, db(), kDeleteGrant, ParamsOf(arg));
}
Status GrantsQueries::DeleteGrantDocs(const Context& ctx, const DeleteGrantDocsParams& arg) {
  return ExecOnly(ctx, db(), kDeleteGrantDocs, ParamsOf(arg));
}
Result<std::vector<ExpireGrantsRow>> GrantsQueries::ExpireGrants(const Context& ctx,
                                                                 const ExpireGrantsParams& arg) {
  return QueryMany<ExpireGrantsRow>(ctx, db(), kExpireGrants, ParamsOf(arg));
}
Result<Grant> GrantsQueries::GetGrant(const Context& ctx, const GetGrantParams& arg) {
  return QueryOne<Grant>(ctx, db(), kGetGrant, ParamsOf(arg));
}
Result<Grant> GrantsQueries::GetGrantForUpdate(const Context& ctx,
                                               const GetGrantForUpdateParams& arg) {
  return QueryOne<Grant>(ctx, db(), kGetGrantForUpdate, ParamsOf(arg));
}
Status GrantsQueries::InsertGrantDoc(const Context& ctx, const InsertGrantDocParams& arg) {
  return ExecOnly(ctx, db(), kInsertGrantDoc, ParamsOf(arg));
}
Result<std::vector<GrantDoc>> GrantsQueries::ListGrantDocs(const Context& ctx,
                                                           const ListGrantDocsParams& arg) {
  return QueryMany<GrantDoc>(ctx, db(), kListGrantDocs, ParamsOf(arg));
}
Result<std::vector<ListGrantEventsRow>> GrantsQueries::ListGrantEvents(
    const Context& ctx, const ListGrantEventsParams& arg) {
  return QueryMany<ListGrantEventsRow>(ctx, db(), kListGrantEvents, ParamsOf(arg));
}
Result<std::vector<Grant>> GrantsQueries::ListGrants(const Context& ctx,
                                                     const std::string& org_id) {
  return QueryMany<Grant>(ctx, db(), kListGrants, Args(org_id));
}
Result<std::vector<Grant>> GrantsQueries::ListLiveGrants(const Context& ctx,
                                                         const ListLiveGrantsParams& arg) {
  return QueryMany<Grant>(ctx, db(), kListLiveGrants, ParamsOf(arg));
}
Result<std::vector<Grant>> GrantsQueries::ListPickedGrants(const Context& ctx,
                                                           const ListPickedGrantsParams& arg) {
  return QueryMany<Grant>(ctx, db(), kListPickedGrants, ParamsOf(arg));
}
Status GrantsQueries::SetGrantDelivery(const Context& ctx, const SetGrantDeliveryParams& arg) {
  return ExecOnly(ctx, db(), kSetGrantDelivery, ParamsOf(arg));
}
Result<int64_t> GrantsQueries::SetGrantUseGroups(const Context& ctx,
                                                 const SetGrantUseGroupsParams& arg) {
  return ExecRows(ctx, db(), kSetGrantUseGroups, ParamsOf(arg));
}
Status GrantsQueries::UpsertGrant(const Context& ctx, const UpsertGrantParams& arg) {
  return ExecOnly(ctx, db(), kUpsertGrant, ParamsOf(arg));
}

// --- federation peers, partner CAs, intake and denials -----------------------

Result<FedPeer> GrantsQueries::GetFedPeer(const Context& ctx, const GetFedPeerParams& arg) {
  return QueryOne<FedPeer>(ctx, db(), kGetFedPeer, ParamsOf(arg));
}
Status GrantsQueries::UpsertFedPeer(const Context& ctx, const UpsertFedPeerParams& arg) {
  return ExecOnly(ctx, db(), kUpsertFedPeer, ParamsOf(arg));
}
Result<std::vector<PartnerCa>> GrantsQueries::ListPartnerCAs(const Context& ctx,
                                                             const std::string& org_id) {
  return QueryMany<PartnerCa>(ctx, db(), kListPartnerCAs, Args(org_id));
}
Status GrantsQueries::UpsertPartnerCA(const Context& ctx, const UpsertPartnerCAParams& arg) {
  return ExecOnly(ctx, db(), kUpsertPartnerCA, ParamsOf(arg));
}
Result<int64_t> GrantsQueries::DeletePartnerCAsOf(const Context& ctx,
                                                  const DeletePartnerCAsOfParams& arg) {
  return ExecRows(ctx, db(), kDeletePartnerCAsOf, ParamsOf(arg));
}
Status GrantsQueries::AddGrantIntakeAllow(const Context& ctx,
                                          const AddGrantIntakeAllowParams& arg) {
  return ExecOnly(ctx, db(), kAddGrantIntakeAllow, ParamsOf(arg));
}
Result<int64_t> GrantsQueries::GrantIntakeAllowed(const Context& ctx,
                                                  const GrantIntakeAllowedParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kGrantIntakeAllowed, ParamsOf(arg));
}
Result<std::vector<GrantIntakeAllow>> GrantsQueries::ListGrantIntakeAllow(
    const Context& ctx, const std::string& org_id) {
  return QueryMany<GrantIntakeAllow>(ctx, db(), kListGrantIntakeAllow, Args(org_id));
}
Result<int64_t> GrantsQueries::RemoveGrantIntakeAllow(const Context& ctx,
                                                      const RemoveGrantIntakeAllowParams& arg) {
  return ExecRows(ctx, db(), kRemoveGrantIntakeAllow, ParamsOf(arg));
}
Result<std::string> GrantsQueries::LockOrgForIntake(const Context& ctx, const std::string& org_id) {
  return QueryOne<std::string>(ctx, db(), kLockOrgForIntake, Args(org_id));
}
Status GrantsQueries::InsertGrantDenied(const Context& ctx, const InsertGrantDeniedParams& arg) {
  return ExecOnly(ctx, db(), kInsertGrantDenied, ParamsOf(arg));
}
Result<GrantDenied> GrantsQueries::GetGrantDenied(const Context& ctx,
                                                  const GetGrantDeniedParams& arg) {
  return QueryOne<GrantDenied>(ctx, db(), kGetGrantDenied, ParamsOf(arg));
}
Result<int64_t> GrantsQueries::PruneGrantDenied(const Context& ctx,
                                                const PruneGrantDeniedParams& arg) {
  return ExecRows(ctx, db(), kPruneGrantDenied, ParamsOf(arg));
}

const std::vector<NamedStatement>& GrantsQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"CountGrantsWithPeer", kCountGrantsWithPeer},
      {"CountPendingOffers", kCountPendingOffers},
      {"DeleteGrant", kDeleteGrant},
      {"DeleteGrantDocs", kDeleteGrantDocs},
      {"ExpireGrants", kExpireGrants},
      {"GetGrant", kGetGrant},
      {"GetGrantForUpdate", kGetGrantForUpdate},
      {"InsertGrantDoc", kInsertGrantDoc},
      {"ListGrantDocs", kListGrantDocs},
      {"ListGrantEvents", kListGrantEvents},
      {"ListGrants", kListGrants},
      {"ListLiveGrants", kListLiveGrants},
      {"ListPickedGrants", kListPickedGrants},
      {"SetGrantDelivery", kSetGrantDelivery},
      {"SetGrantUseGroups", kSetGrantUseGroups},
      {"UpsertGrant", kUpsertGrant},
      {"GetFedPeer", kGetFedPeer},
      {"UpsertFedPeer", kUpsertFedPeer},
      {"ListPartnerCAs", kListPartnerCAs},
      {"UpsertPartnerCA", kUpsertPartnerCA},
      {"DeletePartnerCAsOf", kDeletePartnerCAsOf},
      {"AddGrantIntakeAllow", kAddGrantIntakeAllow},
      {"GrantIntakeAllowed", kGrantIntakeAllowed},
      {"ListGrantIntakeAllow", kListGrantIntakeAllow},
      {"RemoveGrantIntakeAllow", kRemoveGrantIntakeAllow},
      {"LockOrgForIntake", kLockOrgForIntake},
      {"InsertGrantDenied", kInsertGrantDenied},
      {"GetGrantDenied", kGetGrantDenied},
      {"PruneGrantDenied", kPruneGrantDenied},
  };
  return all;
}

}  // namespace korvel::store::db
