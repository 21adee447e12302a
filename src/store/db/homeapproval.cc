// The typed functions of store/db/homeapproval.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/homeapproval.h"

#include "store/db/homeapproval_sql.h"

namespace korvel::store::db {

// Runs the home approval statements, one per call, on the DBTX it is given, so steps that must
// hold together need the same transaction from the caller. Functions that return int64_t give the
// number of affected rows, and 0 usually means that a condition in the statement was not met
// rather than an error. Local approvals move through these calls from filed to approved, then
// revoked, filed again or retired.
Result<HomeApproval> GetHomeApproval(const Context& ctx, DBTX& db,
                                     const GetHomeApprovalParams& args) {
  return Do(ctx, db, sql::GetHomeApproval, args);
}

Result<std::vector<HomeApproval>> ListHomeApprovals(const Context& ctx, DBTX& db,
                                                    const std::string& args) {
  return Do(ctx, db, sql::ListHomeApprovals, args);
}

// Returns at most eight rows, so it cannot stand in for the full list: a home with twelve answers
// gives the eight with the latest iat.
Result<std::vector<HomeApproval>> ListNewestHomeApprovals(
    const Context& ctx, DBTX& db, const ListNewestHomeApprovalsParams& args) {
  return Do(ctx, db, sql::ListNewestHomeApprovals, args);
}

// A result of 0 means that the stored answer has a later iat and was kept.
Result<int64_t> UpsertHomeApproval(const Context& ctx, DBTX& db,
                                   const UpsertHomeApprovalParams& args) {
  return Do(ctx, db, sql::UpsertHomeApproval, args);
}

Result<int64_t> DeleteHomeApproval(const Context& ctx, DBTX& db,
                                   const DeleteHomeApprovalParams& args) {
  return Do(ctx, db, sql::DeleteHomeApproval, args);
}

Result<GetHomeSeenRow> GetHomeSeen(const Context& ctx, DBTX& db, const GetHomeSeenParams& args) {
  return Do(ctx, db, sql::GetHomeSeen, args);
}

// A result of 0 means that both stored floors were already at least as high, not that the row is
// absent.
Result<int64_t> RaiseHomeSeen(const Context& ctx, DBTX& db, const RaiseHomeSeenParams& args) {
  return Do(ctx, db, sql::RaiseHomeSeen, args);
}

// A missing acknowledgement comes back as false, not as a no-rows error, because EXISTS yields a
// row either way.
Result<bool> HasHomeFirstUse(const Context& ctx, DBTX& db, const HasHomeFirstUseParams& args) {
  return Do(ctx, db, sql::HasHomeFirstUse, args);
}

Status NoteHomeFirstUse(const Context& ctx, DBTX& db, const NoteHomeFirstUseParams& args) {
  return Do(ctx, db, sql::NoteHomeFirstUse, args);
}

Result<HomeApprovalsIssued> GetHomeApprovalIssued(const Context& ctx, DBTX& db,
                                                  const GetHomeApprovalIssuedParams& args) {
  return Do(ctx, db, sql::GetHomeApprovalIssued, args);
}

Result<std::vector<HomeApprovalsIssued>> ListHomeApprovalsIssued(const Context& ctx, DBTX& db,
                                                                 const std::string& args) {
  return Do(ctx, db, sql::ListHomeApprovalsIssued, args);
}

Result<std::vector<HomeApprovalsIssued>> ListHomeApprovalsIssuedByKid(const Context& ctx, DBTX& db,
                                                                      const OrgAndKid& args) {
  return Do(ctx, db, sql::ListHomeApprovalsIssuedByKid, args);
}

Status NoteHomeApprovalIssued(const Context& ctx, DBTX& db,
                              const NoteHomeApprovalIssuedParams& args) {
  return Do(ctx, db, sql::NoteHomeApprovalIssued, args);
}

// Returns the affected rows, not the new counter; 0 means that the org has no issued approvals on
// record.
Result<int64_t> RaiseHomeRev(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::RaiseHomeRev, args);
}

// A result of 0 means that the key already has a row in this org, whatever its status or person.
Result<int64_t> FileOutsideLocalAdmin(const Context& ctx, DBTX& db,
                                      const FileOutsideLocalAdminParams& args) {
  return Do(ctx, db, sql::FileOutsideLocalAdmin, args);
}

Result<int64_t> FileOutsideLocalTech(const Context& ctx, DBTX& db,
                                     const FileOutsideLocalTechParams& args) {
  return Do(ctx, db, sql::FileOutsideLocalTech, args);
}

// Passing the current time as local_until_2 limits this to approvals that have run out: a stored
// end of 10:00 is refused at 09:59 and accepted at 10:00.
Result<int64_t> ReFileOutsideLocalAdmin(const Context& ctx, DBTX& db,
                                        const ReFileOutsideLocalAdminParams& args) {
  return Do(ctx, db, sql::ReFileOutsideLocalAdmin, args);
}

Result<int64_t> ReFileOutsideLocalTech(const Context& ctx, DBTX& db,
                                       const ReFileOutsideLocalTechParams& args) {
  return Do(ctx, db, sql::ReFileOutsideLocalTech, args);
}

// Also takes a revoked row back to approved, which the tech call does not.
Result<int64_t> ApproveOutsideLocalAdmin(const Context& ctx, DBTX& db,
                                         const ApproveOutsideLocalAdminParams& args) {
  return Do(ctx, db, sql::ApproveOutsideLocalAdmin, args);
}

Result<int64_t> ApproveOutsideLocalTech(const Context& ctx, DBTX& db,
                                        const ApproveOutsideLocalTechParams& args) {
  return Do(ctx, db, sql::ApproveOutsideLocalTech, args);
}

// Repeating the call on a revoked row still counts 1 and replaces approved_by.
Result<int64_t> ClientRevokeOutsideLocalAdmin(const Context& ctx, DBTX& db,
                                              const ClientRevokeOutsideLocalAdminParams& args) {
  return Do(ctx, db, sql::ClientRevokeOutsideLocalAdmin, args);
}

// A result of 0 also covers a row that was already revoked, so it does not prove that the row is
// absent.
Result<int64_t> HomeRevokeOutsideLocalAdmin(const Context& ctx, DBTX& db,
                                            const OrgKeyAndPerson& args) {
  return Do(ctx, db, sql::HomeRevokeOutsideLocalAdmin, args);
}

Result<int64_t> HomeRevokeOutsideLocalTech(const Context& ctx, DBTX& db,
                                           const OrgKeyAndPerson& args) {
  return Do(ctx, db, sql::HomeRevokeOutsideLocalTech, args);
}

// Rows that the client org revoked itself are left in place and count as 0.
Result<int64_t> RetireOutsideLocalAdmin(const Context& ctx, DBTX& db, const OrgKeyAndPerson& args) {
  return Do(ctx, db, sql::RetireOutsideLocalAdmin, args);
}

Result<int64_t> RetireOutsideLocalTech(const Context& ctx, DBTX& db, const OrgKeyAndPerson& args) {
  return Do(ctx, db, sql::RetireOutsideLocalTech, args);
}

// Each row gives the key and person that RetireOutsideLocalAdmin needs beside the org. An absent
// outside_home and an empty one are different values.
Result<std::vector<LocalApprovalRow>> ListStandingLocalAdmin(const Context& ctx, DBTX& db,
                                                             const std::string& args) {
  return Do(ctx, db, sql::ListStandingLocalAdmin, args);
}

Result<std::vector<LocalApprovalRow>> ListStandingLocalTech(const Context& ctx, DBTX& db,
                                                            const std::string& args) {
  return Do(ctx, db, sql::ListStandingLocalTech, args);
}

}  // namespace korvel::store::db
