// The statement texts of store/db/reservations.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/reservations.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Binds each SQL text to its parameter type, its row type and the kind of result. The state lives
// in two tables: a reservation is open while claimed_by is NULL, and its address is kept by a row
// in addr_leases with no device and the purpose 'reservation'. The updates and deletes test that
// state in their WHERE clause, so a lost race shows as no row or a count of 0. No statement
// touches both tables, so the caller pairs them in one transaction.
inline constexpr Exec<InsertReservationParams> InsertReservation{
    R"sql(-- name: InsertReservation :exec
INSERT INTO reservations (org_id, hostname, v4_addr, zone, groups, profiles, created_by)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql"};

inline constexpr Exec<ImportReservationParams> ImportReservation{
    R"sql(-- name: ImportReservation :exec
INSERT INTO reservations
  (org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
)sql"};

// The eleven columns stand in the same order in every statement that returns a Reservation. A
// change to the row type has to reach all of these lists.
inline constexpr One<Reservation, OrgAndV4Addr> GetReservationByAddr{
    R"sql(-- name: GetReservationByAddr :one
SELECT org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
       created_at, updated_at
FROM reservations
WHERE org_id = $1 AND v4_addr = $2
)sql"};

inline constexpr One<Reservation, OrgAndV4Addr> GetReservationByAddrForUpdate{
    R"sql(-- name: GetReservationByAddrForUpdate :one
SELECT org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
       created_at, updated_at
FROM reservations
WHERE org_id = $1 AND v4_addr = $2
FOR UPDATE
)sql"};

inline constexpr Many<Reservation, OrgID> ListReservations{
    R"sql(-- name: ListReservations :many
SELECT org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
       created_at, updated_at
FROM reservations
WHERE org_id = $1
ORDER BY v4_addr
)sql"};

// The order gives callers that lock the same hostname one common sequence of rows. Without it two
// transactions could each hold a row the other waits for.
inline constexpr Many<Reservation, ListReservationsByHostnameForUpdateParams>
    ListReservationsByHostnameForUpdate{R"sql(-- name: ListReservationsByHostnameForUpdate :many
SELECT org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
       created_at, updated_at
FROM reservations
WHERE org_id = $1 AND hostname = $2
ORDER BY v4_addr
FOR UPDATE
)sql"};

// Under PostgreSQL's default isolation a second claimer waits for the first one's row lock and
// then tests the condition again. By then claimed_by is set, so it updates nothing and returns no
// row.
inline constexpr One<Reservation, ClaimReservationParams> ClaimReservation{
    R"sql(-- name: ClaimReservation :one
UPDATE reservations SET claimed_by = $3, claimed_at = $4
WHERE org_id = $1 AND v4_addr = $2 AND claimed_by IS NULL
RETURNING org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
          created_at, updated_at
)sql"};

// Both claim columns are cleared together, since the table refuses a claimer without a time.
inline constexpr One<Reservation, ReopenDeviceReservationParams> ReopenDeviceReservation{
    R"sql(-- name: ReopenDeviceReservation :one
UPDATE reservations SET claimed_by = NULL, claimed_at = NULL
WHERE org_id = $1 AND claimed_by = $2
RETURNING org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
          created_at, updated_at
)sql"};

inline constexpr ExecRows<OrgAndV4Addr> DeleteOpenReservation{
    R"sql(-- name: DeleteOpenReservation :execrows
DELETE FROM reservations
WHERE org_id = $1 AND v4_addr = $2 AND claimed_by IS NULL
)sql"};

// The literal purpose and the NULL device are exactly what the claim and delete statements below
// look for, so the three must change together.
inline constexpr Exec<OrgAndAddr> InsertReservationLease{
    R"sql(-- name: InsertReservationLease :exec
INSERT INTO addr_leases (org_id, addr, device_id, purpose)
VALUES ($1, $2, NULL, 'reservation')
)sql"};

// Clearing held_until leaves no hold time from earlier use on the lease that the device now has.
inline constexpr ExecRows<ClaimReservationLeaseParams> ClaimReservationLease{
    R"sql(-- name: ClaimReservationLease :execrows
UPDATE addr_leases SET device_id = $3, purpose = $4, held_until = NULL
WHERE org_id = $1 AND addr = $2 AND device_id IS NULL AND purpose = 'reservation'
)sql"};

// Tests the holder but not the purpose, because the claim wrote a purpose of the caller's choice.
inline constexpr ExecRows<ReturnReservationLeaseParams> ReturnReservationLease{
    R"sql(-- name: ReturnReservationLease :execrows
UPDATE addr_leases SET device_id = NULL, purpose = 'reservation', held_until = NULL
WHERE org_id = $1 AND addr = $2 AND device_id = $3
)sql"};

inline constexpr ExecRows<OrgAndAddr> DeleteReservationLease{
    R"sql(-- name: DeleteReservationLease :execrows
DELETE FROM addr_leases
WHERE org_id = $1 AND addr = $2 AND device_id IS NULL AND purpose = 'reservation'
)sql"};

inline constexpr Exec<InsertJoinCodeReservationsParams> InsertJoinCodeReservations{
    R"sql(-- name: InsertJoinCodeReservations :exec
INSERT INTO join_code_reservations (hash, org_id, on_miss)
VALUES ($1, $2, $3)
)sql"};

inline constexpr One<std::string, OrgAndHash> GetJoinCodeReservations{
    R"sql(-- name: GetJoinCodeReservations :one
SELECT on_miss
FROM join_code_reservations
WHERE org_id = $1 AND hash = $2
)sql"};

// There is no ORDER BY, so PostgreSQL may return the rows in any order.
inline constexpr Many<ListJoinCodeReservationsRow, OrgID> ListJoinCodeReservations{
    R"sql(-- name: ListJoinCodeReservations :many
SELECT hash, on_miss
FROM join_code_reservations
WHERE org_id = $1
)sql"};

}  // namespace korvel::store::db::sql
