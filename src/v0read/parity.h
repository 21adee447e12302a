// Infrastructure parity: the predecessor's sites, gateways, relays, NAT
// addresses and live egress routes against the new org's. Only reads its
// inputs; never fails (a scope that doesn't read is a difference).
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/netpolicy/nat.h"
#include "core/netpolicy/reservations.h"
#include "store/db/models_devices.h"
#include "store/db/models_net.h"

namespace korvel::v0read {

struct InfraParity {
  bool clean = false;  // no differences; after-claim steps and notes don't count
  std::vector<std::string> differences;
  std::vector<std::string> after_claim;
  std::vector<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(InfraParity, (), (clean, differences, after_claim, notes))

// One edge placement as the admin API lists it.
struct Placement {
  std::string kind, name;
  std::string device;  // the serving device's id; empty for none
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"device"};
};
BOOST_DESCRIBE_STRUCT(Placement, (), (kind, name, device))

// The new org's side, filled by the caller from the admin API.
struct InfraState {
  std::vector<store::db::Site> sites;
  std::vector<core::NatInfo> nat;
  std::vector<store::db::Device> edge;
  std::vector<store::db::EgressRow> egress;
  std::vector<core::ReservationView> reservations;
  bool hosted_relay = false;
  bool hosted_relay_unread = false;  // set, but not a JSON boolean
  std::vector<Placement> placements;
};

}  // namespace korvel::v0read

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, struct korvel::v0read::InfraParity);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::v0read::Placement>);
