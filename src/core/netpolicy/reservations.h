// Address reservations of an org migrated from the predecessor system: each
// keeps one IPv4 overlay address (held as a lease with no device) for a
// predecessor machine, keyed by the address and labelled with the machine's
// folded short hostname, so that at cutover the machine comes back with the
// address, zone, tags and port profiles it had. A device or fleet code with
// a reservation rule claims one at enrolment (by the address the machine
// reports, else by its hostname); the claim moves the lease to the device,
// and revoking, decommissioning or forgetting the device reopens it
// (ReopenReservation, core/device/device.h).
//
// Everything runs in one org transaction; the reservation rows are locked
// for update before a claim, so of two machines racing for one the second
// waits and is then told it was claimed. Functions keep no state.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/reservation_state.h"
#include "store/db/models_devices.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// The key form of a hostname: cleaned, lower-cased, cut at the first dot;
// empty for an unusable name.
std::string FoldHostname(std::string_view h);

// Refuses a hostname that still holds a dot once one trailing dot is
// dropped: reservations are keyed on the short name.
Status shortHostname(std::string_view h);

// A copy sorted by bytes; a missing list stays missing.
std::optional<std::vector<std::string>> sortedCopy(
    const std::optional<std::vector<std::string>>& list);

// One row of reservation list: the reservation's own fields, then its state
// and its claimant's name and status.
struct ReservationView : store::db::Reservation {
  std::string state;  // "open" or "claimed"
  std::string device_name;
  std::string device_status;

  static constexpr std::array kJsonOmitEmpty{"device_name", "device_status"};
};
BOOST_DESCRIBE_STRUCT(ReservationView, (store::db::Reservation),
                      (state, device_name, device_status))

// What a claim at enrolment gives the new device (no serialised form).
struct EnrolClaim {
  IPAddr V4;
  std::string Zone;
  std::vector<std::string> Profiles;
  std::string Hostname;  // empty on a miss
  bool Miss = false;
  bool HostnameMismatch = false;
};

// reservation add: one reservation and its lease; no generation bump.
Result<store::db::Reservation> AddReservation(Core& c, const Context& ctx, const OrgID& org,
                                              std::string_view hostname, const IPAddr& v4,
                                              std::string_view zone,
                                              const std::vector<std::string>& groups,
                                              const std::vector<std::string>& profiles,
                                              std::string_view actor);

// reservation list, by address; an empty list when there are none.
Result<std::vector<ReservationView>> ListReservations(Core& c, const Context& ctx,
                                                      const OrgID& org);

// The one reservation of the folded hostname, locked; the store's no-rows
// error for none (or an empty name); a refusal naming the addresses when
// several share it (`how` tells how to name one by address).
Result<store::db::Reservation> reservationByHost(const Context& ctx, store::Tx& tx,
                                                 std::string_view name, std::string_view how);

// At enrolment, before the device row is written: none when the code has no
// reservation rule; else the claim or, on a miss with on_miss "allocate", an
// allocated address. Denials are the device protocol's "policy_denied".
Result<std::optional<EnrolClaim>> ClaimAtEnrol(
    const Context& ctx, store::Tx& tx, const std::optional<IPPrefix>& range,
    std::string_view reported, const std::optional<IPAddr>& claim_v4, std::string_view kind,
    const store::db::JoinCode& code, const DeviceID& device_id, Time now);

// Refuses a device whose IPv4 address has become another's reservation.
Status reservedAddr(const Context& ctx, store::Tx& tx, const store::db::Device& device);

// The answer of reservation release: the reservation's hostname, its new
// state ("open" after its device was revoked, "removed" after a delete), and
// the revoked device or the freed address.
struct ReservationRelease {
  std::string hostname;
  std::string state;
  std::string revoked;  // the revoked device's id
  std::string v4;       // the freed address

  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"revoked", "v4"};
  bool operator==(const ReservationRelease&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReservationRelease, (), (hostname, state, revoked, v4))

// reservation release, found by v4 or else by hostname: a claimed one is
// reopened by revoking its device (its own transactions); an open one is
// deleted with its free lease only with remove. Nothing found is
// kErrNotFound. The find and the delete are two transactions with nothing
// held between them: the delete removes only a still unclaimed row, and a
// claim in between is refused as "claimed meanwhile".
Result<ReservationRelease> ReleaseReservation(Core& c, const Context& ctx, const OrgID& org,
                                              std::string_view hostname,
                                              const std::optional<IPAddr>& v4, bool remove,
                                              std::string_view actor);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::core::ReservationView>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::ReservationRelease);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::ReservationView>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::ReservationView);
