/*
 * Adds one tag to a set of devices or takes it off, and works out which firewall rules start or
 * stop applying as a result. ChangeGroupMembers judges its arguments first, then in one
 * transaction locks the devices and the tag, reads the tag's uses and the rules once, and goes
 * through the devices in turn. Each device is checked, compared, written and audited, or noted as
 * unchanged. The guard's notice lines are gathered along the way and sent only after the
 * transaction has succeeded.
 */
#include "core/netpolicy/group_members.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_impl.h"
#include "core/core.h"
#include "core/device/device.h"
#include "core/identity/actor_role.h"
#include "core/netpolicy/groups.h"
#include "core/netpolicy/groups_list.h"
#include "core/netpolicy/membership.h"
#include "core/netpolicy/names.h"
#include "core/org/v0guard.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/group_members.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace group_members {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// One such record is written per changed device, with its full tag lists rather than the
// difference.
struct auditDetail {
  std::string tag;
  std::vector<std::string> before;
  std::vector<std::string> after;
};
BOOST_DESCRIBE_STRUCT(auditDetail, (), (tag, before, after))

bool carries(const std::vector<std::string>& tags, std::string_view tag) {
  return std::ranges::find(tags, tag) != tags.end();
}

// The tags with every occurrence of tag dropped and, for add, tag appended;
// the others keep their order and repeats.
std::vector<std::string> nextTags(const std::vector<std::string>& before, std::string_view tag,
                                  bool add) {
  std::vector<std::string> out;
  for (const std::string& t : before)
    if (t != tag) out.push_back(t);
  if (add) out.emplace_back(tag);
  return out;
}

// Fills the change's rule lists from each rule's sides before and after.
void ruleLists(GroupMemberChange& ch, const std::vector<db::FirewallRule>& rules,
               const groupWorld& w) {
  for (const db::FirewallRule& r : rules) {
    const std::vector<std::string>& to = w.toGroupsOf(r.id);
    // The sides are compared one by one, so a rule counts as starting even if its other side held
    // all along. With from {db} and to {web}, adding db to a device tagged {web} starts the from
    // side while the to side stays true.
    auto [from_was, to_was] = ruleHolds(r.from_groups, to, ch.before);
    auto [from_now, to_now] = ruleHolds(r.from_groups, to, ch.after);
    // More tags can only make a side hold and fewer can only end it, so an add fills rules_start
    // alone and a remove rules_stop alone.
    if ((from_now && !from_was) || (to_now && !to_was)) ch.rules_start.push_back(r.id);
    if ((from_was && !from_now) || (to_was && !to_now)) ch.rules_stop.push_back(r.id);
  }
}

}  // namespace group_members

std::pair<bool, bool> ruleHolds(const std::vector<std::string>& from_groups,
                                const std::vector<std::string>& to_groups,
                                const std::vector<std::string>& tags) {
  // all_of is true for an empty list, so without the empty check a rule with no from-groups would
  // hold for every device. any_of is already false for an empty list.
  bool from = !from_groups.empty() && std::ranges::all_of(from_groups, [&](const auto& g) {
    return group_members::carries(tags, g);
  });
  bool to = std::ranges::any_of(to_groups,
                                [&](const auto& g) { return group_members::carries(tags, g); });
  return {from, to};
}

Result<GroupMembersResult> ChangeGroupMembers(Core& c, const Context& ctx, const OrgID& org,
                                              std::string_view tag,
                                              const std::vector<std::string>& device_ids, bool add,
                                              std::string_view actor, const CallerRole& role) {
  // Repeats go before the limit is judged: 25 ids of which 5 are repeats count as 20 and pass.
  std::vector<std::string> ids = dedupe(device_ids);
  if (ids.empty()) return Fail(Refusef("name at least one device (--device a,b,...)"));
  if (ids.size() > kGroupMembersMax)
    return Fail(Refusef("at most {} devices at a time; {} given", kGroupMembersMax, ids.size()));
  if (BuiltInGroup(tag)) return Fail(Refusef("{} is a built-in tag: it is never set by hand", tag));
  // The switch below binds Techs on removal as well as on adding.
  bool tech = !role.AdminOrAbove();
  std::string verb = add ? "group.add" : "group.remove";
  std::string name(tag);

  GroupMembersResult out;
  std::vector<std::string> lines;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out = GroupMembersResult{.tag = name};
    // Cleared with the result, so that lines from an earlier run of this body can't reach the
    // notice.
    lines.clear();
    KORVEL_TRY(V0Guard(ctx, tx, "device.set"));
    // Device rows are locked before the tag's row, as in DeleteGroup; swapping the two here would
    // let the calls deadlock.
    KORVEL_TRY(db::LockDevicesByID(ctx, tx, {.org_id = tx.OrgID, .ids = ids}));
    KORVEL_TRY(RequireListed(ctx, tx, verb, {name}));
    KORVEL_TRY(lockTags(ctx, tx, {name}));
    if (tech) {
      std::vector<std::string> mintable = KORVEL_TRY(TechMintable(ctx, tx));
      if (!group_members::carries(mintable, name))
        return Fail(Refusef(
            "a Tech applies only tags Techs may apply; {} isn't one (decision 443){}", name,
            mintable.empty() ? "; no tag here lets Techs apply it: an Admin runs `korvel group "
                               "create --name <tag> --techs`"
                             : ""));
    }
    tagUses uses = KORVEL_TRY(readTagUses(ctx, tx, Clock(c)));
    std::vector<db::FirewallRule> rules = KORVEL_TRY(db::ListFirewallRules(ctx, tx, tx.OrgText()));
    // Only the to-groups of this world are filled, which is all ruleLists asks of it.
    groupWorld w;
    KORVEL_TRY(w.readToGroups(rules));

    for (const std::string& id : ids) {
      auto d = db::GetDeviceForUpdate(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(id)});
      if (!d) {
        // A missing device fails the whole call, and the changes already made to earlier ids are
        // rolled back.
        if (Is(d.error(), store::kErrNoRows))
          return Fail(Error::Wrap(kErrNotFound, fmt::format("device {}", id)));
        return Fail(d.error());
      }
      KORVEL_TRY(roleMayAct(ctx, tx, *d));
      KORVEL_TRY(operatorOwned(ctx, tx, *d));
      std::vector<std::string> after = group_members::nextTags(d->groups, name, add);
      // Compared without regard to order or repeats. Adding tag to {tag, b} gives {b, tag}, which
      // is the same set, so nothing is written, audited or bumped and the stored order stays.
      if (dedupe(d->groups) == dedupe(after)) {
        out.unchanged.push_back(id);
        continue;
      }
      // Judged on the tags the device would have afterwards, and before the write; a refusal here
      // ends the call for all devices.
      std::vector<std::string> more =
          KORVEL_TRY(mayChangeMembership(uses, actor, tech, after, d->zone, *d));
      lines.insert(lines.end(), more.begin(), more.end());

      GroupMemberChange ch{.device = id, .name = d->name, .before = d->groups, .after = after};
      if (auto it = uses.shared.find(name); it != uses.shared.end()) ch.shared_by = it->second;
      group_members::ruleLists(ch, rules, w);
      // Zone, posture, profiles and name are handed back as read from the locked row, so only the
      // tags change.
      KORVEL_TRY(db::SetDevicePolicy(ctx, tx,
                                     {.org_id = tx.Org(),
                                      .id = id,
                                      .groups = after,
                                      .zone = d->zone,
                                      .posture = d->posture,
                                      .profiles = d->profiles,
                                      .name = d->name}));
      // Reads ch, so it has to stay ahead of the move into out.changed.
      Audit(ctx, tx, actor, verb, id,
            group_members::auditDetail{.tag = name, .before = ch.before, .after = ch.after});
      out.changed.push_back(std::move(ch));
    }
    // One bump covers the whole call, however many devices changed, and none happens if all were
    // as asked.
    if (!out.changed.empty()) KORVEL_TRY(Bump(ctx, tx));
    return Ok();
  }));
  // An error in the transaction has already returned above, so a rolled-back change sends no
  // notice.
  NotifyMembership(c, ctx, org, std::move(lines));
  return out;
}

}  // namespace korvel::core
