// The typed functions of store/db/dnsauth.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/dnsauth.h"

#include "store/db/dnsauth_sql.h"

namespace korvel::store::db {

// The count is only a reading of the log, and the same caller's next InsertDNSWrite raises it. A
// caller that has written nothing gets 0, since an aggregate still returns a row.
Result<int64_t> CountDNSWrites(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::CountDNSWrites, args);
}

Status AddDNSChallenge(const Context& ctx, DBTX& db, const DNSChallenge& args) {
  return Do(ctx, db, sql::AddDNSChallenge, args);
}

// Success does not say that a row was there: removing a challenge twice gives the same Status as
// removing it once.
Status RemoveDNSChallenge(const Context& ctx, DBTX& db, const DNSChallenge& args) {
  return Do(ctx, db, sql::RemoveDNSChallenge, args);
}

// Generations live apart from the values, so a writer whose set was emptied by DeleteDNSNames
// still has its last one.
Result<int64_t> GetDNSGen(const Context& ctx, DBTX& db, const DNSOwnerRRSet& args) {
  return Do(ctx, db, sql::GetDNSGen, args);
}

// First step of replacing a writer's set: delete here, call InsertDNSName once per value, then
// SetDNSGen. One transaction must hold all three, or readers can see the set empty or half filled.
Status DeleteDNSNames(const Context& ctx, DBTX& db, const DNSOwnerRRSet& args) {
  return Do(ctx, db, sql::DeleteDNSNames, args);
}

Status InsertDNSName(const Context& ctx, DBTX& db, const DNSNameValue& args) {
  return Do(ctx, db, sql::InsertDNSName, args);
}

Status SetDNSGen(const Context& ctx, DBTX& db, const DNSGenParams& args) {
  return Do(ctx, db, sql::SetDNSGen, args);
}

Result<int64_t> CountDNSZoneRecords(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::CountDNSZoneRecords, args);
}

Result<std::vector<std::string>> DNSRRSetValues(const Context& ctx, DBTX& db,
                                                const DNSRRSet& args) {
  return Do(ctx, db, sql::DNSRRSetValues, args);
}

Status InsertDNSWrite(const Context& ctx, DBTX& db, const DNSWriteParams& args) {
  return Do(ctx, db, sql::InsertDNSWrite, args);
}

Result<std::vector<std::string>> DNSGatedZones(const Context& ctx, DBTX& db,
                                               const std::vector<std::string>& args) {
  return Do(ctx, db, sql::DNSGatedZones, args);
}

// The returned state tells the caller what the zone already was: "pending" for a new or waiting
// row, "delegated" or "removed" for one past that point, which this call leaves unchanged.
Result<std::string> MarkDNSDelegationPending(const Context& ctx, DBTX& db,
                                             const DNSZoneHandle& args) {
  return Do(ctx, db, sql::MarkDNSDelegationPending, args);
}

Status DNSDelegationFailed(const Context& ctx, DBTX& db, const DNSDelegationFailedParams& args) {
  return Do(ctx, db, sql::DNSDelegationFailed, args);
}

Status DNSDelegationDone(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DNSDelegationDone, args);
}

// Takes no cursor: a further call returns the same rows until DNSDelegationDone or
// DNSDelegationRemoved takes them out of the pending state, or their order changes.
Result<std::vector<DNSZoneHandle>> PendingDNSDelegations(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::PendingDNSDelegations);
}

// The handle in args is looked up for its current org, while the handle in the result is the one
// stored with the zone. The two can differ, so compare them before acting on org_id.
Result<DNSUndelegateRow> GetDNSUndelegate(const Context& ctx, DBTX& db, const DNSZoneHandle& args) {
  return Do(ctx, db, sql::GetDNSUndelegate, args);
}

Result<bool> DNSOrgDeletedWithZone(const Context& ctx, DBTX& db, const DNSOrgZone& args) {
  return Do(ctx, db, sql::DNSOrgDeletedWithZone, args);
}

Status DNSDelegationRemoved(const Context& ctx, DBTX& db, const DNSZoneHandle& args) {
  return Do(ctx, db, sql::DNSDelegationRemoved, args);
}

Result<std::vector<DNSZoneState>> ListDNSDelegations(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::ListDNSDelegations);
}

}  // namespace korvel::store::db
