// The typed functions of store/db/tech.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/tech.h"

#include "store/db/tech_sql.h"

namespace korvel::store::db {

// Runs the tech statements, each function handing its context, connection and arguments unchanged
// to Do with the matching constant from the sql namespace. The sql:: qualifier matters, since
// inside a function the bare name would find the function itself. No function here keeps state,
// retries, or opens or commits a transaction, so steps that must succeed together need a db that
// the caller has already put in one transaction. Errors come back through the returned Status or
// Result.
Result<TechDevice> GetTechDevice(const Context& ctx, DBTX& db, const OrgKeyAndPerson& args) {
  return Do(ctx, db, sql::GetTechDevice, args);
}

Result<std::vector<TechDevice>> ListTechDevices(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::ListTechDevices, args);
}

// A Status tells the caller only whether the statement ran; there is no row or number to inspect.
Status InsertTechDevice(const Context& ctx, DBTX& db, const InsertTechDeviceParams& args) {
  return Do(ctx, db, sql::InsertTechDevice, args);
}

// The arguments carry no status, so the caller cannot choose one here; SetTechDeviceStatus is the
// call that takes it as a value.
Result<int64_t> ApprovePendingTechDevice(const Context& ctx, DBTX& db,
                                         const ApprovePendingTechDeviceParams& args) {
  return Do(ctx, db, sql::ApprovePendingTechDevice, args);
}

// Check the error first and the number second: a Result that succeeded can still hold 0.
Result<int64_t> SetTechDeviceStatus(const Context& ctx, DBTX& db,
                                    const SetTechDeviceStatusParams& args) {
  return Do(ctx, db, sql::SetTechDeviceStatus, args);
}

// Because only a Status returns, a caller cannot learn from this call whether a device matched.
Status TouchTechDevice(const Context& ctx, DBTX& db, const OrgKidAndUser& args) {
  return Do(ctx, db, sql::TouchTechDevice, args);
}

Result<int64_t> DeleteRevokedTechDevice(const Context& ctx, DBTX& db, const OrgKeyAndPerson& args) {
  return Do(ctx, db, sql::DeleteRevokedTechDevice, args);
}

Result<TechDeviceBlock> GetTechDeviceBlock(const Context& ctx, DBTX& db, const OrgAndKid& args) {
  return Do(ctx, db, sql::GetTechDeviceBlock, args);
}

Result<std::vector<TechDeviceBlock>> ListTechDeviceBlocks(const Context& ctx, DBTX& db,
                                                          const std::string& args) {
  return Do(ctx, db, sql::ListTechDeviceBlocks, args);
}

// The arguments name an org and a key but no user, so a block is recorded against the key, not
// against one person's use of it.
Result<int64_t> InsertTechDeviceBlock(const Context& ctx, DBTX& db,
                                      const InsertTechDeviceBlockParams& args) {
  return Do(ctx, db, sql::InsertTechDeviceBlock, args);
}

Result<int64_t> DeleteTechDeviceBlock(const Context& ctx, DBTX& db, const OrgKey& args) {
  return Do(ctx, db, sql::DeleteTechDeviceBlock, args);
}

// Takes the same argument type as GetTechDevice but returns another row type, so looking for a key
// among both kinds of device takes two calls.
Result<OutsideTechDevice> GetOutsideTechDevice(const Context& ctx, DBTX& db,
                                               const OrgKeyAndPerson& args) {
  return Do(ctx, db, sql::GetOutsideTechDevice, args);
}

Result<std::vector<OutsideTechDevice>> ListOutsideTechDevices(const Context& ctx, DBTX& db,
                                                              const std::string& args) {
  return Do(ctx, db, sql::ListOutsideTechDevices, args);
}

// Returns a list because the key is given without a person, while GetOutsideTechDevice needs both
// to name a single row.
Result<std::vector<OutsideTechDevice>> ListOutsideTechDevicesByKid(const Context& ctx, DBTX& db,
                                                                   const OrgAndKid& args) {
  return Do(ctx, db, sql::ListOutsideTechDevicesByKid, args);
}

Result<int64_t> InsertOutsideTechDevice(const Context& ctx, DBTX& db,
                                        const InsertOutsideTechDeviceParams& args) {
  return Do(ctx, db, sql::InsertOutsideTechDevice, args);
}

// Yields plain strings instead of OutsideTechDevice rows; a caller that needs the other columns
// has to read them separately.
Result<std::vector<std::string>> UserOutsideTechDevices(const Context& ctx, DBTX& db,
                                                        const OrgAndUser& args) {
  return Do(ctx, db, sql::UserOutsideTechDevices, args);
}

// The same ComputerLink type can be reached from either end. This lookup starts from the admin
// key, and GetComputerLinkByTech starts from the tech key together with its user.
Result<ComputerLink> GetComputerLinkByAdmin(const Context& ctx, DBTX& db,
                                            const GetComputerLinkByAdminParams& args) {
  return Do(ctx, db, sql::GetComputerLinkByAdmin, args);
}

Result<ComputerLink> GetComputerLinkByTech(const Context& ctx, DBTX& db,
                                           const GetComputerLinkByTechParams& args) {
  return Do(ctx, db, sql::GetComputerLinkByTech, args);
}

// Returns a number where InsertRetiredKey returns a bare Status, so the two inserts cannot be
// handled alike.
Result<int64_t> InsertComputerLink(const Context& ctx, DBTX& db,
                                   const InsertComputerLinkParams& args) {
  return Do(ctx, db, sql::InsertComputerLink, args);
}

Status InsertRetiredKey(const Context& ctx, DBTX& db, const InsertRetiredKeyParams& args) {
  return Do(ctx, db, sql::InsertRetiredKey, args);
}

Result<bool> IsRetiredKey(const Context& ctx, DBTX& db, const OrgAndKid& args) {
  return Do(ctx, db, sql::IsRetiredKey, args);
}

Status InsertTechMint(const Context& ctx, DBTX& db, const InsertTechMintParams& args) {
  return Do(ctx, db, sql::InsertTechMint, args);
}

Result<TechMint> GetTechMint(const Context& ctx, DBTX& db, const GetTechMintParams& args) {
  return Do(ctx, db, sql::GetTechMint, args);
}

Result<std::vector<TechMint>> ListTechMints(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListTechMints, args);
}

// Returns whole TechMint rows for one person; ListLiveTechMintPairs is the narrower read when only
// key and user matter.
Result<std::vector<TechMint>> ListLiveTechMints(const Context& ctx, DBTX& db,
                                                const ListLiveTechMintsParams& args) {
  return Do(ctx, db, sql::ListLiveTechMints, args);
}

Result<std::vector<TechMint>> ListLiveTechMintsByKid(const Context& ctx, DBTX& db,
                                                     const OrgAndKid& args) {
  return Do(ctx, db, sql::ListLiveTechMintsByKid, args);
}

Result<std::vector<TechMint>> ListLiveTechMintsByKidUser(const Context& ctx, DBTX& db,
                                                         const OrgKidAndUser& args) {
  return Do(ctx, db, sql::ListLiveTechMintsByKidUser, args);
}

Result<std::vector<ListLiveTechMintPairsRow>> ListLiveTechMintPairs(const Context& ctx, DBTX& db,
                                                                    const OrgAndNotAfter& args) {
  return Do(ctx, db, sql::ListLiveTechMintPairs, args);
}

// Shares its argument type with ListLiveTechMintPairs, so a caller can pass one object to both and
// have them work from the same instant.
Result<std::vector<ListLiveUncarriedTechMintPairsRow>> ListLiveUncarriedTechMintPairs(
    const Context& ctx, DBTX& db, const OrgAndNotAfter& args) {
  return Do(ctx, db, sql::ListLiveUncarriedTechMintPairs, args);
}

Result<std::vector<ListCarriedTechMintsPastRow>> ListCarriedTechMintsPast(
    const Context& ctx, DBTX& db, const ListCarriedTechMintsPastParams& args) {
  return Do(ctx, db, sql::ListCarriedTechMintsPast, args);
}

// The count is done by the statement, so no mint rows are loaded just to be counted.
Result<int64_t> CountTechMintsSince(const Context& ctx, DBTX& db,
                                    const CountTechMintsSinceParams& args) {
  return Do(ctx, db, sql::CountTechMintsSince, args);
}

// Takes one org and one instant and no mint id, so it works on a set of mints, whereas
// SetTechMintState names a single one.
Result<int64_t> ExpireTechMints(const Context& ctx, DBTX& db, const OrgAndNotAfter& args) {
  return Do(ctx, db, sql::ExpireTechMints, args);
}

Status SetTechMintState(const Context& ctx, DBTX& db, const SetTechMintStateParams& args) {
  return Do(ctx, db, sql::SetTechMintState, args);
}

Status SetTechMintHomeUntil(const Context& ctx, DBTX& db, const SetTechMintHomeUntilParams& args) {
  return Do(ctx, db, sql::SetTechMintHomeUntil, args);
}

Result<int64_t> RaiseTechMintHomeUntil(const Context& ctx, DBTX& db,
                                       const RaiseTechMintHomeUntilParams& args) {
  return Do(ctx, db, sql::RaiseTechMintHomeUntil, args);
}

// The lease is written by its own statement, apart from InsertTechMint. If a mint and its lease
// must stand or fall together, both calls need the same transaction.
Status InsertHeldLease(const Context& ctx, DBTX& db, const InsertHeldLeaseParams& args) {
  return Do(ctx, db, sql::InsertHeldLease, args);
}

// A single statement does the whole denial, so PostgreSQL applies it to all matching approvals or
// to none. The strings it returns let the caller go on with the results one by one.
Result<std::vector<std::string>> DenyPendingTechApprovals(
    const Context& ctx, DBTX& db, const DenyPendingTechApprovalsParams& args) {
  return Do(ctx, db, sql::DenyPendingTechApprovals, args);
}

}  // namespace korvel::store::db
