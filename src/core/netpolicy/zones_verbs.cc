/*
 * Lists, adds, changes, renames and removes an org's network zones, and removes or shows port
 * profiles together with the members that use them. The zone verbs do their reads and writes
 * inside one InOrg body, so a refusal at any step fails the whole body. Changing and removing
 * share a path: lock the zone's row, test the request against what the zone holds, write, then
 * audit. Alert lines built in the body wait in a local vector and reach NotifyMembership only once
 * InOrg has succeeded. Add and set share settle and baseRulesFor; rename and remove share
 * moveMembers.
 */
#include "core/netpolicy/zones_verbs.h"

#include <fmt/format.h>

#include <regex>

#include "base/ids.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/netpolicy/membership.h"
#include "core/netpolicy/policy.h"
#include "core/netpolicy/zones.h"
#include "core/org/orgs.h"
#include "core/org/settings.h"
#include "core/org/v0guard.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/core.h"
#include "store/db/zones.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::ZoneReq);

namespace korvel::core {

namespace db = store::db;

namespace zones_verbs_detail {

// SetZone passes this for the row before and after the change, RemoveZone for the removed zone and
// the target, so zoneServeAlerts can compare the two. A row holding both switches counts as not
// servable: techs_only wins.
bool servable(const db::NetZone& z) { return z.shareable && !z.techs_only; }

// The zone's row, locked for update; "not found: zone <name>" when missing.
Result<db::NetZone> lockZone(const Context& ctx, store::Tx& tx, std::string_view name) {
  auto row = db::GetNetZoneForUpdate(ctx, tx, db::OrgAndName{tx.Org(), std::string(name)});
  // Only a missing row becomes "not found"; any other store error goes back as it came, so a
  // failed query isn't mistaken for an absent zone.
  if (!row && Is(row.error(), store::kErrNoRows))
    return Fail(Error::Wrap(kErrNotFound, fmt::format("zone {}", name)));
  return row;
}

// Fails "conflict: zone <name> exists" when the zone is there.
Status absentZone(const Context& ctx, store::Tx& tx, std::string_view name) {
  auto row = db::GetNetZone(ctx, tx, db::OrgAndName{tx.Org(), std::string(name)});
  if (row) return Fail(Error::Wrap(kErrConflict, fmt::format("zone {} exists", name)));
  // The missing row is the success case here, so it has to be told apart from a query that failed,
  // which proves nothing about the name.
  if (Is(row.error(), store::kErrNoRows)) return Ok();
  return Fail(row.error());
}

struct baseRule {
  std::string_view id;
  std::string_view ports;
  std::string_view proto;
  std::string_view source;
};
// The rule that a zone's ping switch depends on. The id is what baseRulesFor searches for, and the
// source is what later marks the rule as governed by zones.
constexpr baseRule kIcmp{"default-icmp", "any", "icmp", "zone:ping"};
constexpr baseRule kProfiles{"default-profiles", "profiles", "any", "zone:profiles"};

// Tells rules kept by the zone switches from those the org wrote itself. A base rule whose source
// isn't one of these is treated by baseRulesFor as the org's edit and is never overwritten.
bool zoneGoverned(std::string_view source) {
  return source == "zone:ping" || source == "zone:profiles" || source == "zone:tech";
}

// Points all five kinds of row that name a zone at another one. A new kind of row that stores a
// zone name needs its own move here, or rename and remove would leave it with the old name. The
// first failure stops the sequence, and the caller's transaction fails with it.
Status moveMembers(const Context& ctx, store::Tx& tx, std::string_view from, std::string_view to) {
  db::ZoneMoveParams p{tx.OrgID, std::string(from), std::string(to)};
  KORVEL_TRY(db::MoveZoneDevices(ctx, tx, p));
  KORVEL_TRY(db::MoveZoneNat(ctx, tx, p));
  KORVEL_TRY(db::MoveZoneCodes(ctx, tx, p));
  KORVEL_TRY(db::MoveZoneRules(ctx, tx, p));
  KORVEL_TRY(db::MoveZoneReservations(ctx, tx, p));
  return Ok();
}

// A key missing from the map is handed on as a null pointer, so zoneSetting decides what an unset
// default means and both callers get the same answer.
std::string settingZone(const SettingsMap& m, std::string_view key) {
  auto v = m.find(key);
  return zoneSetting(v == m.end() ? nullptr : &v->second);
}

}  // namespace zones_verbs_detail

namespace zvd = zones_verbs_detail;

// Fields absent from the request keep the row's value, so the same code serves a blank row in
// AddZone and a stored one in SetZone. It changes only the struct; the caller writes it. On
// failure the row may be half changed and must be dropped.
Status ZoneReq::settle(db::NetZone& row) const {
  if (takes_profiles) row.takes_profiles = *takes_profiles;
  if (ping) row.ping = *ping;
  if (techs_only) row.techs_only = *techs_only;
  if (shareable) row.shareable = *shareable;
  if (colour) row.colour = *colour;
  // Tests the merged row, not the request: asking for ping alone on a zone that is already
  // techs-only is refused too.
  if (row.techs_only) {
    // Only switches asked for in this request are refused. Ones left over from the stored row are
    // cleared: with ping stored as true, techs_only=true alone succeeds and turns ping off, while
    // techs_only=true with ping=true fails.
    if (ping.value_or(false) || takes_profiles.value_or(false) || shareable.value_or(false))
      return Fail(Refusef(
          "a techs-only zone admits nothing but the org's techs: no ping, no profile ports, no "
          "partners"));
    row.takes_profiles = row.ping = row.shareable = false;
  }
  // One lowercase letter and up to 63 more characters, so 64 at most; an empty colour fails. The
  // row's colour is checked even when the request gives none. The static keeps the pattern from
  // being compiled on each call.
  static const std::regex kColour("^[a-z][A-Za-z0-9.-]{0,63}$");
  if (!std::regex_match(row.colour, kColour))
    return Fail(Refusef("colour {}: a brand token name such as zone.user or zone.resourceInternal",
                        Quote(row.colour)));
  return Ok();
}

Result<int64_t> carriesProfiles(const Context& ctx, store::Tx& tx, std::string_view zone) {
  return db::CountZoneProfileCarriers(ctx, tx, db::OrgZoneParams{tx.OrgID, std::string(zone)});
}

Status baseRulesFor(const Context& ctx, store::Tx& tx, const db::NetZone* old,
                    std::string_view actor, const db::NetZone& next) {
  // Only a switch going from off to on needs its rule. With old.ping true and next.ping true this
  // is false; with old null, any switch that is on counts as newly on.
  bool ping = next.ping && !(old && old->ping);
  bool profiles = next.takes_profiles && !(old && old->takes_profiles);
  if (!ping && !profiles) return Ok();
  // Read after the early return, so a change that turns neither switch on never lists the rules.
  auto rules = KORVEL_TRY(db::ListFirewallRules(ctx, tx, tx.OrgText()));
  for (const auto& [needed, base] :
       {std::pair{ping, zvd::kIcmp}, std::pair{profiles, zvd::kProfiles}}) {
    if (!needed) continue;
    auto it =
        std::ranges::find_if(rules, [&](const db::FirewallRule& r) { return r.id == base.id; });
    if (it != rules.end()) {
      // The rule is already there in its zone-governed form, so a second zone turning the switch
      // on shares it and inserts no duplicate id.
      if (zvd::zoneGoverned(it->source)) continue;
      // Cutting "default-" off the id gives the word in the message: default-icmp reads as icmp,
      // default-profiles as profiles.
      return Fail(Refusef(
          "rule {} is the org's own edit of a base rule: remove it before a zone turns {} on",
          base.id, base.id.substr(std::string_view("default-").size())));
    }
    KORVEL_TRY(db::InsertFirewallRule(ctx, tx,
                                      db::InsertFirewallRuleParams{
                                          .org_id = tx.Org(),
                                          .id = std::string(base.id),
                                          .direction = "inbound",
                                          .ports = std::string(base.ports),
                                          .proto = std::string(base.proto),
                                          .from_ca = "own",
                                          .from_groups = {},
                                          .to_zone = std::nullopt,
                                          .to_selector = std::nullopt,
                                          .source = std::string(base.source),
                                          .created_by = std::string(actor),
                                      }));
  }
  return Ok();
}

// The name checks come before the first write. The row, its members and the org's default settings
// must all change in the caller's one transaction, or some of them would name a zone that isn't
// there.
Status renameZone(const Context& ctx, store::Tx& tx, std::string_view old_name,
                  std::string_view new_name) {
  KORVEL_TRY(validZoneName(new_name));
  KORVEL_TRY(zvd::absentZone(ctx, tx, new_name));
  db::ZoneMoveParams p{tx.OrgID, std::string(old_name), std::string(new_name)};
  KORVEL_TRY(db::RenameNetZone(ctx, tx, p));
  KORVEL_TRY(zvd::moveMembers(ctx, tx, old_name, new_name));
  KORVEL_TRY(db::RenameDefaultZones(ctx, tx, p));
  return Ok();
}

Result<std::vector<ZoneInfo>> ListZones(Core& c, const Context& ctx, const OrgID& org) {
  std::vector<ZoneInfo> out;
  Time now = Clock(c);
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The result lives outside the body, so it's emptied first; if the body were run again, rows
    // of the earlier run would otherwise be listed twice. SetZone, RemoveZone and ShowProfile
    // reset their results for the same reason.
    out.clear();
    auto zones = KORVEL_TRY(db::ListNetZones(ctx, tx, tx.OrgText()));
    SettingsMap settings = KORVEL_TRY(Settings(ctx, tx));
    std::string def = zvd::settingZone(settings, "default_zone");
    std::string def_nat = zvd::settingZone(settings, "default_nat_zone");
    for (const db::NetZone& z : zones) {
      // One count query per zone, each with the same now, so that holdings which depend on time
      // are judged at a single moment across the list.
      auto n =
          KORVEL_TRY(db::CountZoneHoldings(ctx, tx, db::OrgZoneAtParams{tx.OrgID, z.name, now}));
      out.push_back(ZoneInfo{z.name, z.takes_profiles, z.ping, z.techs_only, z.shareable, z.colour,
                             z.name == def, z.name == def_nat, n.devices, n.nat, n.codes, n.rules,
                             n.reservations});
    }
    return Ok();
  }));
  return out;
}

Status AddZone(Core& c, const Context& ctx, const ZoneReq& req) {
  KORVEL_TRY(validZoneName(req.name));
  // Colour is optional in ZoneReq because SetZone may leave it alone; a new zone has no stored
  // colour to fall back on.
  if (!req.colour)
    return Fail(
        Refusef("a zone needs a colour (a brand token name such as zone.resourceInternal)"));
  return c.DB->InOrg(ctx, req.org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(V0Guard(ctx, tx, "fwzone.add"));
    db::NetZone row;
    row.org_id = tx.Org();
    row.name = req.name;
    KORVEL_TRY(req.settle(row));
    KORVEL_TRY(zvd::absentZone(ctx, tx, req.name));
    // The null old row makes every switch that is on count as newly on. An edited base rule is
    // thus refused before the zone is inserted.
    KORVEL_TRY(baseRulesFor(ctx, tx, nullptr, req.Actor, row));
    KORVEL_TRY(db::InsertNetZone(ctx, tx,
                                 db::NetZoneParams{tx.Org(), row.name, row.takes_profiles, row.ping,
                                                   row.techs_only, row.shareable, row.colour}));
    Audit(ctx, tx, req.Actor, "fwzone.add", req.name, req);
    return Ok();
  });
}

Result<ZoneSetResult> SetZone(Core& c, const Context& ctx, const ZoneReq& req) {
  ZoneSetResult res;
  std::vector<std::string> lines;
  Time now = Clock(c);
  const OrgID& org = req.org;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    res = {};
    lines.clear();
    KORVEL_TRY(V0Guard(ctx, tx, "fwzone.set"));
    // The lock keeps the row from changing between this read and the update below, which writes
    // all the switches back and not just the requested ones.
    db::NetZone old = KORVEL_TRY(zvd::lockZone(ctx, tx, req.name));
    db::NetZone next = old;
    KORVEL_TRY(req.settle(next));
    KORVEL_TRY(baseRulesFor(ctx, tx, &old, req.Actor, next));
    // Looks at the resulting state, so it also runs when the switch was already off or techs_only
    // has just cleared it. Members that carry profiles then block the change unless clear_profiles
    // is set.
    if (!next.takes_profiles) {
      int64_t carriers = KORVEL_TRY(carriesProfiles(ctx, tx, req.name));
      if (carriers > 0) {
        if (!req.clear_profiles)
          return Fail(Refusef(
              "{} member(s) of zone {} carry profiles: the zone can't take ports while they do "
              "(clear them, or pass --clear_profiles)",
              carriers, req.name));
        db::OrgZoneParams p{tx.OrgID, req.name};
        // The four functions share one signature, so a plain loop can call them in turn. Their row
        // counts add up to profiles_cleared: 3 devices and 1 join code give 4.
        for (auto* clear : {&db::ClearZoneDeviceProfiles, &db::ClearZoneNatProfiles,
                            &db::ClearZoneCodeProfiles, &db::ClearZoneReservationProfiles})
          res.profiles_cleared += KORVEL_TRY(clear(ctx, tx, p));
      }
    }
    KORVEL_TRY(
        db::UpdateNetZone(ctx, tx,
                          db::NetZoneParams{tx.Org(), next.name, next.takes_profiles, next.ping,
                                            next.techs_only, next.shareable, next.colour}));
    bool visible = next.takes_profiles != old.takes_profiles || next.ping != old.ping ||
                   next.techs_only != old.techs_only || next.shareable != old.shareable ||
                   res.profiles_cleared > 0;
    // Members are looked up by the old name, so this has to come before the rename, which moves
    // their rows to the new one.
    auto members = KORVEL_TRY(zoneMembers(ctx, tx, req.name));
    lines = KORVEL_TRY(zoneServeAlerts(ctx, tx, now,
                                       fmt::format("{} changed zone {}", req.Actor, req.name),
                                       zvd::servable(old), members, zvd::servable(next)));
    // Renaming to the same name is skipped; absentZone would otherwise find the zone itself and
    // report a conflict.
    if (req.rename && *req.rename != req.name) {
      KORVEL_TRY(renameZone(ctx, tx, req.name, *req.rename));
      visible = true;
    }
    if (visible) KORVEL_TRY(Bump(ctx, tx));
    Audit(ctx, tx, req.Actor, "fwzone.set", req.name, req);
    return Ok();
  }));
  // Reached only when the transaction went through, so no alert is sent for a change that was
  // refused.
  NotifyMembership(c, ctx, org, std::move(lines));
  return res;
}

namespace zones_verbs_detail {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();
struct removeDetail {
  std::string move_to;
};
BOOST_DESCRIBE_STRUCT(removeDetail, (), (move_to))
}  // namespace zones_verbs_detail

Status RemoveZone(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                  std::string_view move_to, std::string_view actor) {
  std::vector<std::string> lines;
  Time now = Clock(c);
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    lines.clear();
    KORVEL_TRY(V0Guard(ctx, tx, "fwzone.remove"));
    db::NetZone zone = KORVEL_TRY(zvd::lockZone(ctx, tx, name));
    SettingsMap settings = KORVEL_TRY(Settings(ctx, tx));
    // Either default must be pointed elsewhere first, even if move_to is given: the move doesn't
    // touch these settings.
    for (std::string_view key : {"default_zone", "default_nat_zone"})
      if (zvd::settingZone(settings, key) == name)
        return Fail(Refusef("zone {} is the org's {}: set another first (org set)", name, key));
    auto n = KORVEL_TRY(
        db::CountZoneHoldings(ctx, tx, db::OrgZoneAtParams{tx.OrgID, std::string(name), now}));
    bool empty =
        n.devices == 0 && n.nat == 0 && n.codes == 0 && n.rules == 0 && n.reservations == 0;
    // An empty zone given a move_to still takes this path, so a target that doesn't exist is
    // reported and not silently ignored.
    if (!empty || !move_to.empty()) {
      if (move_to.empty())
        return Fail(Refusef(
            "zone {} holds {} device(s), {} NAT resource(s), {} live join code(s), {} rule(s) and "
            "{} reservation(s): name the zone they move to (--move-to)",
            name, n.devices, n.nat, n.codes, n.rules, n.reservations));
      if (move_to == name) return Fail(Refusef("--move-to names the zone being removed"));
      db::NetZone target = KORVEL_TRY(zvd::lockZone(ctx, tx, move_to));
      int64_t carriers = KORVEL_TRY(carriesProfiles(ctx, tx, name));
      // Profiles stay on the members when they move, so a target that takes none would end up in
      // the state SetZone refuses. There is no clearing option here.
      if (carriers > 0 && !target.takes_profiles)
        return Fail(
            Refusef("{} member(s) carry profiles and zone {} takes none: move them yourself first",
                    carriers, move_to));
      // Must run before moveMembers, after which the rows no longer carry this zone's name.
      auto members = KORVEL_TRY(zoneMembers(ctx, tx, name));
      lines = KORVEL_TRY(zoneServeAlerts(
          ctx, tx, now,
          fmt::format("{} removed zone {}, moving its devices to {}", actor, name, move_to),
          zvd::servable(zone), members, zvd::servable(target)));
      KORVEL_TRY(zvd::moveMembers(ctx, tx, name, move_to));
    }
    KORVEL_TRY(db::DeleteNetZone(ctx, tx, db::OrgAndName{tx.Org(), std::string(name)}));
    // Taking away a zone that held nothing changes no member, so the generation stays as it is.
    if (!empty) KORVEL_TRY(Bump(ctx, tx));
    Audit(ctx, tx, actor, "fwzone.remove", name, zvd::removeDetail{std::string(move_to)});
    return Ok();
  }));
  NotifyMembership(c, ctx, org, std::move(lines));
  return Ok();
}

Status RemoveProfile(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                     std::string_view actor) {
  Time now = Clock(c);
  return policyTx(c, ctx, org, actor, "profile.remove", name, [&](store::Tx& tx) -> Status {
    auto rows = KORVEL_TRY(db::ListProfiles(ctx, tx, std::optional<std::string>(tx.OrgID)));
    bool own = false, catalog = false;
    // A name can match two rows: the catalog's, which has no org_id, and the org's own. Both flags
    // are needed, as they lead to different refusals below.
    for (const db::ListProfilesRow& r : rows) {
      if (r.name != name) continue;
      (r.org_id ? own : catalog) = true;
    }
    if (!own) {
      if (catalog)
        return Fail(Refusef(
            "{} is the shipped catalog's: the org can override it (profile set), not remove it",
            name));
      return Fail(Error::Wrap(kErrNotFound, fmt::format("profile {}", name)));
    }
    db::OrgProfileParams p{tx.OrgID, std::string(name)};
    KORVEL_TRY(db::LockProfileForUpdate(ctx, tx, p));
    // With a catalog profile of the same name, members still resolve to that one once the org's
    // override is gone, so use doesn't matter. Without it the name would vanish, so members using
    // it block the removal.
    if (!catalog) {
      auto n = KORVEL_TRY(
          db::CountProfileUsers(ctx, tx, db::OrgProfileAtParams{tx.OrgID, std::string(name), now}));
      int64_t users = n.devices + n.nat + n.codes + n.reservations;
      if (users > 0)
        return Fail(
            Refusef("profile {} is in use by {} member(s): take it off them first", name, users));
    }
    KORVEL_TRY(
        db::DeleteProfile(ctx, tx, db::DeleteProfileParams{tx.OrgText(), std::string(name)}));
    return Ok();
  });
}

Result<ProfileInfo> ShowProfile(Core& c, const Context& ctx, const OrgID& org,
                                std::string_view name) {
  ProfileInfo info;
  Time now = Clock(c);
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    info = {};
    auto rows = KORVEL_TRY(db::ListProfiles(ctx, tx, std::optional<std::string>(tx.OrgID)));
    bool found = false, catalog_seen = false;
    // The last match wins, and overrides_catalog is true only if the catalog row came earlier. The
    // loop therefore relies on ListProfiles returning the catalog's row before the org's.
    for (const db::ListProfilesRow& r : rows) {
      if (r.name != name) continue;
      found = true;
      info.name = r.name;
      info.ports = r.ports;
      if (!r.org_id) {
        info.source = "catalog";
        info.overrides_catalog = false;
        catalog_seen = true;
      } else {
        info.source = "org";
        info.overrides_catalog = catalog_seen;
      }
    }
    if (!found) return Fail(Error::Wrap(kErrNotFound, fmt::format("profile {}", name)));
    db::OrgProfileParams p{tx.OrgID, std::string(name)};
    for (db::ProfileDeviceRow& d : KORVEL_TRY(db::ListProfileDevices(ctx, tx, p)))
      info.used_by.devices.push_back({d.id, d.name, d.zone, d.status});
    for (db::ProfileNatRow& m : KORVEL_TRY(db::ListProfileNat(ctx, tx, p)))
      info.used_by.nat.push_back({m.id, m.name, m.site});
    // Join codes and reservations are given only as numbers, taken at now; devices and NAT
    // resources are listed one by one above.
    auto n = KORVEL_TRY(
        db::CountProfileUsers(ctx, tx, db::OrgProfileAtParams{tx.OrgID, std::string(name), now}));
    info.used_by.join_codes = n.codes;
    info.used_by.reservations = n.reservations;
    return Ok();
  }));
  return info;
}

}  // namespace korvel::core
