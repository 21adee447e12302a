// The core's queries of an org's deletion window: the facts the start
// reads, the deletion row it writes, the cancel, and whether the purge has
// work for the org. Constant descriptors run with Do() of
// store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "store/db/org_status_codec.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct OrgAndTime {
  std::string org_id;
  Time at{};
};
BOOST_DESCRIBE_STRUCT(OrgAndTime, (), (org_id, at))

// The org's zone name; no row when it has none.
inline constexpr One<std::string, std::string> GetOrgZoneName{
    R"sql(-- name: GetOrgZoneName :one
SELECT zone
FROM zones
WHERE org_id = $1
)sql"};

// The latest end of the org's live grants, capped at $2; NULL when the org
// has no grant offered, accepted or active (least() alone would skip the
// NULL and answer $2).
inline constexpr One<std::optional<Time>, OrgAndTime> GetGrantsUntil{
    R"sql(-- name: GetGrantsUntil :one
SELECT CASE WHEN max(not_after) IS NULL THEN NULL ELSE least(max(not_after), $2::timestamptz) END
FROM grants
WHERE org_id = $1 AND state IN ('offered', 'accepted', 'active')
)sql"};

struct InsertOrgDeletionParams {
  std::string id;
  std::string org_id;
  std::string class_;
  std::string reason;
  std::string ticket;
  std::string zone;
  std::string started_by;
  OrgStatus prev_status{};
  Time started_at{};
  Time purge_after{};
  std::optional<Time> grants_until;
};
BOOST_DESCRIBE_STRUCT(InsertOrgDeletionParams, (),
                      (id, org_id, class_, reason, ticket, zone, started_by, prev_status,
                       started_at, purge_after, grants_until))

inline constexpr Exec<InsertOrgDeletionParams> InsertOrgDeletion{
    R"sql(-- name: InsertOrgDeletion :exec
INSERT INTO org_deletions (id, org_id, class, reason, ticket, zone, started_by, prev_status,
                           started_at, purge_after, grants_until, state)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, 'leaving')
)sql"};

struct CancelOrgDeletionParams {
  std::string org_id;
  std::string id;
  std::string cancelled_by;
};
BOOST_DESCRIBE_STRUCT(CancelOrgDeletionParams, (), (org_id, id, cancelled_by))

// Ends a deletion still in its window; the database's now as its time.
inline constexpr ExecRows<CancelOrgDeletionParams> CancelOrgDeletion{
    R"sql(-- name: CancelOrgDeletion :execrows
UPDATE org_deletions SET state = 'cancelled', cancelled_by = $3, cancelled_at = now()
WHERE org_id = $1 AND id = $2 AND state = 'leaving'
)sql"};

struct OrgDeletionDueParams {
  std::string org_id;
  Time now{};
  bool undelegate = false;
};
BOOST_DESCRIBE_STRUCT(OrgDeletionDueParams, (), (org_id, now, undelegate))

// Whether the purge has work for the org at $2: an open deletion whose
// window has passed (or that is purging), or a tombstone whose keys still
// wait at the signer, whose grant rows remain, or (with an undelegation
// hook, $3) whose zone is still delegated once the signer took the keys.
inline constexpr One<bool, OrgDeletionDueParams> OrgDeletionDue{
    R"sql(-- name: OrgDeletionDue :one
SELECT EXISTS (SELECT 1 FROM org_deletions d
               WHERE d.org_id = $1
                 AND (d.state = 'purging' OR (d.state = 'leaving' AND d.purge_after <= $2)))
    OR (o.status = 'deleted'
        AND (EXISTS (SELECT 1 FROM signer_org_retire r
                     WHERE r.org_id = $1 AND r.state = 'requested')
             OR EXISTS (SELECT 1 FROM grants g WHERE g.org_id = $1)
             OR ($3::bool
                 AND EXISTS (SELECT 1 FROM signer_org_retire r
                             WHERE r.org_id = $1 AND r.state IN ('requested', 'destroyed'))
                 AND EXISTS (SELECT 1 FROM org_deletions d
                             JOIN dns_delegations z ON z.zone = d.zone
                             WHERE d.org_id = $1 AND d.state = 'deleted' AND d.zone <> ''
                               AND z.state <> 'removed'))))
FROM orgs o
WHERE o.id = $1
)sql"};

}  // namespace korvel::store::db
