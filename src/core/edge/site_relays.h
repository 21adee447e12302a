// Site relays: relay nodes that run at one of the org's sites and need a
// public address and port, forwarded to them on every WAN of the site, to
// be of use to devices outside it. The declared address is kept per relay
// from provisioning (a pending row, by the name the relay will enrol
// under) until the relay device is forgotten (a bound row, so a rename
// keeps it), and the org's relay set is judged for the fleet doctor.
//
// Every function runs inside the caller's org transaction and keeps no
// state; refusals are policy refusals (Refusef), database errors pass
// through unchanged unless said otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/service/finding.h"

namespace korvel::store {
class Tx;
namespace db {
struct Device;
}
}  // namespace korvel::store

namespace korvel::core {

struct Core;

// A site relay's public address and port (an IPv4-mapped address is kept
// as the IPv4 address).
struct RelayAddrPort {
  IPAddr addr;
  uint16_t port = 0;

  // "203.0.113.7:4242" or "[2001:db8::7]:4242": the stored form.
  std::string String() const;
  bool operator==(const RelayAddrPort&) const = default;
};

// Parses an "ip:port" text and accepts only a public unicast address (no
// private, shared, loopback, link-local, multicast or broadcast address,
// no zone) with a port other than 0.
Result<RelayAddrPort> ValidRelayPublic(std::string_view text);

// Refuses an address that is one of the edge hosts' declared public
// addresses, whatever the port.
Status notAnEdgeHost(const Context& ctx, store::Tx& tx, const RelayAddrPort& addr);

// Every bound site relay of the org, by device id.
Result<std::map<std::string, SiteRelay>> siteRelays(const Context& ctx, store::Tx& tx,
                                                    const OrgID& org_id);

// Declares a pending site relay of that name at an address that passed
// ValidRelayPublic; an earlier pending declaration of the name goes.
Status declareSiteRelay(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                        std::string_view name, const RelayAddrPort& addr);

// A relay's binding at its enrolment is the fleet's (BindSiteRelay,
// core/fleet/enroll_device.h).

// Sets (text empty: clears) the device's declared public address. A new
// address resets the probe state; the same one changes nothing. A database
// error reads "core: a site relay's public address: <error>".
Status setSiteRelayPublic(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                          std::string_view text, const DeviceID& device_id);

// The fleet doctor's findings about the org's relays (the transaction's
// org), for its devices in their order: site relays the outside probe
// can't judge or never publishes (probe on only), and a relay set whose
// one usable site relay stands alone or beside one hosted relay.
Result<std::vector<Finding>> relayFindings(Core& c, const Context& ctx, store::Tx& tx,
                                           const std::vector<store::db::Device>& devices);

}  // namespace korvel::core
