/*
 * Decides whether devices can be shared with a partner, by tag or by id, and lists the devices
 * that a grant's tags reach without serving. ZonesShareWithPartners and UnsharedTagMembers apply
 * one rule, served(), to a zone map that servableZones reads once per call, so the offer check and
 * the later listing agree. ZoneAdmitsPartners has a looser rule and looks up a single zone itself.
 * unsharedFindings turns the listing into warnings. All reads go through the caller's transaction,
 * and a failed one ends the call with its error.
 */
#include "core/netpolicy/grant_unshared.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/grant_state.h"
#include "core/netpolicy/membership.h"
#include "core/service/errors.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/grants.h"
#include "store/db/models_fed.h"
#include "store/db/models_net.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace grant_unshared_detail {

// Zone name -> shareable and not techs-only.
Result<std::map<std::string, bool, std::less<>>> servableZones(const Context& ctx, store::Tx& tx) {
  std::map<std::string, bool, std::less<>> out;
  for (const db::NetZone& z : KORVEL_TRY(db::ListNetZones(ctx, tx, tx.OrgText())))
    out[z.name] = z.shareable && !z.techs_only;
  return out;
}

// A zone missing from the map counts the same as one mapped to false, and an edge kind isn't
// served whatever its zone.
bool served(const std::map<std::string, bool, std::less<>>& zones, const db::Device& d) {
  auto z = zones.find(d.zone);
  return PeopleKind(d.kind) && z != zones.end() && z->second;
}

std::string edgeNote(const db::Device& d) {
  return fmt::format("{} ({}, a {}: in no zone)", d.id, d.name, d.kind);
}

}  // namespace grant_unshared_detail

namespace gud = grant_unshared_detail;

std::string GrantUnshared::UnsharedText() const {
  return fmt::format(
      "the grant {} (to {}) serves a tag that these devices carry, but no longer serves them "
      "(decision 447: a tag grant serves endpoints and mobiles in a shareable zone only): {}",
      grant, partner, fmt::join(members, ", "));
}

Status ZonesShareWithPartners(const Context& ctx, store::Tx& tx,
                              const std::vector<db::Device>& devices) {
  auto zones = KORVEL_TRY(gud::servableZones(ctx, tx));
  std::vector<std::string> notes;
  for (const db::Device& d : devices) {
    if (gud::served(zones, d)) continue;
    notes.push_back(PeopleKind(d.kind) ? fmt::format("{} ({}, zone {})", d.id, d.name, d.zone)
                                       : gud::edgeNote(d));
  }
  // An empty device list passes too, as nothing was noted.
  if (notes.empty()) return Ok();
  // Sorting keeps the message the same whatever order the devices were passed in.
  std::ranges::sort(notes);
  return Fail(Refusef(
      "a tag offer serves only devices in a shareable zone (decision 447), and these carry the "
      "tag outside one: {}. Move them to a shareable zone (`korvel device set --zone`) or take "
      "the tag off (`korvel group remove`)",
      fmt::join(notes, ", ")));
}

Status ZoneAdmitsPartners(const Context& ctx, store::Tx& tx, const db::Device& device) {
  if (!PeopleKind(device.kind)) return Ok();
  auto zone = db::GetNetZone(ctx, tx, db::OrgAndName{tx.Org(), device.zone});
  if (!zone) {
    // A missing zone becomes a refusal, while other read errors pass through unchanged, so a
    // storage failure isn't reported as a policy decision.
    if (Is(zone.error(), store::kErrNoRows))
      return Fail(
          Refusef("device {}'s zone {} isn't one of the org's: it can't be offered to a partner",
                  device.id, Quote(device.zone)));
    return Fail(zone.error());
  }
  // Only techs_only counts here, not shareable: a device in a zone that isn't shareable fails a
  // tag offer but can still be offered by id.
  if (zone->techs_only)
    return Fail(Refusef(
        "device {} is in zone {}, which admits the org's techs only: it can't be offered to a "
        "partner",
        device.id, device.zone));
  return Ok();
}

Result<std::vector<GrantUnshared>> UnsharedTagMembers(const Context& ctx, store::Tx& tx,
                                                      Time /*now*/) {
  auto devices = KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()));
  auto grants = KORVEL_TRY(db::ListGrants(ctx, tx, tx.Org()));
  auto zones = KORVEL_TRY(gud::servableZones(ctx, tx));
  std::vector<GrantUnshared> out;
  for (const db::Grant& g : grants) {
    if (!GrantLive(g.state)) continue;
    if (g.my_role == GrantSide::kGrantee) continue;
    // Decoded after the state and role checks, so unreadable resources stop the listing only for a
    // live grant the org gives, not for an ended or received one.
    grantResources r = KORVEL_TRY(decodeGrantResources(g));
    if (r.groups.empty()) continue;
    GrantUnshared entry{g.id, g.grantee_org, {}};
    for (const db::Device& d : devices) {
      // A device the grant also names by id is left out whatever its zone, since it doesn't depend
      // on the tag.
      if (std::ranges::find(r.devices, d.id) != r.devices.end()) continue;
      bool carries = std::ranges::any_of(d.groups, [&](const std::string& t) {
        return std::ranges::find(r.groups, t) != r.groups.end();
      });
      if (!carries || gud::served(zones, d)) continue;
      entry.members.push_back(
          PeopleKind(d.kind) ? fmt::format("{} ({}, zone {} isn't shareable)", d.id, d.name, d.zone)
                             : gud::edgeNote(d));
    }
    if (!entry.members.empty()) out.push_back(std::move(entry));
  }
  // Orders the entries, and so the findings built from them, independently of the order ListGrants
  // returns.
  std::ranges::sort(out, {}, &GrantUnshared::grant);
  return out;
}

Result<std::vector<Finding>> unsharedFindings(const Context& ctx, store::Tx& tx, const OrgID& org,
                                              Time now) {
  std::vector<Finding> out;
  for (const GrantUnshared& e : KORVEL_TRY(UnsharedTagMembers(ctx, tx, now)))
    out.push_back(Finding{
        .code = "grant_members_unshared",
        .severity = "warning",
        .detail = e.UnsharedText(),
        .next = fmt::format(
            "move each endpoint to a shareable zone (korvel device set --zone resource-external "
            "--device <id> --org {}), or take the tag off it (korvel group remove); an edge node "
            "is never shared",
            org),
        .Subject = "grant " + e.grant,
    });
  return out;
}

}  // namespace korvel::core
