/*
 * Indexes which grants, egress scopes and firewall rules use an org's tags, then decides from that
 * index whether a change to a device's tags or zone is refused, passes silently or yields alert
 * lines. readTagUses builds the index inside the caller's transaction, and the enrolment, minting
 * and zone guards build their own through it. mayChangeMembership and zoneServeAlerts both word a
 * zone move through servedMoveAlerts, so the two give the same text. The guards return their lines
 * to the caller; NotifyMembership later joins them into one notice.
 */
#include "core/netpolicy/membership.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/egress_status.h"
#include "base/grant_state.h"
#include "base/json_impl.h"
#include "base/mutex.h"
#include "core/core.h"
#include "core/netpolicy/egress_scope.h"
#include "core/netpolicy/names.h"
#include "core/org/tags.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/grants.h"
#include "store/db/groups.h"
#include "store/db/models_fed.h"
#include "store/db/models_net.h"
#include "store/db/zones.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace membership_detail {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// A marker in a received grant's grantee_groups. As the sole entry it makes readTagUses take the
// tags from use_groups; next to other entries it is indexed like an ordinary tag.
constexpr std::string_view kPartnerPicks = "korvel:partner-picks";
// Counted from a ticket's first notice and not renewed by later items: a batch that notified at 0
// s and is still running at 601 s sends a second notice.
constexpr auto kBatchNoticeTTL = std::chrono::seconds(600);

// The one part of a rule's to_selector that the tag index needs.
struct selectorGroups {
  std::vector<std::string> groups;
};
BOOST_DESCRIBE_STRUCT(selectorGroups, (), (groups))

// dedupe of a whole vector (the optional overload makes a plain call
// ambiguous).
std::vector<std::string> sorted(const std::vector<std::string>& v) {
  return dedupe(std::span<const std::string>(v));
}

// A column holding the JSON literal null counts as empty too, so callers keep their default record
// and skip the decoder.
bool emptyJSON(std::string_view text) { return text.empty() || text == "null"; }

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::ranges::find(v, s) != v.end();
}

// Ticket -> when its batch's notice went out. Process-wide: every request
// of a batch shares it.
struct batchNotices {
  Mutex mu;
  std::map<std::string, Time, std::less<>> sent GUARDED_BY(mu);
};
// Allocated once and not deleted, so no destructor runs at process exit under a thread that still
// holds the mutex.
batchNotices& batchNoticeSent() {
  static batchNotices* m = new batchNotices();
  return *m;
}

// True when this call is the batch's first notice (and notes it).
bool firstOfBatch(std::string_view ticket, Time now) {
  batchNotices& b = batchNoticeSent();
  MutexLock lock(b.mu);
  // Expired tickets go before the insert, so an old ticket counts as new again. The comparison is
  // strict: an entry exactly 600 s old still suppresses.
  std::erase_if(b.sent, [&](const auto& e) { return now - e.second > kBatchNoticeTTL; });
  // Lookup and insert are one step under the lock, so of several items racing with one ticket a
  // single one gets true.
  return b.sent.try_emplace(std::string(ticket), now).second;
}

}  // namespace membership_detail

namespace md = membership_detail;

Result<grantResources> decodeGrantResources(const db::Grant& g) {
  grantResources r;
  if (md::emptyJSON(g.resources.text)) return r;
  if (Status st = json::Unmarshal(g.resources.text, &r); !st)
    return Fail(Error::Prefix(fmt::format("core: grant {} resources", g.id), st.error()));
  return r;
}

std::vector<std::string> tagUses::servedMoveAlerts(std::string_view prefix,
                                                   const std::vector<std::string>& tags,
                                                   bool was_shareable, bool now_shareable) const {
  if (was_shareable == now_shareable) return {};
  // The first served tag in sorted order ends the search, so a device with several served tags
  // still gives one line: with web and api both served, the line names api.
  for (const std::string& tag : md::sorted(tags)) {
    auto s = served.find(tag);
    if (s == served.end() || !s->second) continue;
    auto phrase = shared.find(tag);
    return {fmt::format(
        "{}: {} {} it (it carries the tag {}; a tag grant serves shareable zones only, decision "
        "447)",
        prefix, phrase == shared.end() ? "" : phrase->second,
        now_shareable ? "now serves" : "no longer serves", tag)};
  }
  return {};
}

Result<tagUses> readTagUses(const Context& ctx, store::Tx& tx, Time /*now*/) {
  // Only what the guards ask of the tag world: grants, egress scopes, rules
  // and zones. Devices, codes and certificates aren't needed here, and an
  // enrolment in a large org must not read them.
  tagUses u;
  std::string org = tx.OrgText();
  // A zone open to techs only is indexed as not shareable, whatever its shareable flag says.
  for (const db::NetZone& z : KORVEL_TRY(db::ListNetZones(ctx, tx, org)))
    u.shareable[z.name] = z.shareable && !z.techs_only;

  for (const db::Grant& g : KORVEL_TRY(db::ListGrants(ctx, tx, tx.Org()))) {
    if (!GrantLive(g.state)) continue;
    // On a grant the org gives, resources.groups are the org's own tags, and they go into both
    // shared and served. A received grant fills shared alone, so its tags restrict tag changes but
    // don't block a zone move.
    if (g.my_role != GrantSide::kGrantee) {
      grantResources r = KORVEL_TRY(decodeGrantResources(g));
      for (const std::string& tag : r.groups) {
        // Plain assignment, so the grant listed last supplies the phrase when several use the same
        // tag.
        u.shared[tag] = "the grant " + g.id;
        u.served[tag] = true;
      }
      for (const std::string& dev : r.devices) u.servedDevs[dev] = g.id;
      continue;
    }
    // With grantee_groups [korvel:partner-picks] and use_groups [picked], the tag indexed is
    // picked. With [korvel:partner-picks, theirs], both entries are indexed as they stand and
    // use_groups is ignored.
    bool picks = g.grantee_groups.size() == 1 && g.grantee_groups[0] == md::kPartnerPicks;
    for (const std::string& tag : picks ? g.use_groups : g.grantee_groups)
      u.shared[tag] = "the received grant " + g.id;
  }

  for (const db::EgressRow& e : KORVEL_TRY(db::ListEgressRows(ctx, tx, org))) {
    if (e.status == EgressStatus::kRetired) continue;
    EgressScope scope = KORVEL_TRY(ParseEgressScope(e.device_scope.text));
    // try_emplace leaves an existing phrase alone: a tag used by a grant and by an egress scope is
    // reported as the grant's.
    for (const std::string& tag : scope.groups)
      u.shared.try_emplace(tag, "the egress scope of " + e.name);
  }

  for (const db::FirewallRule& r : KORVEL_TRY(db::ListFirewallRules(ctx, tx, org))) {
    md::selectorGroups sel;
    // A selector that doesn't decode fails the whole read, so no guard decides from an index that
    // lacks a rule's tags.
    if (r.to_selector && !md::emptyJSON(r.to_selector->text))
      if (Status st = json::Unmarshal(r.to_selector->text, &sel); !st)
        return Fail(Error::Prefix(fmt::format("core: rule {} to_selector", r.id), st.error()));
    for (const std::string& tag : r.from_groups) u.rules.try_emplace(tag, r.id);
    for (const std::string& tag : sel.groups) u.rules.try_emplace(tag, r.id);
  }
  return u;
}

std::pair<std::vector<std::string>, std::vector<std::string>> tagDiff(
    const std::vector<std::string>& current, const std::vector<std::string>& next) {
  // One side is sorted and deduplicated, the other just searched. From current {b, a, c, c} to
  // next {d, a, d, e} this gives added {d, e} and removed {b, c}.
  std::vector<std::string> added, removed;
  for (const std::string& t : md::sorted(next))
    if (!md::contains(current, t)) added.push_back(t);
  for (const std::string& t : md::sorted(current))
    if (!md::contains(next, t)) removed.push_back(t);
  return {std::move(added), std::move(removed)};
}

Result<std::vector<std::string>> mayChangeMembership(const tagUses& uses, std::string_view actor,
                                                     bool tech,
                                                     const std::vector<std::string>& next_tags,
                                                     std::string_view next_zone,
                                                     const db::Device& device) {
  // Tags the device keeps are in neither list, so a Tech may edit other tags on a device that
  // already carries a granted one.
  auto [added, removed] = tagDiff(device.groups, next_tags);
  // An empty next_zone differs from a set zone and counts as a move for the Tech checks below,
  // though it gives no alert line.
  bool zone_moves = next_zone != device.zone;
  if (tech) {
    for (const auto* list : {&added, &removed})
      for (const std::string& tag : *list)
        if (auto s = uses.shared.find(tag); s != uses.shared.end())
          return Fail(Refusef(
              "{} uses the tag {}: putting a device into or out of it is the Admin's (decision "
              "444)",
              s->second, tag));
    if (zone_moves) {
      if (auto g = uses.servedDevs.find(device.id); g != uses.servedDevs.end())
        return Fail(Refusef(
            "the grant {} serves {}: moving it to another zone changes what the partner reaches, "
            "the Admin's (decision 444)",
            g->second, device.id));
      // Both the old and the new tags are looked at, so changing tags in the same call doesn't get
      // a move past the check. Only served tags matter here: an egress scope's tag doesn't stop a
      // move.
      for (const auto* list : {&device.groups, &next_tags})
        for (const std::string& tag : *list)
          if (auto s = uses.served.find(tag); s != uses.served.end() && s->second) {
            auto phrase = uses.shared.find(tag);
            return Fail(Refusef(
                "{} carries the tag {}, which {} serves: moving it to another zone changes what "
                "the partner reaches, the Admin's (decision 444)",
                device.id, tag, phrase == uses.shared.end() ? "" : phrase->second));
          }
    }
  }

  std::vector<std::string> lines;
  // A shared use wins over a rule: a tag that a grant and a rule both name gives just the grant's
  // line. A rule on its own is worth a line for a Tech's change, not for an Admin's.
  auto alert = [&](const std::vector<std::string>& tags, std::string_view verb_form) {
    std::string verb = fmt::format(fmt::runtime(verb_form), device.id);
    for (const std::string& tag : tags) {
      if (auto s = uses.shared.find(tag); s != uses.shared.end())
        lines.push_back(
            fmt::format("{} {} the tag {}, which {} uses", actor, verb, tag, s->second));
      else if (auto r = uses.rules.find(tag); tech && r != uses.rules.end() && !r->second.empty())
        lines.push_back(fmt::format("Tech {} {} the tag {}, which the rule {} names", actor, verb,
                                    tag, r->second));
    }
  };
  alert(added, "put {} into");
  alert(removed, "took {} out of");

  // Judged by the tags the device ends up with, and only for kinds PeopleKind accepts, so a
  // gateway's move gives no line.
  if (!next_zone.empty() && zone_moves && PeopleKind(device.kind)) {
    // A zone missing from the index counts as not shareable, so a move from a shareable zone to an
    // unknown one reads as "no longer serves".
    auto shareable = [&](std::string_view zone) {
      auto z = uses.shareable.find(zone);
      return z != uses.shareable.end() && z->second;
    };
    std::string prefix =
        fmt::format("{} moved {} from zone {} to {}", actor, device.id, device.zone, next_zone);
    for (std::string& l :
         uses.servedMoveAlerts(prefix, next_tags, shareable(device.zone), shareable(next_zone)))
      lines.push_back(std::move(l));
  }
  return lines;
}

Result<std::vector<db::Device>> zoneMembers(const Context& ctx, store::Tx& tx,
                                            std::string_view zone) {
  std::vector<db::Device> members;
  // Filtered in memory from the org's full device list, whose order is kept.
  for (db::Device& d : KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org())))
    if (d.zone == zone) members.push_back(std::move(d));
  return members;
}

Result<std::vector<std::string>> zoneServeAlerts(const Context& ctx, store::Tx& tx, Time now,
                                                 std::string_view prefix, bool was_shareable,
                                                 const std::vector<db::Device>& members,
                                                 bool now_shareable) {
  if (was_shareable == now_shareable || members.empty()) return std::vector<std::string>{};
  tagUses uses = KORVEL_TRY(readTagUses(ctx, tx, now));
  std::vector<std::string> lines;
  for (const db::Device& d : members) {
    if (!PeopleKind(d.kind)) continue;
    // The device id goes into the prefix because the zone's change is the same for all members;
    // each gives at most one line.
    for (std::string& l : uses.servedMoveAlerts(fmt::format("{} ({})", prefix, d.id), d.groups,
                                                was_shareable, now_shareable))
      lines.push_back(std::move(l));
  }
  return lines;
}

Result<std::vector<std::string>> MembershipAtEnrol(const Context& ctx, store::Tx& tx, Time now,
                                                   const DeviceID& device,
                                                   const db::JoinCode& code) {
  if (code.groups.empty()) return std::vector<std::string>{};
  tagUses uses = KORVEL_TRY(readTagUses(ctx, tx, now));
  bool tech = !code.creator_role || *code.creator_role == VerbRole::kTech;
  // The row before the change is a blank device with just the new id, so all the code's tags come
  // out as added. The empty next_zone passed below keeps the zone alert out.
  db::Device fresh;
  fresh.id = device.Text();
  return mayChangeMembership(uses, fmt::format("a join code ({})", code.created_by), tech,
                             code.groups, "", fresh);
}

Status mayMintMembership(const Context& ctx, store::Tx& tx, Time now, bool tech,
                         const std::vector<std::string>& tags) {
  // An Admin's code is let through without building the index. Tags that only a rule names aren't
  // refused to a Tech either.
  if (!tech || tags.empty()) return Ok();
  tagUses uses = KORVEL_TRY(readTagUses(ctx, tx, now));
  for (const std::string& tag : tags)
    if (auto s = uses.shared.find(tag); s != uses.shared.end())
      return Fail(Refusef("{} uses the tag {}: a code carrying it is the Admin's (decision 444)",
                          s->second, tag));
  return Ok();
}

void NotifyMembership(Core& c, const Context& ctx, const OrgID& org,
                      std::vector<std::string> lines) {
  if (lines.empty()) return;
  // Comes before the batch check, so a dry run doesn't use up the ticket's one notice.
  if (store::IsDryRun(ctx)) return;
  // Returns before the batch check as well: a change that rolls back leaves the ticket unused, and
  // another item can still notify. The callback holds org and lines by value because it runs after
  // this call has returned, but c by reference, so the Core must outlive it.
  if (store::InShared(ctx)) {
    // A notice is lost when it can't be queued: the change stays committed.
    (void)store::AfterCommit(ctx,
                             [&c, org, lines = std::move(lines)](const Context& after) -> Status {
                               NotifyMembership(c, after, org, lines);
                               return Ok();
                             });
    return;
  }
  if (const batchItem* item = BatchItemOf(ctx)) {
    // The lines of later items in the batch are dropped here, not collected; the line added below
    // tells readers where to find them.
    if (!md::firstOfBatch(item->Ticket, Clock(c))) return;
    lines.push_back("(the first change of a batch: the audit log lists every item)");
  }
  c.Integrations->Notify(ctx, org, "tag-membership-change",
                         fmt::format("{}", fmt::join(lines, "; ")));
}

Result<std::vector<std::string>> SwitchOffTechs(const Context& ctx, store::Tx& tx,
                                                const std::vector<std::string>& tags) {
  std::map<std::string, db::Group, std::less<>> listed;
  // The map node builds its key before its value, so the name is copied out before g is moved
  // from.
  for (db::Group& g : KORVEL_TRY(db::ListGroupRows(ctx, tx, tx.Org())))
    listed.emplace(g.name, std::move(g));
  std::vector<std::string> off;
  for (const std::string& tag : md::sorted(tags)) {
    auto g = listed.find(tag);
    // Tags without a row and tags already off are passed over, so the result names just the tags
    // whose flag this call changed.
    if (g == listed.end() || !g->second.techs_may_apply) continue;
    KORVEL_TRY(db::SetGroupTechs(ctx, tx, db::SetGroupTechsParams{tx.Org(), tag, false}));
    off.push_back(tag);
  }
  if (off.empty()) return off;
  // Must follow the writes above, in the same transaction, so that the setting is rebuilt from the
  // new flags. With nothing switched it isn't run and the stored setting stays as it is.
  KORVEL_TRY(syncTechMintable(ctx, tx));
  return off;
}

Status lockTags(const Context& ctx, store::Tx& tx, const std::vector<std::string>& tags) {
  if (tags.empty()) return Ok();
  // The lock is shared, so membership changes on the same tag don't block one another, while
  // deleting the row waits until this transaction ends.
  KORVEL_TRY(db::LockGroupsForShare(ctx, tx, db::LockNamesParams{tx.OrgID, md::sorted(tags)}));
  return Ok();
}

}  // namespace korvel::core
