// The render's policy inputs: an org's inbound firewall rules, zones and
// port profiles read into the render model, the decoding of a grant row's
// JSON columns for the grant inputs, and the check the convergence job runs
// to find a stored input a render would fail on before a machine checks in.
// They live with the policy model, below the device render (core/docs), so
// the reservation render reads the rules as the device render does.
// Every decoding failure wraps kErrRenderInput ("render input doesn't
// decode"), so a caller tells a bad stored row from a store failure. Pure
// functions apart from the store reads, which run in the caller's
// transaction (CheckRenderInputs in a read-only one of its own).
#pragma once

#include <boost/describe.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/netpolicy/membership.h"
#include "core/render/selector.h"
#include "core/service/errors.h"
#include "render/dadaze/model.h"
#include "store/db/models_fed.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

struct grantPort {
  std::string port;
  std::string proto;
};
BOOST_DESCRIBE_STRUCT(grantPort, (), (port, proto))

// One of the partner's lighthouses as the grantee side received it.
struct grantEndpoint {
  std::string kind;
  std::string vpn_addr;
  std::vector<std::string> underlay;
};
BOOST_DESCRIBE_STRUCT(grantEndpoint, (), (kind, vpn_addr, underlay))

// One name the partner publishes for the grantee.
struct grantedName {
  std::string label;
  std::vector<std::string> aaaa;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(grantedName, (), (label, aaaa, state))

// A grant row's JSON columns, decoded (grantResources: what a grantor
// shares, core/netpolicy/membership.h).
struct grantDecoded {
  grantResources Resources;              // resources
  std::vector<grantPort> Ports;          // ports
  std::vector<grantEndpoint> Endpoints;  // endpoints
  std::vector<grantedName> Granted;      // granted_names
};

// "any" and "profiles" as they are; a base-10 integer text (a leading "+"
// or zeros allowed) as its integer; any other text (a range "lo-hi", a
// word) unchanged.
render::dadaze::PortValue portValue(std::string_view text);

// The grant's resources, ports, endpoints and granted_names, in that
// order; the first failure is "grant <id> <column>: <decodeInput error>"
// with an empty answer beside it.
Result<grantDecoded> decodeGrant(const store::db::Grant& g);

// Inside the caller's transaction: appends the org's inbound rules (by id)
// to in.Rules, replaces in.Zones with the org's zones and sets in.Catalog
// from the shipped and the org's port profiles (the org's row replacing a
// shipped one of its name). A bad selector fails "core: firewall rule <id>
// to_selector: ...", a bad profile "core: profile <name> ports: ...".
Status policyInputs(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                    render::dadaze::Org& in);

// Whether every stored input a render of the org decodes does decode, in a
// read-only snapshot of the org: the inbound rules' selectors ("firewall
// rule <id> to_selector: ..."), the port profiles ("profile <name> ports:
// ...") and, for an org on the native profile on an instance with a
// registry, the live grants (decodeGrant's error). An org none of whose
// active machines renders a configuration (only edge hosts and splash
// servers) passes without further reads.
Status CheckRenderInputs(Core& c, const Context& ctx, const OrgID& org_id);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::core::grantEndpoint>);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::core::grantPort>);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::core::grantedName>);
