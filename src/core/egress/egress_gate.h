// The egress gate and what keeps its promise afterwards. An egress row
// sends traffic out through the gateways of its anchor sites so a vendor
// can allow-list the site's public address; that holds only while every
// gateway that may carry the row presents that one address. The gate judges
// each active gateway of each anchor site (latched, holding the row's
// documents, seen recently from one usable IPv4 address) and yields the
// site's exit address; check-ins record where each gateway is seen from;
// the findings report gateways and sites that drifted from the recorded
// exit addresses. The gate holds each gateway's reports against the
// caller's device render (core/render/device_render.h).
//
// Everything runs inside the caller's org transaction except EgressFindings,
// which opens its own. Functions keep no state; a Tx is its runner's
// thread's.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "core/netpolicy/exit_addrs.h"
#include "core/service/finding.h"
#include "protocol/records.h"
#include "store/db/models_devices.h"
#include "store/db/models_net.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;
class DeviceRender;

// The gate's view of one active gateway at an anchor site.
struct EgressGatewayState {
  std::string name;
  std::string site;       // the anchor site's slug; empty when the site is gone
  std::string seen_from;  // latched gateways only
  std::string seen_at;    // RFC 3339 without fractions; latched gateways only
  bool ready = false;
  std::string why;                           // the first reason it isn't ready
  std::map<std::string, uint64_t> counters;  // egress counters; latched gateways only
  bool held = false;                         // set by the row's show, never by the gate

  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{"seen_from", "seen_at", "why",
                                                                  "counters", "held"};
  bool operator==(const EgressGatewayState&) const = default;
};
BOOST_DESCRIBE_STRUCT(EgressGatewayState, (),
                      (name, site, seen_from, seen_at, ready, why, counters, held))

// What the gate answers. Err ok: the row may go active and Exits holds
// every anchor site's address. Err a refusal: States as judged, Exits
// empty. Any other Err (database, settings, render): nothing else is set.
struct EgressGateAnswer {
  std::vector<EgressGatewayState> States;
  ExitAddrs Exits;
  Status Err;
};

// The gate for the row (only its name and anchor sites are read), in the
// caller's org transaction. The check-in window is checkin_interval_s plus
// checkin_jitter_s, measured on the database clock. Every problem of every
// anchor site is collected before it refuses: "egress <name> can't go
// active yet: <problems joined by "; ">".
EgressGateAnswer egressGate(Core& c, const Context& ctx, store::Tx& tx,
                            const store::db::EgressRow& row, const DeviceRender& render);

// Whether a latched gateway holds the row: its current certificate carries
// exactly its site's live egress prefixes, and it reported the documents
// control serves it now ("cert", "config", "nft") applied, as render
// renders them. An empty reason means it does; the render's error is
// returned.
Result<std::string> gatewayHoldsRow(Core& c, const Context& ctx, store::Tx& tx,
                                    const store::db::Device& gateway,
                                    const protocol::Health& health, const DeviceRender& render);

// The egress counters of a gateway's last reported health: denied counters
// named "egress_*", then the egress counters over them.
std::map<std::string, uint64_t> egressCounters(const protocol::Health& health);

// Called by the check-in of a gateway, inside its transaction, with the
// request's usable client address (IPv4-mapped unfolded) and the device row
// as read before this check-in. Records the address and the database time;
// bumps the org's generation when a latched gateway with a site is seen from
// a new address and an active row anchors at that site.
Status RecordGatewaySeenFrom(const Context& ctx, store::Tx& tx, IPAddr addr,
                             const store::db::Device& gateway);

// The egress findings of the transaction's org, in row, anchor and device
// order: "egress_exit_unrecorded", "egress_member_held", "egress_site_down".
// None for a predecessor-imported org.
Result<std::vector<Finding>> egressFindings(const Context& ctx, store::Tx& tx);

// egressFindings in an org transaction of its own.
Result<std::vector<Finding>> EgressFindings(Core& c, const Context& ctx, const OrgID& org);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::EgressGatewayState);
