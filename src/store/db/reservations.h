// The reservations query file: kept overlay IPv4 addresses of migrated
// machines, the address leases that hold them ("reservation" leases with no
// device) and the reservation rule of a join code. Each statement is one typed
// function, written at build time from its text in store/db/reservations_sql.h;
// nothing else is kept, so thread-safety is the executor's.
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
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_net.h"
#include "store/db/params.h"

namespace korvel::store::db {

// --- reservations -------------------------------------------------------------

struct InsertReservationParams {
  OrgID org_id;
  // The table refuses an empty name or one with upper-case letters with a check violation, so the
  // caller folds the case first.
  std::string hostname;
  // An IPv6 address fits this type but is refused by the table, for example fd00::3.
  IPAddr v4_addr;
  std::string zone;
  std::vector<std::string> groups;
  std::vector<std::string> profiles;
  std::string created_by;
};
// The members are listed in the order of the statement's $1 to $7. A new column has to take the
// same place in both lists.
BOOST_DESCRIBE_STRUCT(InsertReservationParams, (),
                      (org_id, hostname, v4_addr, zone, groups, profiles, created_by))

struct ImportReservationParams {
  OrgID org_id;
  std::string hostname;
  IPAddr v4_addr;
  std::string zone;
  std::vector<std::string> groups;
  std::vector<std::string> profiles;
  // Unlike a plain insert, an import can store a reservation that is claimed from the start. A
  // claimer without claimed_at is refused by the table's check.
  std::optional<std::string> claimed_by;
  std::optional<Time> claimed_at;
  std::string created_by;
};
BOOST_DESCRIBE_STRUCT(ImportReservationParams, (),
                      (org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at,
                       created_by))

// hostname: compared exactly; callers pass it case-folded.
struct ListReservationsByHostnameForUpdateParams {
  OrgID org_id;
  std::string hostname;
};
BOOST_DESCRIBE_STRUCT(ListReservationsByHostnameForUpdateParams, (), (org_id, hostname))

struct ClaimReservationParams {
  OrgID org_id;
  IPAddr v4_addr;
  // Give the claimer here. An absent value is written as NULL, and the row then comes back still
  // open.
  std::optional<std::string> claimed_by;
  std::optional<Time> claimed_at;
};
BOOST_DESCRIBE_STRUCT(ClaimReservationParams, (), (org_id, v4_addr, claimed_by, claimed_at))

struct ReopenDeviceReservationParams {
  OrgID org_id;
  // An absent value finds nothing, because comparing with NULL is never true in SQL.
  std::optional<std::string> claimed_by;
};
BOOST_DESCRIBE_STRUCT(ReopenDeviceReservationParams, (), (org_id, claimed_by))

// --- reservation leases -------------------------------------------------------

struct ClaimReservationLeaseParams {
  OrgID org_id;
  IPAddr addr;
  std::optional<std::string> device_id;
  // Replaces "reservation" as the lease's purpose, for example with "device". From then on the
  // lease no longer matches the claim and delete statements, which look for "reservation".
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(ClaimReservationLeaseParams, (), (org_id, addr, device_id, purpose))

struct ReturnReservationLeaseParams {
  OrgID org_id;
  IPAddr addr;
  // The device that must hold the lease now, not a new holder. For another device the count is 0
  // and the lease stays as it is.
  std::optional<std::string> device_id;
};
BOOST_DESCRIBE_STRUCT(ReturnReservationLeaseParams, (), (org_id, addr, device_id))

// --- join code rules ----------------------------------------------------------

// on_miss: "refuse" or "allocate".
struct InsertJoinCodeReservationsParams {
  // Must be the hash of a stored join code; otherwise the insert fails with a foreign key
  // violation.
  Bytes hash;
  OrgID org_id;
  std::string on_miss;
};
BOOST_DESCRIBE_STRUCT(InsertJoinCodeReservationsParams, (), (hash, org_id, on_miss))

struct ListJoinCodeReservationsRow {
  Bytes hash;
  std::string on_miss;
  // Memberwise equality lets a whole result vector be compared in one step.
  bool operator==(const ListJoinCodeReservationsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListJoinCodeReservationsRow, (), (hash, on_miss))

// Reservations.
Status InsertReservation(const Context& ctx, DBTX& db, const InsertReservationParams& args);

Status ImportReservation(const Context& ctx, DBTX& db, const ImportReservationParams& args);

Result<Reservation> GetReservationByAddr(const Context& ctx, DBTX& db, const OrgAndV4Addr& args);

// Reads the same row as the call above but locks it against other writers until the transaction
// ends.
Result<Reservation> GetReservationByAddrForUpdate(const Context& ctx, DBTX& db,
                                                  const OrgAndV4Addr& args);

Result<std::vector<Reservation>> ListReservations(const Context& ctx, DBTX& db, const OrgID& args);

// Locks every reservation of the hostname, in address order.
Result<std::vector<Reservation>> ListReservationsByHostnameForUpdate(
    const Context& ctx, DBTX& db, const ListReservationsByHostnameForUpdateParams& args);

// A claimed reservation is never taken over: no row, the no-rows error.
Result<Reservation> ClaimReservation(const Context& ctx, DBTX& db,
                                     const ClaimReservationParams& args);

// Finds the reservation by its claimer, not by address. A device can't claim a second reservation
// of the org, so at most one row changes, and the returned v4_addr tells which lease has to be
// given back. If the device holds none, the result is the no-rows error.
Result<Reservation> ReopenDeviceReservation(const Context& ctx, DBTX& db,
                                            const ReopenDeviceReservationParams& args);

Result<int64_t> DeleteOpenReservation(const Context& ctx, DBTX& db, const OrgAndV4Addr& args);

// Reservation leases.
Status InsertReservationLease(const Context& ctx, DBTX& db, const OrgAndAddr& args);

// Returns 1 if the lease was waiting for its reservation and now belongs to the device, 0 if it
// was taken or doesn't exist.
Result<int64_t> ClaimReservationLease(const Context& ctx, DBTX& db,
                                      const ClaimReservationLeaseParams& args);

Result<int64_t> ReturnReservationLease(const Context& ctx, DBTX& db,
                                       const ReturnReservationLeaseParams& args);

// Removes the lease only while no device holds it, so a claimed one has to go through
// ReturnReservationLease first.
Result<int64_t> DeleteReservationLease(const Context& ctx, DBTX& db, const OrgAndAddr& args);

// Join code rules.
Status InsertJoinCodeReservations(const Context& ctx, DBTX& db,
                                  const InsertJoinCodeReservationsParams& args);

// A code without a rule gives the no-rows error, not an empty string.
Result<std::string> GetJoinCodeReservations(const Context& ctx, DBTX& db, const OrgAndHash& args);

// The rows come in no fixed order, so a caller that needs one must sort them.
Result<std::vector<ListJoinCodeReservationsRow>> ListJoinCodeReservations(const Context& ctx,
                                                                          DBTX& db,
                                                                          const OrgID& args);

}  // namespace korvel::store::db
