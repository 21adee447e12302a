// Egress rows: a scope of endpoints and phones sends its traffic for a
// vendor's public IPv4 prefixes out through the gateways of anchor sites,
// so the vendor sees one site address it can allow-list. A row is declared,
// armed (the anchor gateways' certificates and rulesets take its prefixes),
// activated through the egress gate (which records each anchor site's exit
// address) and retired; it is never deleted. The gate holds the gateways'
// reports against a device render, by default the one from the store.
//
// Every write runs in policyTx and takes the org's egress lock as the
// first statement of its write, then reads the org's rows, so its checks
// see the rows as they will be at commit. ShowEgress takes no lock.
// Functions keep no state; a Tx is its runner's thread's.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/egress_status.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/docs/store_render.h"
#include "core/egress/egress_gate.h"
#include "core/netpolicy/egress_scope.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// The scope a verb asks for; also its audit detail.
struct EgressScopeReq {
  std::vector<std::string> groups;
  std::vector<std::string> devices;
  bool org_wide = false;

  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"groups", "devices", "org_wide"};
};
BOOST_DESCRIBE_STRUCT(EgressScopeReq, (), (groups, devices, org_wide))

struct DeclareEgressReq {
  OrgID Org;
  std::string Name;
  std::vector<std::string> CIDRs;  // exclusive with CatalogRef
  std::string CatalogRef;
  std::vector<std::string> AnchorSites;  // ids or slugs, as typed
  bool AnyOf = false;                    // more than one anchor site is meant
  EgressScopeReq Scope;
  std::string Actor;
};

// One row as seen now (ShowEgress).
struct EgressView {
  std::string name;
  EgressStatus status{};
  std::string catalog_ref;
  std::vector<std::string> cidrs;         // its own, or its catalog entry's
  std::vector<std::string> anchor_sites;  // slugs, in slug order
  EgressScope scope;
  int64_t scoped_devices = 0;         // active endpoints and phones covered now
  std::vector<std::string> gateways;  // active gateways at its anchor sites, by name
  std::vector<EgressGatewayState> gate;
  std::string gate_refusal;  // an arming row's refusal, without "refused by policy: "
  std::string gate_note;     // predecessor-imported orgs
  std::map<std::string, std::string> exit_addrs;  // site slug -> address; active rows

  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{
      "catalog_ref", "gate", "gate_refusal", "gate_note", "exit_addrs"};
};
BOOST_DESCRIBE_STRUCT(EgressView, (),
                      (name, status, catalog_ref, cidrs, anchor_sites, scope, scoped_devices,
                       gateways, gate, gate_refusal, gate_note, exit_addrs))

// Declares a new row, or declares a declared or retired row again
// ("egress.declare").
Status DeclareEgress(Core& c, const Context& ctx, const DeclareEgressReq& req);

// Moves a row to arming, active or retired ("egress.<target>"); activation
// runs the gate and records its exit addresses.
Status SetEgressStatus(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                       std::string_view target, std::string_view actor,
                       const DeviceRender& render = StoreRender());

// Replaces a row's scope ("egress.scope"); status, prefixes, anchors and
// exit addresses stay.
Status SetEgressScope(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                      std::string_view actor, const std::vector<std::string>& tags,
                      const std::vector<std::string>& devices, bool org_wide);

// One row with its gate, in an org transaction of its own, without the
// egress lock.
Result<EgressView> ShowEgress(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                              const DeviceRender& render = StoreRender());

// Refuses arming unless every anchor site has an active gateway (latched or
// not).
Status egressAnchorsServed(const Context& ctx, store::Tx& tx,
                           const std::vector<std::string>& anchors);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::EgressView);
