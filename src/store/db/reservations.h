// The reservations query file: kept overlay IPv4 addresses of migrated
// machines, the address leases that hold them ("reservation" leases with no
// device) and the reservation rule of a join code. Each statement is one
// constant descriptor, run with Do() of store/db/statement.h; nothing else is
// kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "store/db/models_net.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// --- reservations -------------------------------------------------------------

struct InsertReservationParams {
  std::string org_id;
  std::string hostname;
  IPAddr v4_addr;
  std::string zone;
  std::vector<std::string> groups;
  std::vector<std::string> profiles;
  std::string created_by;
};
BOOST_DESCRIBE_STRUCT(InsertReservationParams, (),
                      (org_id, hostname, v4_addr, zone, groups, profiles, created_by))

struct ImportReservationParams {
  std::string org_id;
  std::string hostname;
  IPAddr v4_addr;
  std::string zone;
  std::vector<std::string> groups;
  std::vector<std::string> profiles;
  std::optional<std::string> claimed_by;
  std::optional<Time> claimed_at;
  std::string created_by;
};
BOOST_DESCRIBE_STRUCT(ImportReservationParams, (),
                      (org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at,
                       created_by))

// hostname: compared exactly; callers pass it case-folded.
struct ListReservationsByHostnameForUpdateParams {
  std::string org_id;
  std::string hostname;
};
BOOST_DESCRIBE_STRUCT(ListReservationsByHostnameForUpdateParams, (), (org_id, hostname))

struct ClaimReservationParams {
  std::string org_id;
  IPAddr v4_addr;
  std::optional<std::string> claimed_by;
  std::optional<Time> claimed_at;
};
BOOST_DESCRIBE_STRUCT(ClaimReservationParams, (), (org_id, v4_addr, claimed_by, claimed_at))

struct ReopenDeviceReservationParams {
  std::string org_id;
  std::optional<std::string> claimed_by;
};
BOOST_DESCRIBE_STRUCT(ReopenDeviceReservationParams, (), (org_id, claimed_by))

// --- reservation leases -------------------------------------------------------

struct InsertReservationLeaseParams {
  std::string org_id;
  IPAddr addr;
};
BOOST_DESCRIBE_STRUCT(InsertReservationLeaseParams, (), (org_id, addr))

struct ClaimReservationLeaseParams {
  std::string org_id;
  IPAddr addr;
  std::optional<std::string> device_id;
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(ClaimReservationLeaseParams, (), (org_id, addr, device_id, purpose))

struct ReturnReservationLeaseParams {
  std::string org_id;
  IPAddr addr;
  std::optional<std::string> device_id;
};
BOOST_DESCRIBE_STRUCT(ReturnReservationLeaseParams, (), (org_id, addr, device_id))

struct DeleteReservationLeaseParams {
  std::string org_id;
  IPAddr addr;
};
BOOST_DESCRIBE_STRUCT(DeleteReservationLeaseParams, (), (org_id, addr))

// --- join code rules ----------------------------------------------------------

// on_miss: "refuse" or "allocate".
struct InsertJoinCodeReservationsParams {
  Bytes hash;
  std::string org_id;
  std::string on_miss;
};
BOOST_DESCRIBE_STRUCT(InsertJoinCodeReservationsParams, (), (hash, org_id, on_miss))

struct ListJoinCodeReservationsRow {
  Bytes hash;
  std::string on_miss;
  bool operator==(const ListJoinCodeReservationsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListJoinCodeReservationsRow, (), (hash, on_miss))

// Reservations.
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

inline constexpr Many<Reservation, std::string> ListReservations{
    R"sql(-- name: ListReservations :many
SELECT org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
       created_at, updated_at
FROM reservations
WHERE org_id = $1
ORDER BY v4_addr
)sql"};

// Locks every reservation of the hostname, in address order.
inline constexpr Many<Reservation, ListReservationsByHostnameForUpdateParams>
    ListReservationsByHostnameForUpdate{R"sql(-- name: ListReservationsByHostnameForUpdate :many
SELECT org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
       created_at, updated_at
FROM reservations
WHERE org_id = $1 AND hostname = $2
ORDER BY v4_addr
FOR UPDATE
)sql"};

// A claimed reservation is never taken over: no row, the no-rows error.
inline constexpr One<Reservation, ClaimReservationParams> ClaimReservation{
    R"sql(-- name: ClaimReservation :one
UPDATE reservations SET claimed_by = $3, claimed_at = $4
WHERE org_id = $1 AND v4_addr = $2 AND claimed_by IS NULL
RETURNING org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at, created_by,
          created_at, updated_at
)sql"};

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

// Reservation leases.
inline constexpr Exec<InsertReservationLeaseParams> InsertReservationLease{
    R"sql(-- name: InsertReservationLease :exec
INSERT INTO addr_leases (org_id, addr, device_id, purpose)
VALUES ($1, $2, NULL, 'reservation')
)sql"};

inline constexpr ExecRows<ClaimReservationLeaseParams> ClaimReservationLease{
    R"sql(-- name: ClaimReservationLease :execrows
UPDATE addr_leases SET device_id = $3, purpose = $4, held_until = NULL
WHERE org_id = $1 AND addr = $2 AND device_id IS NULL AND purpose = 'reservation'
)sql"};

inline constexpr ExecRows<ReturnReservationLeaseParams> ReturnReservationLease{
    R"sql(-- name: ReturnReservationLease :execrows
UPDATE addr_leases SET device_id = NULL, purpose = 'reservation', held_until = NULL
WHERE org_id = $1 AND addr = $2 AND device_id = $3
)sql"};

inline constexpr ExecRows<DeleteReservationLeaseParams> DeleteReservationLease{
    R"sql(-- name: DeleteReservationLease :execrows
DELETE FROM addr_leases
WHERE org_id = $1 AND addr = $2 AND device_id IS NULL AND purpose = 'reservation'
)sql"};

// Join code rules.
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

inline constexpr Many<ListJoinCodeReservationsRow, std::string> ListJoinCodeReservations{
    R"sql(-- name: ListJoinCodeReservations :many
SELECT hash, on_miss
FROM join_code_reservations
WHERE org_id = $1
)sql"};

}  // namespace korvel::store::db
