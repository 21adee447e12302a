// The typed functions of store/db/reservations.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/reservations.h"

#include "store/db/reservations_sql.h"

namespace korvel::store::db {

// Passes each call on to Do with the statement constant of the same name from the sql namespace;
// the qualifier is needed because function and constant share that name. The constant's type
// settles the result: a plain Status, one row, a vector of rows or a count of changed rows.
// Nothing is kept between calls, and no transaction is opened here. A caller that changes a
// reservation and its address lease together must therefore pass the same transaction to both
// calls.
Status InsertReservation(const Context& ctx, DBTX& db, const InsertReservationParams& args) {
  return Do(ctx, db, sql::InsertReservation, args);
}

Status ImportReservation(const Context& ctx, DBTX& db, const ImportReservationParams& args) {
  return Do(ctx, db, sql::ImportReservation, args);
}

Result<Reservation> GetReservationByAddr(const Context& ctx, DBTX& db, const OrgAndV4Addr& args) {
  return Do(ctx, db, sql::GetReservationByAddr, args);
}

// The row lock lasts until the transaction behind db ends. The caller has to make its later change
// in that same transaction, or the lock protects nothing.
Result<Reservation> GetReservationByAddrForUpdate(const Context& ctx, DBTX& db,
                                                  const OrgAndV4Addr& args) {
  return Do(ctx, db, sql::GetReservationByAddrForUpdate, args);
}

Result<std::vector<Reservation>> ListReservations(const Context& ctx, DBTX& db,
                                                  const std::string& args) {
  return Do(ctx, db, sql::ListReservations, args);
}

Result<std::vector<Reservation>> ListReservationsByHostnameForUpdate(
    const Context& ctx, DBTX& db, const ListReservationsByHostnameForUpdateParams& args) {
  return Do(ctx, db, sql::ListReservationsByHostnameForUpdate, args);
}

// The test for an open reservation and the write are one statement, so a caller need not read the
// row first to avoid overwriting a claim.
Result<Reservation> ClaimReservation(const Context& ctx, DBTX& db,
                                     const ClaimReservationParams& args) {
  return Do(ctx, db, sql::ClaimReservation, args);
}

Result<Reservation> ReopenDeviceReservation(const Context& ctx, DBTX& db,
                                            const ReopenDeviceReservationParams& args) {
  return Do(ctx, db, sql::ReopenDeviceReservation, args);
}

// A count of 0 covers two cases, no reservation at the address and a claimed one. A caller that
// must tell them apart has to read the row.
Result<int64_t> DeleteOpenReservation(const Context& ctx, DBTX& db, const OrgAndV4Addr& args) {
  return Do(ctx, db, sql::DeleteOpenReservation, args);
}

Status InsertReservationLease(const Context& ctx, DBTX& db,
                              const InsertReservationLeaseParams& args) {
  return Do(ctx, db, sql::InsertReservationLease, args);
}

Result<int64_t> ClaimReservationLease(const Context& ctx, DBTX& db,
                                      const ClaimReservationLeaseParams& args) {
  return Do(ctx, db, sql::ClaimReservationLease, args);
}

Result<int64_t> ReturnReservationLease(const Context& ctx, DBTX& db,
                                       const ReturnReservationLeaseParams& args) {
  return Do(ctx, db, sql::ReturnReservationLease, args);
}

Result<int64_t> DeleteReservationLease(const Context& ctx, DBTX& db,
                                       const DeleteReservationLeaseParams& args) {
  return Do(ctx, db, sql::DeleteReservationLease, args);
}

Status InsertJoinCodeReservations(const Context& ctx, DBTX& db,
                                  const InsertJoinCodeReservationsParams& args) {
  return Do(ctx, db, sql::InsertJoinCodeReservations, args);
}

// The row has the single column on_miss, so the result is that string itself and not a struct.
Result<std::string> GetJoinCodeReservations(const Context& ctx, DBTX& db, const OrgAndHash& args) {
  return Do(ctx, db, sql::GetJoinCodeReservations, args);
}

Result<std::vector<ListJoinCodeReservationsRow>> ListJoinCodeReservations(const Context& ctx,
                                                                          DBTX& db,
                                                                          const std::string& args) {
  return Do(ctx, db, sql::ListJoinCodeReservations, args);
}

}  // namespace korvel::store::db
