/*
 * Loads an org's policy, reservations and devices in one transaction and turns them into firewall
 * views plus a map from tag to addresses. For each reservation it settles whose zone, groups and
 * profiles apply, hands them to the inbound renderer and converts the result with renderedRules,
 * which rejects values of an unexpected shape. The pass over the reservations also collects the
 * claiming devices; the later pass over the devices needs that set complete to leave them out.
 */
#include "core/netpolicy/reservations_render.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/ids.h"
#include "core/core.h"
#include "core/netpolicy/names.h"
#include "core/netpolicy/render_policy.h"
#include "render/dadaze/korvel.h"
#include "render/dadaze/model.h"
#include "render/profile/korvel.h"
#include "store/db/devices.h"
#include "store/db/orgs.h"
#include "store/db/reservations.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;
namespace rdz = render::dadaze;

namespace reservations_render {

// The name a refusal gives a value's type.
std::string typeName(const rdz::Value& v) {
  // Indexed by the variant's alternative, so the order must match the one in rdz::Value: index 4
  // gives "List". A change to the variant needs the same change here.
  static constexpr std::array<std::string_view, 8> kNames{"nil",  "string", "int64",  "bool",
                                                          "List", "M",      "Quoted", "float64"};
  return std::string(kNames[v.v.index()]);
}

// Recurses through lists and maps. Quoted text comes out as a plain string, and a value that
// matches no branch, such as nil, becomes null.
boost::json::value toJSON(const rdz::Value& v) {
  if (const auto* s = v.as<std::string>()) return boost::json::value(*s);
  if (const auto* q = v.as<rdz::Quoted>()) return boost::json::value(q->s);
  if (const auto* i = v.as<int64_t>()) return boost::json::value(*i);
  if (const auto* b = v.as<bool>()) return boost::json::value(*b);
  if (const auto* d = v.as<double>()) return boost::json::value(*d);
  if (const auto* l = v.as<rdz::List>()) {
    boost::json::array a;
    for (const rdz::Value& e : *l) a.push_back(toJSON(e));
    return a;
  }
  if (const auto* m = v.as<rdz::M>()) {
    boost::json::object o;
    // The first of several equal keys wins.
    for (const rdz::KV& kv : m->e)
      if (!o.contains(kv.K)) o[kv.K] = toJSON(kv.V);
    return o;
  }
  return nullptr;
}

// The entry's text; empty when absent or not a text.
std::string text(const rdz::M& m, std::string_view key) {
  const rdz::Value* v = rdz::Find(m, key);
  const std::string* s = v ? v->as<std::string>() : nullptr;
  return s ? *s : std::string();
}

// Adding an address twice under one tag has no effect. The list stays in order of arrival until
// ReservationRenders sorts it.
void addMember(std::map<std::string, std::vector<IPAddr>>& members, const std::string& tag,
               const IPAddr& a) {
  std::vector<IPAddr>& list = members[tag];
  if (std::ranges::find(list, a) == list.end()) list.push_back(a);
}

}  // namespace reservations_render

// One malformed value fails the whole list, so a caller doesn't get a partial set of rules.
Result<std::vector<RenderedRule>> renderedRules(const rdz::List& values) {
  std::vector<RenderedRule> out;
  for (const rdz::Value& v : values) {
    const rdz::M* m = v.as<rdz::M>();
    if (!m)
      return Fail(fmt::format("a rendered rule of type {}", reservations_render::typeName(v)));
    RenderedRule r;
    // A map without a port leaves r.port null, which stays distinct from the text "any".
    if (const rdz::Value* port = rdz::Find(*m, "port")) r.port = reservations_render::toJSON(*port);
    r.proto = reservations_render::text(*m, "proto");
    r.host = reservations_render::text(*m, "host");
    r.local_cidr = reservations_render::text(*m, "local_cidr");
    if (std::string ca = reservations_render::text(*m, "ca_sha"); !ca.empty() && ca != "own")
      r.partner = ca;
    if (const rdz::Value* groups = rdz::Find(*m, "groups")) {
      const rdz::List* list = groups->as<rdz::List>();
      if (!list)
        return Fail(
            fmt::format("rendered groups of type {}", reservations_render::typeName(*groups)));
      for (const rdz::Value& g : *list) {
        const std::string* s = g.as<std::string>();
        if (!s)
          return Fail(fmt::format("a rendered group of type {}", reservations_render::typeName(g)));
        r.groups.push_back(*s);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<ReservationRenderSet> ReservationRenders(Core& c, const Context& ctx, const OrgID& org) {
  // The profile is dereferenced for each reservation below, so its absence has to end the call
  // first.
  if (!c.Render) return Fail("core: no render profile loaded");
  ReservationRenderSet out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Starts from an empty set, so a second run of this callback wouldn't add to what a first one
    // left.
    out = {};
    db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
    out.v4_prefix = o.v4_prefix;
    rdz::Org input{.ID = tx.OrgText(), .CAs = {{.SHA = "own", .State = "active"}}};
    KORVEL_TRY(policyInputs(ctx, tx, tx.Org(), input));

    std::vector<db::Reservation> rows = KORVEL_TRY(db::ListReservations(ctx, tx, tx.Org()));
    std::vector<db::Device> devices = KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()));
    std::map<std::string, const db::Device*> byID;
    // Points into devices, which must not grow or shrink while byID is in use.
    for (const db::Device& d : devices) byID[d.id] = &d;
    std::set<std::string> claimants;

    const rdz::List any{rdz::M{{"port", "any"}, {"proto", "any"}, {"host", "any"}}};
    for (const db::Reservation& r : rows) {
      ReservationRender view{.hostname = r.hostname,
                             .v4 = r.v4_addr,
                             .state = "open",
                             .zone = r.zone,
                             .groups = r.groups,
                             .profiles = r.profiles};
      rdz::Device dev{.ID = "reservation:" + r.hostname, .Kind = DeviceKind::kEndpoint};
      if (r.claimed_by) {
        view.state = "claimed";
        claimants.insert(*r.claimed_by);
        // A claimant without a row leaves the reservation's own zone, groups and profiles in the
        // view, though the state is still "claimed".
        if (auto it = byID.find(*r.claimed_by); it != byID.end()) {
          const db::Device& d = *it->second;
          view.zone = d.zone;
          view.groups = d.groups;
          view.profiles = d.profiles;
          dev.ID = d.id;
          dev.Kind = d.kind;
        }
      }
      // Taken from the view, so the answer shows the same zone, groups and profiles that the rules
      // were rendered from.
      dev.Zone = view.zone;
      dev.Groups = view.groups;
      dev.Profiles = view.profiles;
      auto inbound = renderedRules(rdz::RuleInbound(*c.Render, input, dev, {}));
      if (!inbound)
        return Fail(
            Error::Prefix(fmt::format("core: reservation {}", r.hostname), inbound.error()));
      view.inbound = std::move(*inbound);
      view.outbound = KORVEL_TRY(renderedRules(any));
      for (const std::string& tag : TagsOf(view.groups))
        reservations_render::addMember(out.members, tag, r.v4_addr);
      out.reservations.push_back(std::move(view));
    }

    for (const db::Device& d : devices) {
      // A claimant was counted with its reservation; here its row's address could come in as a
      // second one.
      if (claimants.contains(d.id) || !d.v4_addr) continue;
      if (d.status != DeviceStatus::kActive && d.status != DeviceStatus::kDormant) continue;
      for (const std::string& tag : TagsOf(d.groups))
        reservations_render::addMember(out.members, tag, *d.v4_addr);
    }
    for (auto& [tag, list] : out.members) std::ranges::sort(list);
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
