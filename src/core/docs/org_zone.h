// An org's DNS zone as the operator sees it: the zone, its delegation
// state, the ACME account, and per TLS key request of a device the names it
// covers and the newest certificate issued for it.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::core {

struct Core;

// One TLS key request of a device and the device's newest certificate for
// its zone.
struct OrgZoneCert {
  std::string device;
  std::string zone;
  std::vector<std::string> names;  // "*.<zone>", "<TLS label>.tls.<zone>"
  bool pending = true;             // no certificate, or one for another key
  std::string fp;
  std::optional<Time> not_after;
  std::string order;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"fp", "not_after", "order"};
};
BOOST_DESCRIBE_STRUCT(OrgZoneCert, (), (device, zone, names, pending, fp, not_after, order))

struct OrgZone {
  std::string zone;
  std::string delegation_state;
  std::optional<std::string> acme_account;  // the account URL; null when none
  std::vector<OrgZoneCert> certs;           // by device id, then zone; [] when none
};
BOOST_DESCRIBE_STRUCT(OrgZone, (), (zone, delegation_state, acme_account, certs))

// The org's zone, read in one org transaction; "the org has no zone yet
// (korvel org register)" without one.
Result<OrgZone> ReadOrgZone(Core& c, const Context& ctx, const OrgID& org);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::OrgZone);
