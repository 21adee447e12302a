// The core's queries of an org's deletion window: the facts the start reads,
// the deletion row it writes, the cancel, and whether the purge has work for
// the org. Each statement is one typed function, written at build time from its
// text in deletion_window_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "base/org_status.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

// The org's zone name; no row when it has none.
Result<std::string> GetOrgZoneName(const Context& ctx, DBTX& db, const OrgID& args);

// The latest end of the org's live grants, capped at $2; NULL when the org
// has no grant offered, accepted or active (least() alone would skip the
// NULL and answer $2).
Result<std::optional<Time>> GetGrantsUntil(const Context& ctx, DBTX& db, const OrgAndTime& args);

struct InsertOrgDeletionParams {
  std::string id;
  OrgID org_id;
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

Status InsertOrgDeletion(const Context& ctx, DBTX& db, const InsertOrgDeletionParams& args);

struct CancelOrgDeletionParams {
  OrgID org_id;
  std::string id;
  std::string cancelled_by;
};
BOOST_DESCRIBE_STRUCT(CancelOrgDeletionParams, (), (org_id, id, cancelled_by))

// Ends a deletion still in its window; the database's now as its time.
Result<int64_t> CancelOrgDeletion(const Context& ctx, DBTX& db,
                                  const CancelOrgDeletionParams& args);

struct OrgDeletionDueParams {
  OrgID org_id;
  Time now{};
  bool undelegate = false;
};
BOOST_DESCRIBE_STRUCT(OrgDeletionDueParams, (), (org_id, now, undelegate))

// Whether the purge has work for the org at $2: an open deletion whose
// window has passed (or that is purging), or a tombstone whose keys still
// wait at the signer, whose grant rows remain, or (with an undelegation
// hook, $3) whose zone is still delegated once the signer took the keys.
Result<bool> OrgDeletionDue(const Context& ctx, DBTX& db, const OrgDeletionDueParams& args);

}  // namespace korvel::store::db
