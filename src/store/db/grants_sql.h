// The statement texts of store/db/grants.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/grants.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Keeps each org's own copy of a grant: the current state sits in one grants row, and the signed
// history of its documents in grant_docs, ordered by seq. Reads, updates and deletes are all
// confined to one org by $1, so two orgs on the same server hold separate rows for the same grant
// id. Times to compare with come in as parameters and not from now(), which lets a caller use one
// instant across several statements. The texts that return a Grant repeat one column list, and a
// new column has to go into each of them.
inline constexpr One<int64_t, CountGrantsWithPeerParams> CountGrantsWithPeer{
    R"sql(-- name: CountGrantsWithPeer :one
SELECT count(*)
FROM grants
WHERE org_id = $1 AND (grantor_org = $2 OR grantee_org = $2)
)sql"};

// The state alone is not enough, as an offer past its end stays 'offered' until ExpireGrants runs;
// the time test leaves such offers out of the count.
inline constexpr One<int64_t, CountPendingOffersParams> CountPendingOffers{
    R"sql(-- name: CountPendingOffers :one
SELECT count(*)
FROM grants
WHERE org_id = $1
  AND my_role = 'grantee'
  AND state = 'offered'
  AND not_after > $2
  AND ($3::text = '' OR grantor_org = $3::text)
)sql"};

inline constexpr Exec<OrgAndId> DeleteGrant{R"sql(-- name: DeleteGrant :exec
DELETE FROM grants
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<OrgAndGrant> DeleteGrantDocs{R"sql(-- name: DeleteGrantDocs :exec
DELETE FROM grant_docs
WHERE org_id = $1 AND grant_id = $2
)sql"};

// The bound is strict here and in the live listing. With not_after at 12:00 and $2 at 12:00, the
// grant is neither expired by this text nor listed as live; with $2 one second later it is
// expired. Grants in other states are left alone, so an ended grant keeps the state it ended with.
inline constexpr Many<ExpireGrantsRow, OrgAndNotAfter> ExpireGrants{
    R"sql(-- name: ExpireGrants :many
UPDATE grants
SET state = 'expired'
WHERE org_id = $1
  AND state IN ('offered', 'accepted', 'active')
  AND not_after < $2
RETURNING id, not_after
)sql"};

inline constexpr One<Grant, OrgAndId> GetGrant{R"sql(-- name: GetGrant :one
SELECT id, org_id, grantor_org, grantee_org, grantee_ca_shas, resources, grantee_groups, ports,
       names, not_after, seq, prev_hash, state, offer, acceptance, visibility, created_at,
       updated_at, my_role, peer_urls, last_hash, refreshed_at, last_doc, endpoints,
       granted_names, delivery, use_groups
FROM grants
WHERE org_id = $1 AND id = $2
)sql"};

// Same row as GetGrant, but a concurrent update, delete or locking read of it waits; plain reads
// do not.
inline constexpr One<Grant, OrgAndId> GetGrantForUpdate{R"sql(-- name: GetGrantForUpdate :one
SELECT id, org_id, grantor_org, grantee_org, grantee_ca_shas, resources, grantee_groups, ports,
       names, not_after, seq, prev_hash, state, offer, acceptance, visibility, created_at,
       updated_at, my_role, peer_urls, last_hash, refreshed_at, last_doc, endpoints,
       granted_names, delivery, use_groups
FROM grants
WHERE org_id = $1 AND id = $2
FOR UPDATE
)sql"};

inline constexpr Exec<InsertGrantDocParams> InsertGrantDoc{R"sql(-- name: InsertGrantDoc :exec
INSERT INTO grant_docs (org_id, grant_id, seq, hash, author_org, kind, envelope)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql"};

inline constexpr Many<GrantDoc, OrgAndGrant> ListGrantDocs{R"sql(-- name: ListGrantDocs :many
SELECT org_id, grant_id, seq, hash, author_org, kind, envelope, created_at, updated_at
FROM grant_docs
WHERE org_id = $1 AND grant_id = $2
ORDER BY seq
)sql"};

// Both arrays must match for a document to be listed. Ordering by grant_id before seq keeps each
// grant's events together and in chain order, so a caller can group them in one pass.
inline constexpr Many<ListGrantEventsRow, ListGrantEventsParams> ListGrantEvents{
    R"sql(-- name: ListGrantEvents :many
SELECT grant_id, seq, kind, author_org, created_at
FROM grant_docs
WHERE org_id = $1 AND grant_id = ANY($2::text[]) AND kind = ANY($3::text[])
ORDER BY grant_id, seq
)sql"};

inline constexpr Many<Grant, OrgID> ListGrants{R"sql(-- name: ListGrants :many
SELECT id, org_id, grantor_org, grantee_org, grantee_ca_shas, resources, grantee_groups, ports,
       names, not_after, seq, prev_hash, state, offer, acceptance, visibility, created_at,
       updated_at, my_role, peer_urls, last_hash, refreshed_at, last_doc, endpoints,
       granted_names, delivery, use_groups
FROM grants
WHERE org_id = $1
ORDER BY created_at
)sql"};

// Tests the end time beside the state, so a grant that has run out is left out even before
// ExpireGrants has changed its state.
inline constexpr Many<Grant, OrgAndNotAfter> ListLiveGrants{
    R"sql(-- name: ListLiveGrants :many
SELECT id, org_id, grantor_org, grantee_org, grantee_ca_shas, resources, grantee_groups, ports,
       names, not_after, seq, prev_hash, state, offer, acceptance, visibility, created_at,
       updated_at, my_role, peer_urls, last_hash, refreshed_at, last_doc, endpoints,
       granted_names, delivery, use_groups
FROM grants
WHERE org_id = $1 AND state = 'active' AND not_after > $2
ORDER BY created_at
)sql"};

// Takes accepted grants as well as active ones, unlike the live listing, and only those where this
// org is the grantee. Ordering by id gives the same sequence for the same set of grants.
inline constexpr Many<Grant, OrgAndNotAfter> ListPickedGrants{
    R"sql(-- name: ListPickedGrants :many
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
)sql"};

inline constexpr Exec<SetGrantDeliveryParams> SetGrantDelivery{R"sql(-- name: SetGrantDelivery :exec
UPDATE grants
SET delivery = $3
WHERE org_id = $1 AND id = $2
)sql"};

// The role test keeps use_groups a grantee's setting: on the grantor's copy the update matches no
// row.
inline constexpr ExecRows<SetGrantUseGroupsParams> SetGrantUseGroups{
    R"sql(-- name: SetGrantUseGroups :execrows
UPDATE grants
SET use_groups = $3
WHERE org_id = $1 AND id = $2 AND my_role = 'grantee'
)sql"};

// $1 is the grant id and $2 the org, the reverse of the other texts, so the order of
// UpsertGrantParams matters. delivery and use_groups are in neither the insert nor the SET list: a
// new row takes the table's defaults, and a later document leaves what SetGrantDelivery and
// SetGrantUseGroups stored. An optional field passed empty does overwrite its column with NULL, so
// a caller must carry over the acceptance and hashes it wants to keep.
inline constexpr Exec<UpsertGrantParams> UpsertGrant{R"sql(-- name: UpsertGrant :exec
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
)sql"};

inline constexpr One<FedPeer, OrgAndForeignOrg> GetFedPeer{R"sql(-- name: GetFedPeer :one
SELECT org_id, foreign_org, handle, trust_epoch, trust_env, urls, created_at, updated_at
FROM fed_peers
WHERE org_id = $1 AND foreign_org = $2
)sql"};

// Equal epochs pass, so a new handle or new urls can be stored under the same trust document. With
// epoch 5 stored, an incoming 5 or 6 replaces the row and a 4 changes nothing.
inline constexpr Exec<UpsertFedPeerParams> UpsertFedPeer{R"sql(-- name: UpsertFedPeer :exec
INSERT INTO fed_peers (org_id, foreign_org, handle, trust_epoch, trust_env, urls)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (org_id, foreign_org) DO UPDATE
SET handle = EXCLUDED.handle,
    trust_epoch = EXCLUDED.trust_epoch,
    trust_env = EXCLUDED.trust_env,
    urls = EXCLUDED.urls
WHERE fed_peers.trust_epoch <= EXCLUDED.trust_epoch
)sql"};

// Sorted by foreign_org first, so the CAs of one peer stand together.
inline constexpr Many<PartnerCa, OrgID> ListPartnerCAs{R"sql(-- name: ListPartnerCAs :many
SELECT org_id, foreign_org, ca_sha, pem, networks, admitted_at, verdict, source_record,
       created_at, updated_at
FROM partner_cas
WHERE org_id = $1
ORDER BY foreign_org, ca_sha
)sql"};

// The conflict key is the org and the fingerprint, without foreign_org. If a second peer brings a
// CA already stored for a first, the row stays with the first and only its verdict, admission time
// and source record are renewed; DeletePartnerCAsOf for the second peer then does not remove it.
inline constexpr Exec<UpsertPartnerCAParams> UpsertPartnerCA{R"sql(-- name: UpsertPartnerCA :exec
INSERT INTO partner_cas
  (org_id, foreign_org, ca_sha, pem, networks, admitted_at, verdict, source_record)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
ON CONFLICT (org_id, ca_sha) DO UPDATE
SET verdict = EXCLUDED.verdict,
    admitted_at = EXCLUDED.admitted_at,
    source_record = EXCLUDED.source_record
)sql"};

inline constexpr ExecRows<OrgAndForeignOrg> DeletePartnerCAsOf{
    R"sql(-- name: DeletePartnerCAsOf :execrows
DELETE FROM partner_cas
WHERE org_id = $1 AND foreign_org = $2
)sql"};

// Adding a peer again renews its handle but keeps the first added_by, so the list still shows who
// let the peer in.
inline constexpr Exec<AddGrantIntakeAllowParams> AddGrantIntakeAllow{
    R"sql(-- name: AddGrantIntakeAllow :exec
INSERT INTO grant_intake_allow (org_id, peer_org, handle, added_by)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, peer_org) DO UPDATE
SET handle = EXCLUDED.handle
)sql"};

inline constexpr One<int64_t, OrgAndPeerOrg> GrantIntakeAllowed{
    R"sql(-- name: GrantIntakeAllowed :one
SELECT count(*)
FROM grant_intake_allow
WHERE org_id = $1 AND peer_org = $2
)sql"};

inline constexpr Many<GrantIntakeAllow, OrgID> ListGrantIntakeAllow{
    R"sql(-- name: ListGrantIntakeAllow :many
SELECT org_id, peer_org, handle, added_by, added_at
FROM grant_intake_allow
WHERE org_id = $1
ORDER BY peer_org
)sql"};

inline constexpr ExecRows<OrgAndPeerOrg> RemoveGrantIntakeAllow{
    R"sql(-- name: RemoveGrantIntakeAllow :execrows
DELETE FROM grant_intake_allow
WHERE org_id = $1 AND peer_org = $2
)sql"};

inline constexpr One<std::string, OrgID> LockOrgForIntake{R"sql(-- name: LockOrgForIntake :one
SELECT id
FROM orgs
WHERE id = $1
FOR UPDATE
)sql"};

// There is no ON CONFLICT clause, so a row that collides with a stored tombstone is an error and
// the first denial stays as written.
inline constexpr Exec<InsertGrantDeniedParams> InsertGrantDenied{
    R"sql(-- name: InsertGrantDenied :exec
INSERT INTO grant_denied
  (org_id, grant_id, grantor_org, seq, last_hash, offer, not_after, denied_by)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
)sql"};

inline constexpr One<GrantDenied, OrgAndGrant> GetGrantDenied{R"sql(-- name: GetGrantDenied :one
SELECT org_id, grant_id, grantor_org, seq, last_hash, offer, not_after, denied_by, denied_at
FROM grant_denied
WHERE org_id = $1 AND grant_id = $2
)sql"};

// Strict bound: a tombstone whose offer ends exactly at the cut-off stays until a later run.
inline constexpr ExecRows<OrgAndNotAfter> PruneGrantDenied{
    R"sql(-- name: PruneGrantDenied :execrows
DELETE FROM grant_denied
WHERE org_id = $1 AND not_after < $2
)sql"};

}  // namespace korvel::store::db::sql
