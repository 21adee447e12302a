// Five thin verb sets of the domain verbs: tags (group), names and the zone
// (name, zone), address reservations (reservation), the self-serve sign-up
// limits (selfserve) and bug reports (bug). Each run reads its arguments,
// makes the few checks that are the verb's own and calls one core
// operation (or a seam of Server where its subsystem is not built). Also
// here: the zone record zone show and zone tls status answer. Stateless;
// safe from any request task.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::adminapi {

struct Server;

// Each set's rows in their table order.
std::vector<Verb> groupVerbs();        // 8
std::vector<Verb> nameVerbs();         // 6
std::vector<Verb> reservationVerbs();  // 4
std::vector<Verb> selfServeVerbs();    // 3
std::vector<Verb> bugVerbs();          // 8

// One TLS key request of a device and the device's newest certificate for
// its zone.
struct ZoneCert {
  std::string device;
  std::string zone;
  std::vector<std::string> names;  // "*.<zone>", "<TLS label>.tls.<zone>"
  bool pending = true;             // no certificate, or one for another key
  std::string fp;
  std::optional<Time> not_after;
  std::string order;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"fp", "not_after", "order"};
};
BOOST_DESCRIBE_STRUCT(ZoneCert, (), (device, zone, names, pending, fp, not_after, order))

struct ZoneInfo {
  std::string zone;
  std::string delegation_state;
  std::optional<std::string> acme_account;  // the account URL; null when none
  std::vector<ZoneCert> certs;              // by device id, then zone; [] when none
};
BOOST_DESCRIBE_STRUCT(ZoneInfo, (), (zone, delegation_state, acme_account, certs))

// The org's zone, read in one org transaction; "the org has no zone yet
// (korvel org register)" without one.
Result<ZoneInfo> zoneInfo(const Context& ctx, Server& s, std::string_view org);

}  // namespace korvel::adminapi
