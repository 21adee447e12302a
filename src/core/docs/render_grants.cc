/*
 * Works out what the live grants between this org and its partners add to one device's render:
 * partner CAs, lighthouses, rules, names zones and CA proofs. grantInputs drives it: it decodes
 * the grants, resolves each partner's admitted CAs with partnerCAs, then lets UsesGrant or
 * servesGrant decide, depending on which side this org is on. Results go partly into the org and
 * device model and partly into the returned grantRender, so org.CAs, org.Zones and snap.Device
 * must be filled first. admitHook wraps the same admission check for the configuration build.
 */
#include "core/docs/render_grants.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "admission/admission.h"
#include "base/ids.h"
#include "base/ip.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/docs/names.h"
#include "core/org/settings.h"
#include "core/org/tags.h"
#include "core/registry/registry.h"
#include "core/render/snapshot.h"
#include "registry/state.h"
#include "store/db/grants.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;
namespace rd = render::dadaze;

namespace render_grants {

constexpr std::string_view kPartnerPicks = "korvel:partner-picks";
// Followed by the grant's id it forms the source group of a partner-picks rule: id g1 gives
// "korvel:share:g1".
constexpr std::string_view kSharePrefix = "korvel:share:";

// The marker counts only when it stands alone; beside another group the list is read as ordinary
// groups.
bool partnerPicks(const db::Grant& g) {
  return g.grantee_groups.size() == 1 && g.grantee_groups[0] == kPartnerPicks;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The CA fingerprint is the identity, so several grants with one partner leave a single entry per
// CA, the first one added.
void addOnce(std::vector<rd::Partner>& list, const rd::Partner& p) {
  bool there = std::any_of(list.begin(), list.end(),
                           [&](const rd::Partner& q) { return q.CASHA == p.CASHA; });
  if (!there) list.push_back(p);
}

// Per partner org the endpoints text of its newest grant to this org that
// carries any (newest by refresh, else creation; a tie keeps the first).
std::map<std::string, std::string> newestEndpoints(const std::vector<db::Grant>& grants) {
  std::map<std::string, std::pair<Time, std::string>> newest;
  for (const db::Grant& g : grants) {
    if (g.my_role != GrantSide::kGrantee) continue;
    const std::string& text = g.endpoints.text;
    // Skipping empty lists keeps a newer grant without endpoints from hiding an older one that has
    // them: with a list from 10:00 and "[]" from 11:00, the 10:00 list is used.
    if (text.empty() || text == "[]" || text == "null") continue;
    Time at = g.refreshed_at.value_or(g.created_at);
    auto it = newest.find(g.grantor_org);
    if (it == newest.end())
      newest.emplace(g.grantor_org, std::pair{at, text});
    else if (at > it->second.first)
      it->second = {at, text};
  }
  std::map<std::string, std::string> out;
  for (auto& [org, v] : newest) out.emplace(org, std::move(v.second));
  return out;
}

// The partner names that pass into its zone: one AAAA value, inside the
// partner's network, not internal. None passing gives no list at all.
std::optional<std::vector<nameRecord>> partnerRecords(const std::vector<grantedName>& granted,
                                                      const IPPrefix& network) {
  std::optional<std::vector<nameRecord>> out;
  for (const grantedName& n : granted) {
    // A name with two addresses is dropped whole, not cut down to one.
    if (n.aaaa.size() != 1 || n.state == "internal") continue;
    auto addr = IPAddr::Parse(n.aaaa[0]);
    if (!addr || !network.Contains(*addr)) continue;
    if (!out) out.emplace();
    out->push_back({.name = n.label, .aaaa = n.aaaa, .state = n.state});
  }
  return out;
}

// Endpoints, users' machines outside the tech zone, get partner input only
// in a zone the org has that isn't techs-only.
bool takesPartners(const rd::Org& org, const rd::Device& dev) {
  if (dev.Kind != DeviceKind::kEndpoint && dev.Kind != DeviceKind::kMobile) return true;
  if (dev.Zone == "tech") return true;
  auto z = org.Zones.find(dev.Zone);
  return z != org.Zones.end() && !z->second.TechsOnly;
}

}  // namespace render_grants

namespace rg = render_grants;

// One shared tag is enough. For a partner-picks grant the tags are compared with use_groups
// instead: with use_groups {"ops"} a device tagged ops uses the grant, and with an empty
// use_groups no device does.
bool UsesGrant(const std::vector<std::string>& tags, const db::Grant& g) {
  const std::vector<std::string>& want = rg::partnerPicks(g) ? g.use_groups : g.grantee_groups;
  return std::any_of(want.begin(), want.end(),
                     [&](const std::string& w) { return rg::contains(tags, w); });
}

// A device named by id serves the grant whatever its kind or zone. A match by group counts only
// for an endpoint or mobile device in a zone that is marked shareable.
bool servesGrant(const grantResources& res, const db::Device& device,
                 const std::map<std::string, rd::Zone, std::less<>>& zones) {
  if (rg::contains(res.devices, device.id)) return true;
  bool tagged = std::any_of(res.groups.begin(), res.groups.end(),
                            [&](const std::string& g) { return rg::contains(device.groups, g); });
  if (!tagged || (device.kind != DeviceKind::kEndpoint && device.kind != DeviceKind::kMobile))
    return false;
  auto z = zones.find(device.zone);
  return z != zones.end() && z->second.Shareable;
}

// Fails for a partner that is unknown or has no allocation, and returns an empty list when none of
// its CAs is admitted. grantInputs skips the grant in both cases.
Result<std::vector<rd::Partner>> partnerCAs(const registry::State& state, std::string_view partner,
                                            const OrgID& own_org, const OwnCASet& own_cas,
                                            Time now) {
  auto org = state.orgs.find(std::string(partner));
  if (org == state.orgs.end() || !org->second.allocation)
    return Fail(Error::New(fmt::format("partner {} isn't registered", partner)));
  std::vector<rd::Partner> out;
  for (const auto& [fp, ca] : org->second.cas) {
    if (ca.retired) continue;
    admission::Verdict v = admission::Admit(ca.pem, &state, partner, own_org, own_cas, false, now);
    if (!v.ok) continue;
    out.push_back({.Org = std::string(partner),
                   .CASHA = fp,
                   .PEM = ca.pem,
                   .Network = *org->second.allocation});
  }
  // Ordering by fingerprint fixes the order of the partners and rules derived from this list.
  std::sort(out.begin(), out.end(),
            [](const rd::Partner& a, const rd::Partner& b) { return a.CASHA < b.CASHA; });
  return out;
}

std::function<Status(const rd::Partner&)> admitHook(Core& c, const Context& ctx, OrgID own_org,
                                                    OwnCASet own_cas) {
  // The hook holds c by reference, so c must outlive it; the org id and CA set are its own. It
  // fetches the registry state and reads the clock at each call.
  return [&c, ctx, own_org = std::move(own_org),
          own_cas = std::move(own_cas)](const rd::Partner& p) -> Status {
    auto state = KORVEL_TRY(RegistryState(c, ctx));
    admission::Verdict v =
        admission::Admit(p.PEM, state.get(), p.Org, own_org, own_cas, false, Clock(c));
    if (v.ok) return Ok();
    return Fail(Error::New(fmt::format("admission: {}", fmt::join(v.reasons, ", "))));
  };
}

Result<grantRender> grantInputs(Core& c, const Context& ctx, store::Tx& tx, const OrgID& own_org,
                                const Snapshot& snap, rd::Org& org, rd::Device& dev) {
  grantRender out;
  // Set before the early returns, so the configuration document carries the TTL even when there
  // are no grants.
  out.PartnerTTL = SettingDuration(snap.Settings, "partner_ttl", kDefaultPartnerTTL);
  if (snap.Org.render_profile != "korvel" || !c.Registry->Configured()) return out;

  const Time now = Clock(c);
  auto grants = KORVEL_TRY(db::ListLiveGrants(ctx, tx, {.org_id = own_org, .not_after = now}));
  if (grants.empty()) return out;
  std::vector<grantDecoded> decoded;
  for (const db::Grant& g : grants) {
    auto d = decodeGrant(g);
    // One grant that doesn't decode fails the render, even if this device would neither use nor
    // serve it.
    if (!d) return Fail(Error::Prefix("core", d.error()));
    decoded.push_back(std::move(*d));
  }
  // Comes after the check for an empty list, so an org without live grants doesn't need the
  // registry state to render.
  auto state = KORVEL_TRY(RegistryState(c, ctx));
  OwnCASet own;
  for (const rd::OrgCA& ca : org.CAs) own.insert(ca.SHA);
  // Gathered over all grants before the loop, because the newest endpoints of a partner may sit on
  // a different grant from the one being handled.
  const std::map<std::string, std::string> endpoints = rg::newestEndpoints(grants);
  if (!rg::takesPartners(org, dev)) return out;

  const std::vector<std::string> tags = TagsOf(dev.Groups);
  std::set<std::string> zoned;  // partners whose names zone this render has
  for (size_t i = 0; i < grants.size(); ++i) {
    // grants and decoded run in parallel: index i is the same grant in both.
    const db::Grant& g = grants[i];
    const bool grantee = g.my_role == GrantSide::kGrantee;
    const std::string& partner = grantee ? g.grantor_org : g.grantee_org;
    auto cas = partnerCAs(*state, partner, own_org, own, now);
    if (!cas || cas->empty()) continue;
    // org.Partners takes the CAs of each partner that gets this far, whereas dev.Grants below
    // takes only those whose grant this device uses or serves.
    for (const rd::Partner& p : *cas) rg::addOnce(org.Partners, p);
    // partnerCAs stores the same allocation in each entry, so the first, which the check above
    // guarantees, stands for all.
    const IPPrefix network = cas->front().Network;

    if (grantee) {
      if (!UsesGrant(tags, g)) continue;
      for (const rd::Partner& p : *cas) rg::addOnce(dev.Grants, p);
      std::vector<grantEndpoint> eps;
      if (auto it = endpoints.find(partner); it != endpoints.end())
        if (Status st = decodeInput(it->second, &eps); !st)
          return Fail(
              Error::Prefix(fmt::format("core: partner {} endpoints", partner), st.error()));
      for (grantEndpoint& ep : eps) {
        auto addr = IPAddr::Parse(ep.vpn_addr);
        // An endpoint address that doesn't parse or lies outside the partner's own network is
        // skipped, without failing the render.
        if (!addr || !network.Contains(*addr)) continue;
        // The same endpoint list comes round again for each further grant of the partner that the
        // device uses, so addresses already present are passed over.
        bool listed = std::any_of(dev.PartnerLighthouses.begin(), dev.PartnerLighthouses.end(),
                                  [&](const rd::Lighthouse& l) { return l.VPNAddr == *addr; });
        if (listed) continue;
        dev.PartnerLighthouses.push_back(
            {.VPNAddr = *addr, .Underlay = std::move(ep.underlay), .Federation = true});
      }
      // The set limits a partner to one zone however many of its grants apply. If none of the
      // granted names passes partnerRecords, the zone is still added, without records.
      if (zoned.insert(partner).second && !decoded[i].Granted.empty())
        out.Zones.push_back({.records = rg::partnerRecords(decoded[i].Granted, network),
                             .zone = ZoneOf(c, state->orgs.at(partner).handle)});
    } else if (g.my_role == GrantSide::kGrantor) {
      if (!servesGrant(decoded[i].Resources, snap.Device, org.Zones)) continue;
      for (const rd::Partner& p : *cas) rg::addOnce(dev.Grants, p);
      const std::string source = "grant:" + g.id;
      const std::vector<std::string> from =
          rg::partnerPicks(g) ? std::vector<std::string>{std::string(rg::kSharePrefix) + g.id}
                              : g.grantee_groups;
      // Makes one rule per port and CA, all under the same ID: 2 ports and 3 admitted CAs give 6
      // rules.
      for (const grantPort& port : decoded[i].Ports)
        for (const rd::Partner& p : *cas)
          org.Rules.push_back({.ID = source,
                               .Port = portValue(port.port),
                               .Proto = port.proto,
                               .FromCA = p.CASHA,
                               .FromGroups = from,
                               .ToDevices = {dev.ID},
                               .Source = source});
    }
  }
  if (!dev.Grants.empty()) dev.LighthouseInterval = kGrantLighthouseInterval;

  // Chooses whose CAs need proofs: a federation lighthouse covers all of org.Partners, a plain
  // lighthouse or relay none, and another device its own grants if it announced the capability.
  // Null means no proofs.
  const std::vector<rd::Partner>* prove = nullptr;
  if (dev.Kind == DeviceKind::kFedLighthouse)
    prove = &org.Partners;
  else if (dev.Kind != DeviceKind::kLighthouse && dev.Kind != DeviceKind::kRelay &&
           rg::contains(dev.Caps, rd::kCapPeerNetworks))
    prove = &dev.Grants;
  if (prove)
    for (const rd::Partner& p : *prove) {
      // A partner id that doesn't convert or a proof that can't be had ends the render, rather
      // than leaving a CA without its proof.
      std::string proof =
          KORVEL_TRY(CAProof(c, ctx, KORVEL_TRY(ids::Known<OrgID>("partner org", p.Org)), p.CASHA));
      out.Proofs.push_back({std::move(proof)});
    }
  return out;
}

}  // namespace korvel::core
