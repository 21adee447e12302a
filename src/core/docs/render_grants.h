// The render's grant inputs: what an org's live cross-org grants mean for
// one machine (the partner CAs it trusts, the inbound rules that admit
// partner peers, the partner lighthouses it may use, the partner names it
// sees and the registry proofs that travel with its configuration), and the
// admission hook the configuration builder asks for each partner CA.
// Everything about a partner comes from the folded org registry and the
// grant rows, rebuilt at each render; nothing is kept. The system-name
// helpers (SystemName, TagsOf) and ShareLabels live with the policy and
// fleet code that also uses them.
#pragma once

#include <boost/describe.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/netpolicy/render_policy.h"
#include "render/dadaze/model.h"
#include "store/db/models_devices.h"
#include "store/db/models_fed.h"

namespace korvel::registry {
struct State;
}
namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;
struct Snapshot;

// The interval a machine holding partner CAs asks its lighthouses at.
inline constexpr int64_t kGrantLighthouseInterval = 20;  // seconds
// partner_ttl when unset or unreadable.
inline constexpr Duration kDefaultPartnerTTL = std::chrono::hours(24);

// One name as the names document carries it.
struct nameRecord {
  std::string name;  // the label
  std::vector<std::string> aaaa;
  std::string state;
  bool operator==(const nameRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(nameRecord, (), (name, aaaa, state))

// One zone of the names document, records first. A partner zone none of
// whose names pass has no record list at all (null); an own zone without
// names has an empty one.
struct namesZone {
  std::optional<std::vector<nameRecord>> records;
  std::string zone;
  bool operator==(const namesZone&) const = default;
};
BOOST_DESCRIBE_STRUCT(namesZone, (), (records, zone))

// What grantInputs gives the render besides what it adds to the model.
struct grantRender {
  std::vector<json::RawJson> Proofs;  // registry proofs of partner CAs, in order
  std::vector<namesZone> Zones;       // partner name zones
  Duration PartnerTTL{0};
};

using OwnCASet = std::set<std::string, std::less<>>;

// Whether a grantee device with these tags (system names already dropped)
// uses the grant: its use groups when the grantee groups are exactly
// "korvel:partner-picks", else its grantee groups, meet the tags.
bool UsesGrant(const std::vector<std::string>& tags, const store::db::Grant& g);

// Whether the grantor's device is shared by the grant: named among its
// devices, or an endpoint or mobile carrying one of its groups whose zone
// is shareable in zones.
bool servesGrant(const grantResources& res, const store::db::Device& device,
                 const std::map<std::string, render::dadaze::Zone, std::less<>>& zones);

// The partner's CAs that are not retired and that admission passes for
// own_org at now, sorted by fingerprint, each with the partner's IPv6
// allocation as its network. "partner <id> isn't registered" when the
// registry lacks the partner or its allocation.
Result<std::vector<render::dadaze::Partner>> partnerCAs(const registry::State& state,
                                                        std::string_view partner,
                                                        const OrgID& own_org,
                                                        const OwnCASet& own_cas, Time now);

// The builder's admission hook for own_org: judges a partner CA against the
// registry state read at each call (its error is returned); a refusal is
// "admission: <codes joined by ", ">".
std::function<Status(const render::dadaze::Partner&)> admitHook(Core& c, const Context& ctx,
                                                                OrgID own_org, OwnCASet own_cas);

// Inside the caller's snapshot transaction of own_org (the snapshot's
// org): sets PartnerTTL from the org setting partner_ttl (24 h when unset
// or unreadable); then, for an org on the native profile on an instance
// with a registry, adds what the live grants give the device: partner CAs
// to org.Partners and dev.Grants, grant rules to org.Rules, partner
// lighthouses to dev.PartnerLighthouses (and the lighthouse interval when
// dev.Grants isn't empty), the partner name zones and the proofs. An
// endpoint or mobile outside the "tech" zone whose zone is techs-only or
// unknown gets no partner input. A grant whose partner is unregistered or
// has no admitted CA is skipped.
Result<grantRender> grantInputs(Core& c, const Context& ctx, store::Tx& tx, const OrgID& own_org,
                                const Snapshot& snap, render::dadaze::Org& org,
                                render::dadaze::Device& dev);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::namesZone>);
