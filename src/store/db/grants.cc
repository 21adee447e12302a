// The typed functions of store/db/grants.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/grants.h"

#include "store/db/grants_sql.h"

namespace korvel::store::db {

// Runs the grant, peer, partner CA and intake statements on whatever connection or transaction the
// caller passes, and keeps no result between calls. Functions that return a Status tell only
// whether the statement ran, while those that return a count also tell whether a row matched.
// Steps that belong together, such as a locked read and the write that follows it, are joined only
// by the caller's transaction.
Result<int64_t> CountGrantsWithPeer(const Context& ctx, DBTX& db,
                                    const CountGrantsWithPeerParams& args) {
  return Do(ctx, db, sql::CountGrantsWithPeer, args);
}

Result<int64_t> CountPendingOffers(const Context& ctx, DBTX& db,
                                   const CountPendingOffersParams& args) {
  return Do(ctx, db, sql::CountPendingOffers, args);
}

// Removes the grants row by its own statement; the document chain is the work of DeleteGrantDocs.
// Deleting a grant that is not there succeeds as well.
Status DeleteGrant(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::DeleteGrant, args);
}

Status DeleteGrantDocs(const Context& ctx, DBTX& db, const OrgAndGrant& args) {
  return Do(ctx, db, sql::DeleteGrantDocs, args);
}

// Returns just the grants this call moved to expired. A repeat with the same time gives an empty
// vector, because those rows have left the states it looks for, so each expiry is reported once.
Result<std::vector<ExpireGrantsRow>> ExpireGrants(const Context& ctx, DBTX& db,
                                                  const ExpireGrantsParams& args) {
  return Do(ctx, db, sql::ExpireGrants, args);
}

Result<Grant> GetGrant(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetGrant, args);
}

// Take the row here before a read, change and UpsertGrant in one transaction. The upsert does not
// compare seq with the stored value, so without the lock a slower writer could put an older state
// over a newer one.
Result<Grant> GetGrantForUpdate(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetGrantForUpdate, args);
}

Status InsertGrantDoc(const Context& ctx, DBTX& db, const InsertGrantDocParams& args) {
  return Do(ctx, db, sql::InsertGrantDoc, args);
}

Result<std::vector<GrantDoc>> ListGrantDocs(const Context& ctx, DBTX& db, const OrgAndGrant& args) {
  return Do(ctx, db, sql::ListGrantDocs, args);
}

// An empty list of grant ids or of kinds matches nothing, so the result is then empty and not the
// full history.
Result<std::vector<ListGrantEventsRow>> ListGrantEvents(const Context& ctx, DBTX& db,
                                                        const ListGrantEventsParams& args) {
  return Do(ctx, db, sql::ListGrantEvents, args);
}

Result<std::vector<Grant>> ListGrants(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListGrants, args);
}

Result<std::vector<Grant>> ListLiveGrants(const Context& ctx, DBTX& db,
                                          const ListLiveGrantsParams& args) {
  return Do(ctx, db, sql::ListLiveGrants, args);
}

Result<std::vector<Grant>> ListPickedGrants(const Context& ctx, DBTX& db,
                                            const ListPickedGrantsParams& args) {
  return Do(ctx, db, sql::ListPickedGrants, args);
}

// An unknown grant id gives success with nothing changed, since no row count is returned.
Status SetGrantDelivery(const Context& ctx, DBTX& db, const SetGrantDeliveryParams& args) {
  return Do(ctx, db, sql::SetGrantDelivery, args);
}

// Gives 0 when the grant is missing and also when the org's role in it is not grantee; the two
// cases look the same to the caller.
Result<int64_t> SetGrantUseGroups(const Context& ctx, DBTX& db,
                                  const SetGrantUseGroupsParams& args) {
  return Do(ctx, db, sql::SetGrantUseGroups, args);
}

Status UpsertGrant(const Context& ctx, DBTX& db, const UpsertGrantParams& args) {
  return Do(ctx, db, sql::UpsertGrant, args);
}

Result<FedPeer> GetFedPeer(const Context& ctx, DBTX& db, const GetFedPeerParams& args) {
  return Do(ctx, db, sql::GetFedPeer, args);
}

// A document skipped for its lower epoch also returns success. A caller that must know which one
// is stored has to read it back with GetFedPeer.
Status UpsertFedPeer(const Context& ctx, DBTX& db, const UpsertFedPeerParams& args) {
  return Do(ctx, db, sql::UpsertFedPeer, args);
}

Result<std::vector<PartnerCa>> ListPartnerCAs(const Context& ctx, DBTX& db,
                                              const std::string& args) {
  return Do(ctx, db, sql::ListPartnerCAs, args);
}

Status UpsertPartnerCA(const Context& ctx, DBTX& db, const UpsertPartnerCAParams& args) {
  return Do(ctx, db, sql::UpsertPartnerCA, args);
}

Result<int64_t> DeletePartnerCAsOf(const Context& ctx, DBTX& db,
                                   const DeletePartnerCAsOfParams& args) {
  return Do(ctx, db, sql::DeletePartnerCAsOf, args);
}

Status AddGrantIntakeAllow(const Context& ctx, DBTX& db, const AddGrantIntakeAllowParams& args) {
  return Do(ctx, db, sql::AddGrantIntakeAllow, args);
}

// Counts instead of selecting the row, so a peer that is not listed is a plain 0 and the caller
// needs no separate path for a missing row.
Result<int64_t> GrantIntakeAllowed(const Context& ctx, DBTX& db,
                                   const GrantIntakeAllowedParams& args) {
  return Do(ctx, db, sql::GrantIntakeAllowed, args);
}

Result<std::vector<GrantIntakeAllow>> ListGrantIntakeAllow(const Context& ctx, DBTX& db,
                                                           const std::string& args) {
  return Do(ctx, db, sql::ListGrantIntakeAllow, args);
}

Result<int64_t> RemoveGrantIntakeAllow(const Context& ctx, DBTX& db,
                                       const RemoveGrantIntakeAllowParams& args) {
  return Do(ctx, db, sql::RemoveGrantIntakeAllow, args);
}

// The lock is the purpose; the returned id is the one passed in. A second caller for the same org
// waits here until the first one's transaction ends, so what the first counted under the lock
// holds against others who also take it.
Result<std::string> LockOrgForIntake(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::LockOrgForIntake, args);
}

Status InsertGrantDenied(const Context& ctx, DBTX& db, const InsertGrantDeniedParams& args) {
  return Do(ctx, db, sql::InsertGrantDenied, args);
}

Result<GrantDenied> GetGrantDenied(const Context& ctx, DBTX& db, const OrgAndGrant& args) {
  return Do(ctx, db, sql::GetGrantDenied, args);
}

// Gives the number of tombstones removed; 0 is a normal result.
Result<int64_t> PruneGrantDenied(const Context& ctx, DBTX& db, const PruneGrantDeniedParams& args) {
  return Do(ctx, db, sql::PruneGrantDenied, args);
}

}  // namespace korvel::store::db
