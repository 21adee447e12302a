// The reservations query file: kept overlay IPv4 addresses of migrated
// machines, the address leases that hold them ("reservation" leases with no
// device) and the reservation rule of a join code. Each method runs one
// fixed statement on the executor; no state besides it, so thread-safety is
// the executor's.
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
#include "store/db/query_base.h"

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

struct GetReservationByAddrParams {
  std::string org_id;
  IPAddr v4_addr;
};
BOOST_DESCRIBE_STRUCT(GetReservationByAddrParams, (), (org_id, v4_addr))

struct GetReservationByAddrForUpdateParams {
  std::string org_id;
  IPAddr v4_addr;
};
BOOST_DESCRIBE_STRUCT(GetReservationByAddrForUpdateParams, (), (org_id, v4_addr))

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

struct DeleteOpenReservationParams {
  std::string org_id;
  IPAddr v4_addr;
};
BOOST_DESCRIBE_STRUCT(DeleteOpenReservationParams, (), (org_id, v4_addr))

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

struct GetJoinCodeReservationsParams {
  std::string org_id;
  Bytes hash;
};
BOOST_DESCRIBE_STRUCT(GetJoinCodeReservationsParams, (), (org_id, hash))

struct ListJoinCodeReservationsRow {
  Bytes hash;
  std::string on_miss;
  bool operator==(const ListJoinCodeReservationsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListJoinCodeReservationsRow, (), (hash, on_miss))

class ReservationsQueries : protected virtual QueryBase {
 public:
  // Reservations.
  Status InsertReservation(const Context& ctx, const InsertReservationParams& arg);
  Status ImportReservation(const Context& ctx, const ImportReservationParams& arg);
  Result<Reservation> GetReservationByAddr(const Context& ctx,
                                           const GetReservationByAddrParams& arg);
  Result<Reservation> GetReservationByAddrForUpdate(const Context& ctx,
                                                    const GetReservationByAddrForUpdateParams& arg);
  Result<std::vector<Reservation>> ListReservations(const Context& ctx, const std::string& org_id);
  Result<std::vector<Reservation>> ListReservationsByHostnameForUpdate(
      const Context& ctx, const ListReservationsByHostnameForUpdateParams& arg);
  Result<Reservation> ClaimReservation(const Context& ctx, const ClaimReservationParams& arg);
  Result<Reservation> ReopenDeviceReservation(const Context& ctx,
                                              const ReopenDeviceReservationParams& arg);
  Result<int64_t> DeleteOpenReservation(const Context& ctx, const DeleteOpenReservationParams& arg);

  // Reservation leases.
  Status InsertReservationLease(const Context& ctx, const InsertReservationLeaseParams& arg);
  Result<int64_t> ClaimReservationLease(const Context& ctx, const ClaimReservationLeaseParams& arg);
  Result<int64_t> ReturnReservationLease(const Context& ctx,
                                         const ReturnReservationLeaseParams& arg);
  Result<int64_t> DeleteReservationLease(const Context& ctx,
                                         const DeleteReservationLeaseParams& arg);

  // Join code rules.
  Status InsertJoinCodeReservations(const Context& ctx,
                                    const InsertJoinCodeReservationsParams& arg);
  Result<std::string> GetJoinCodeReservations(const Context& ctx,
                                              const GetJoinCodeReservationsParams& arg);
  Result<std::vector<ListJoinCodeReservationsRow>> ListJoinCodeReservations(
      const Context& ctx, const std::string& org_id);

  // Every statement of this file, for the PREPARE check.
  static const std::vector<NamedStatement>& Statements();
};

}  // namespace korvel::store::db
