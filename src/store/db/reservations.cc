#include "store/db/reservations.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- reservations -------------------------------------------------------------

constexpr std::string_view kInsertReservation = R"sql(-- name: InsertReservation :exec
INSERT INTO reservations (org_id, hostname, v4_addr, zone, groups, profiles, created_by)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql";

constexpr std::string_view kImportReservation = R"sql(-- name: ImportReservation :exec
INSERT INTO reservations
  (org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
)sql";

constexpr std::string_view kGetReservationByAddr = R"sql(-- name: GetReservationByAddr :one
SELECT org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
       created_at, updated_at
FROM reservations
WHERE org_id = $1 AND v4_addr = $2
)sql";

constexpr std::string_view kGetReservationByAddrForUpdate =
    R"sql(-- name: GetReservationByAddrForUpdate :one
SELECT org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
       created_at, updated_at
FROM reservations
WHERE org_id = $1 AND v4_addr = $2
FOR UPDATE
)sql";

constexpr std::string_view kListReservations = R"sql(-- name: ListReservations :many
SELECT org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
       created_at, updated_at
FROM reservations
WHERE org_id = $1
ORDER BY v4_addr
)sql";

// Locks every reservation of the hostname, in address order.
constexpr std::string_view kListReservationsByHostnameForUpdate =
    R"sql(-- name: ListReservationsByHostnameForUpdate :many
SELECT org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
       created_at, updated_at
FROM reservations
WHERE org_id = $1 AND hostname = $2
ORDER BY v4_addr
FOR UPDATE
)sql";

// A claimed reservation is never taken over: no row, the no-rows error.
constexpr std::string_view kClaimReservation = R"sql(-- name: ClaimReservation :one
UPDATE reservations SET claimed_by = $3, claimed_at = $4
WHERE org_id = $1 AND v4_addr = $2 AND claimed_by IS NULL
RETURNING org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
          created_at, updated_at
)sql";

constexpr std::string_view kReopenDeviceReservation = R"sql(-- name: ReopenDeviceReservation :one
UPDATE reservations SET claimed_by = NULL, claimed_at = NULL
WHERE org_id = $1 AND claimed_by = $2
RETURNING org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
          created_at, updated_at
)sql";

constexpr std::string_view kDeleteOpenReservation = R"sql(-- name: DeleteOpenReservation :execrows
DELETE FROM reservations
WHERE org_id = $1 AND v4_addr = $2 AND claimed_by IS NULL
)sql";

// --- reservation leases -------------------------------------------------------

constexpr std::string_view kInsertReservationLease = R"sql(-- name: InsertReservationLease :exec
INSERT INTO addr_leases (org_id, addr, device_id, purpose)
VALUES ($1, $2, NULL, 'reservation')
)sql";

constexpr std::string_view kClaimReservationLease = R"sql(-- name: ClaimReservationLease :execrows
UPDATE addr_leases SET device_id = $3, purpose = $4, held_until = NULL
WHERE org_id = $1 AND addr = $2 AND device_id IS NULL AND purpose = 'reservation'
)sql";

constexpr std::string_view kReturnReservationLease =
    R"sql(-- name: ReturnReservationLease :execrows
UPDATE addr_leases SET device_id = NULL, purpose = 'reservation', held_until = NULL
WHERE org_id = $1 AND addr = $2 AND device_id = $3
)sql";

constexpr std::string_view kDeleteReservationLease =
    R"sql(-- name: DeleteReservationLease :execrows
DELETE FROM addr_leases
WHERE org_id = $1 AND addr = $2 AND device_id IS NULL AND purpose = 'reservation'
)sql";

// --- join code rules ----------------------------------------------------------

constexpr std::string_view kInsertJoinCodeReservations =
    R"sql(-- name: InsertJoinCodeReservations :exec
INSERT INTO join_code_reservations (hash, org_id, on_miss)
VALUES ($1, $2, $3)
)sql";

constexpr std::string_view kGetJoinCodeReservations = R"sql(-- name: GetJoinCodeReservations :one
SELECT on_miss
FROM join_code_reservations
WHERE org_id = $1 AND hash = $2
)sql";

constexpr std::string_view kListJoinCodeReservations =
    R"sql(-- name: ListJoinCodeReservations :many
SELECT hash, on_miss
FROM join_code_reservations
WHERE org_id = $1
)sql";

}  // namespace

Status ReservationsQueries::InsertReservation(const Context& ctx,
                                              const InsertReservationParams& arg) {
  return ExecOnly(ctx, db(), kInsertReservation, ParamsOf(arg));
}
Status ReservationsQueries::ImportReservation(const Context& ctx,
                                              const ImportReservationParams& arg) {
  return ExecOnly(ctx, db(), kImportReservation, ParamsOf(arg));
}
Result<Reservation> ReservationsQueries::GetReservationByAddr(
    const Context& ctx, const GetReservationByAddrParams& arg) {
  return QueryOne<Reservation>(ctx, db(), kGetReservationByAddr, ParamsOf(arg));
}
Result<Reservation> ReservationsQueries::GetReservationByAddrForUpdate(
    const Context& ctx, const GetReservationByAddrForUpdateParams& arg) {
  return QueryOne<Reservation>(ctx, db(), kGetReservationByAddrForUpdate, ParamsOf(arg));
}
Result<std::vector<Reservation>> ReservationsQueries::ListReservations(const Context& ctx,
                                                                       const std::string& org_id) {
  return QueryMany<Reservation>(ctx, db(), kListReservations, Args(org_id));
}
Result<std::vector<Reservation>> ReservationsQueries::ListReservationsByHostnameForUpdate(
    const Context& ctx, const ListReservationsByHostnameForUpdateParams& arg) {
  return QueryMany<Reservation>(ctx, db(), kListReservationsByHostnameForUpdate, ParamsOf(arg));
}
Result<Reservation> ReservationsQueries::ClaimReservation(const Context& ctx,
                                                          const ClaimReservationParams& arg) {
  return QueryOne<Reservation>(ctx, db(), kClaimReservation, ParamsOf(arg));
}
Result<Reservation> ReservationsQueries::ReopenDeviceReservation(
    const Context& ctx, const ReopenDeviceReservationParams& arg) {
  return QueryOne<Reservation>(ctx, db(), kReopenDeviceReservation, ParamsOf(arg));
}
Result<int64_t> ReservationsQueries::DeleteOpenReservation(const Context& ctx,
                                                           const DeleteOpenReservationParams& arg) {
  return ExecRows(ctx, db(), kDeleteOpenReservation, ParamsOf(arg));
}

Status ReservationsQueries::InsertReservationLease(const Context& ctx,
                                                   const InsertReservationLeaseParams& arg) {
  return ExecOnly(ctx, db(), kInsertReservationLease, ParamsOf(arg));
}
Result<int64_t> ReservationsQueries::ClaimReservationLease(const Context& ctx,
                                                           const ClaimReservationLeaseParams& arg) {
  return ExecRows(ctx, db(), kClaimReservationLease, ParamsOf(arg));
}
Result<int64_t> ReservationsQueries::ReturnReservationLease(
    const Context& ctx, const ReturnReservationLeaseParams& arg) {
  return ExecRows(ctx, db(), kReturnReservationLease, ParamsOf(arg));
}
Result<int64_t> ReservationsQueries::DeleteReservationLease(
    const Context& ctx, const DeleteReservationLeaseParams& arg) {
  return ExecRows(ctx, db(), kDeleteReservationLease, ParamsOf(arg));
}

Status ReservationsQueries::InsertJoinCodeReservations(
    const Context& ctx, const InsertJoinCodeReservationsParams& arg) {
  return ExecOnly(ctx, db(), kInsertJoinCodeReservations, ParamsOf(arg));
}
Result<std::string> ReservationsQueries::GetJoinCodeReservations(
    const Context& ctx, const GetJoinCodeReservationsParams& arg) {
  return QueryOne<std::string>(ctx, db(), kGetJoinCodeReservations, ParamsOf(arg));
}
Result<std::vector<ListJoinCodeReservationsRow>> ReservationsQueries::ListJoinCodeReservations(
    const Context& ctx, const std::string& org_id) {
  return QueryMany<ListJoinCodeReservationsRow>(ctx, db(), kListJoinCodeReservations, Args(org_id));
}

const std::vector<NamedStatement>& ReservationsQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"InsertReservation", kInsertReservation},
      {"ImportReservation", kImportReservation},
      {"GetReservationByAddr", kGetReservationByAddr},
      {"GetReservationByAddrForUpdate", kGetReservationByAddrForUpdate},
      {"ListReservations", kListReservations},
      {"ListReservationsByHostnameForUpdate", kListReservationsByHostnameForUpdate},
      {"ClaimReservation", kClaimReservation},
      {"ReopenDeviceReservation", kReopenDeviceReservation},
      {"DeleteOpenReservation", kDeleteOpenReservation},
      {"InsertReservationLease", kInsertReservationLease},
      {"ClaimReservationLease", kClaimReservationLease},
      {"ReturnReservationLease", kReturnReservationLease},
      {"DeleteReservationLease", kDeleteReservationLease},
      {"InsertJoinCodeReservations", kInsertJoinCodeReservations},
      {"GetJoinCodeReservations", kGetJoinCodeReservations},
      {"ListJoinCodeReservations", kListJoinCodeReservations},
  };
  return all;
}

}  // namespace korvel::store::db
