// The core's queries of an org's purge: the deletion's progress, the
// outside work that needs the org's rows (device and splash TLS bundles,
// bug reports), the grant records the purge may hold, the tombstone, and
// the instance-wide rows of the org's people, sessions, step-up and zone.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "store/bootstrap.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

inline constexpr One<bool, std::string> OrgPurging{R"sql(-- name: OrgPurging :one
SELECT EXISTS (SELECT 1 FROM org_deletions WHERE org_id = $1 AND state = 'purging')
)sql"};

inline constexpr One<std::string, OrgAndId> GetDeletionZone{R"sql(-- name: GetDeletionZone :one
SELECT zone
FROM org_deletions
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr ExecRows<OrgAndId> SetDeletionPurging{R"sql(-- name: SetDeletionPurging :execrows
UPDATE org_deletions
SET state = 'purging'
WHERE org_id = $1 AND id = $2 AND state = 'leaving'
)sql"};

inline constexpr Many<std::string, std::string> ListTLSBundleDevices{
    R"sql(-- name: ListTLSBundleDevices :many
SELECT DISTINCT device_id
FROM tls_bundles
WHERE org_id = $1
ORDER BY device_id
)sql"};

struct PurgeBundle {
  std::string fp;
  std::string cert_pem;
  std::string zone;
  bool operator==(const PurgeBundle&) const = default;
};
BOOST_DESCRIBE_STRUCT(PurgeBundle, (), (fp, cert_pem, zone))

struct LiveDeviceBundlesParams {
  std::string org_id;
  std::string device_id;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(LiveDeviceBundlesParams, (), (org_id, device_id, now))

// Earliest not_after first, measured by the service clock.
inline constexpr Many<PurgeBundle, LiveDeviceBundlesParams> ListLiveDeviceBundles{
    R"sql(-- name: ListLiveDeviceBundles :many
SELECT fp, cert_pem, zone
FROM tls_bundles
WHERE org_id = $1 AND device_id = $2 AND not_after > $3
ORDER BY not_after, fp
)sql"};

struct OrgAndZone {
  std::string org_id;
  std::string zone;
};
BOOST_DESCRIBE_STRUCT(OrgAndZone, (), (org_id, zone))

inline constexpr Many<PurgeBundle, OrgAndZone> ListZoneBundles{
    R"sql(-- name: ListZoneBundles :many
SELECT fp, cert_pem, zone
FROM tls_bundles
WHERE org_id = $1 AND zone = $2
ORDER BY created_at, fp
)sql"};

// A queued report loses what it said and who said it.
inline constexpr ExecRows<std::string> WithdrawQueuedBugs{
    R"sql(-- name: WithdrawQueuedBugs :execrows
UPDATE bug_reports
SET status = 'withdrawn',
    report = NULL,
    title = NULL,
    reporter = NULL,
    device_id = NULL,
    fingerprint = NULL,
    xorg_fingerprint = NULL,
    needs_person = false
WHERE org_id = $1 AND status = 'queued'
)sql"};

// Withdrawn while the filing job may still have made an issue.
inline constexpr One<int64_t, std::string> CountBugsBeingFiled{
    R"sql(-- name: CountBugsBeingFiled :one
SELECT count(*)
FROM bug_reports
WHERE org_id = $1 AND status = 'withdrawn' AND issue_number IS NULL
  AND last_error IN ('in_flight', 'unknown_outcome')
)sql"};

struct FiledBug {
  std::string id;
  int32_t issue_number = 0;
  bool operator==(const FiledBug&) const = default;
};
BOOST_DESCRIBE_STRUCT(FiledBug, (), (id, issue_number))

inline constexpr Many<FiledBug, std::string> ListFiledBugs{R"sql(-- name: ListFiledBugs :many
SELECT id, issue_number
FROM bug_reports
WHERE org_id = $1 AND issue_number IS NOT NULL AND status <> 'removed'
ORDER BY created_at, id
)sql"};

inline constexpr Many<std::string, std::string> ListBoundUsers{R"sql(-- name: ListBoundUsers :many
SELECT DISTINCT user_id
FROM role_bindings
WHERE org_id = $1
ORDER BY user_id
)sql"};

// Of the org's latest deletion; NULL when it holds no grants (or none).
inline constexpr One<std::optional<Time>, std::string> LatestGrantsUntil{
    R"sql(-- name: LatestGrantsUntil :one
SELECT grants_until
FROM org_deletions
WHERE org_id = $1
ORDER BY started_at DESC
LIMIT 1
)sql"};

// Revokes no peer has acknowledged yet.
inline constexpr Many<std::string, std::string> ListUnackedRevokes{
    R"sql(-- name: ListUnackedRevokes :many
SELECT id
FROM grants
WHERE org_id = $1 AND state = 'revoked' AND delivery NOT IN ('delivered', 'peer revoked')
ORDER BY id
)sql"};

struct OrgAndHeld {
  std::string org_id;
  std::vector<std::string> held;
};
BOOST_DESCRIBE_STRUCT(OrgAndHeld, (), (org_id, held))

inline constexpr ExecRows<OrgAndHeld> DeleteGrantDocsExcept{
    R"sql(-- name: DeleteGrantDocsExcept :execrows
DELETE FROM grant_docs
WHERE org_id = $1 AND NOT (grant_id = ANY($2::text[]))
)sql"};

inline constexpr ExecRows<OrgAndHeld> DeleteGrantsExcept{
    R"sql(-- name: DeleteGrantsExcept :execrows
DELETE FROM grants
WHERE org_id = $1 AND NOT (id = ANY($2::text[]))
)sql"};

inline constexpr ExecRows<std::string> DeleteOrgTrustDocs{
    R"sql(-- name: DeleteOrgTrustDocs :execrows
DELETE FROM trust_docs
WHERE org_id = $1
)sql"};

struct TombstoneOrgParams {
  std::string id;
  Time handle_release_after{};
};
BOOST_DESCRIBE_STRUCT(TombstoneOrgParams, (), (id, handle_release_after))

inline constexpr Exec<TombstoneOrgParams> TombstoneOrg{R"sql(-- name: TombstoneOrg :exec
UPDATE orgs
SET status = 'deleted', display_name = '', handle_release_after = $2
WHERE id = $1
)sql"};

struct FinishDeletionParams {
  std::string org_id;
  std::string id;
  std::string counts;  // the plan as JSON
};
BOOST_DESCRIBE_STRUCT(FinishDeletionParams, (), (org_id, id, counts))

inline constexpr ExecRows<FinishDeletionParams> FinishDeletion{
    R"sql(-- name: FinishDeletion :execrows
UPDATE org_deletions
SET state = 'deleted', purged_at = now(), counts = $3::jsonb
WHERE org_id = $1 AND id = $2 AND state = 'purging'
)sql"};

// The org's home people not yet removed, oldest first.
inline constexpr Many<std::string, std::string> ListHomePeople{R"sql(-- name: ListHomePeople :many
SELECT id
FROM users
WHERE home_org = $1 AND removed_at IS NULL
ORDER BY created_at, id
)sql"};

inline constexpr ExecRows<std::string> DropOrgFromSessions{
    R"sql(-- name: DropOrgFromSessions :execrows
UPDATE sessions
SET org_ids = array_remove(org_ids, $1)
WHERE $1 = ANY(org_ids)
)sql"};

inline constexpr ExecRows<std::string> DropOrgFromBridgeIdentities{
    R"sql(-- name: DropOrgFromBridgeIdentities :execrows
UPDATE bridge_identities
SET orgs = array_remove(orgs, $1)
WHERE $1 = ANY(orgs)
)sql"};

inline constexpr ExecRows<std::string> DeleteOrgStepupTickets{
    R"sql(-- name: DeleteOrgStepupTickets :execrows
DELETE FROM stepup_tickets
WHERE org_id = $1
)sql"};

inline constexpr ExecRows<std::string> DeleteOrgStepupBatchOpen{
    R"sql(-- name: DeleteOrgStepupBatchOpen :execrows
DELETE FROM stepup_batch_open
WHERE org_id = $1
)sql"};

inline constexpr ExecRows<std::string> DeleteZoneDNSRecords{
    R"sql(-- name: DeleteZoneDNSRecords :execrows
DELETE FROM dns_records
WHERE zone = $1
)sql"};

inline constexpr ExecRows<std::string> DeleteZoneDNSGens{R"sql(-- name: DeleteZoneDNSGens :execrows
DELETE FROM dns_gens
WHERE zone = $1
)sql"};

// The zone of the org's latest finished deletion, the org's handle, and
// whether the zone is still delegated from the parent.
struct DeletedZoneRow {
  std::string zone;
  std::string handle;
  bool live = false;
  bool operator==(const DeletedZoneRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(DeletedZoneRow, (), (zone, handle, live))

inline constexpr One<DeletedZoneRow, std::string> GetDeletedZone{
    R"sql(-- name: GetDeletedZone :one
SELECT d.zone, o.handle,
       EXISTS (SELECT 1 FROM dns_delegations g WHERE g.zone = d.zone AND g.state <> 'removed')
         AS live
FROM org_deletions d
JOIN orgs o ON o.id = d.org_id
WHERE d.org_id = $1 AND d.state = 'deleted'
ORDER BY d.started_at DESC
LIMIT 1
)sql"};

// Deletes the org's rows of one catalogue table (a name with an org_id
// column), written into the statement as a quoted identifier.
inline Result<int64_t> DeleteOrgTableRows(const Context& ctx, DBTX& db, std::string_view table,
                                          const std::string& org) {
  return store::ExecRows(ctx, db, "DELETE FROM " + QuoteIdent(table) + " WHERE org_id = $1",
                         store::Args(org));
}

}  // namespace korvel::store::db
