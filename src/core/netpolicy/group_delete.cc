/*
 * Deletes a tag from an org's list in one transaction, or refuses with a text that says what still
 * names it. DeleteGroup locks the carrying devices and the tag's row, reads the org's policy state
 * into a groupWorld and hands that to namedBy. An empty answer lets it strip the tag device by
 * device, remove the row, write the audit line and bump the generation. An error at one of the
 * checked steps inside the transaction body undoes the work done so far.
 */
#include "core/netpolicy/group_delete.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ids.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/device/device.h"
#include "core/netpolicy/groups.h"
#include "core/netpolicy/groups_list.h"
#include "core/org/v0guard.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/devices.h"
#include "store/db/group_members.h"
#include "store/db/groups.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace group_delete {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The member names become the JSON keys of the audit detail, so renaming one changes what readers
// of the audit table find.
struct auditDetail {
  std::vector<std::string> devices;
  bool techs_may_apply = false;
};
BOOST_DESCRIBE_STRUCT(auditDetail, (), (devices, techs_may_apply))

bool names(const std::vector<std::string>& v, std::string_view tag) {
  return std::ranges::find(v, tag) != v.end();
}

// "2006-01-02 15:04Z".
std::string expiry(Time t) {
  // Seconds are dropped, not rounded: 04:05:59 UTC prints as 04:05Z.
  CivilTime c = Civil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute);
}

}  // namespace group_delete

// An empty result is what lets DeleteGroup go on. The order within a kind is that of the world's
// own vectors; nothing is sorted here.
std::vector<std::string> namedBy(const groupWorld& w, std::string_view tag) {
  std::vector<std::string> out;
  for (const db::FirewallRule& r : w.rules)
    if (group_delete::names(r.from_groups, tag) || group_delete::names(w.toGroupsOf(r.id), tag))
      out.push_back("rule " + r.id);
  for (const db::Grant& g : w.grants) {
    // The two sides keep their tags in different places: a received grant is judged by usedGroups,
    // another one by the tags it serves.
    if (receivedGrant(g)) {
      if (group_delete::names(usedGroups(g), tag)) out.push_back("received grant " + g.id);
    } else if (group_delete::names(w.servedOf(g.id), tag)) {
      out.push_back("grant " + g.id);
    }
  }
  for (const db::EgressRow& e : w.egress)
    if (group_delete::names(w.scopeOf(e.name), tag)) out.push_back("egress scope " + e.name);
  for (const db::JoinCode& code : w.codes)
    if (group_delete::names(code.groups, tag))
      out.push_back(fmt::format("a live {} join code (expires {})", code.kind,
                                group_delete::expiry(code.expires_at)));
  return out;
}

Result<GroupDeleteResult> DeleteGroup(Core& c, const Context& ctx, const OrgID& org,
                                      std::string_view tag, std::string_view actor) {
  if (BuiltInGroup(tag))
    return Fail(Refusef("{} is a built-in tag: every org has it, and it is never deleted", tag));
  std::string name(tag);
  GroupDeleteResult out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Assigning the whole record also clears whatever an earlier run of this body may have left in
    // it.
    out = GroupDeleteResult{.tag = name};
    KORVEL_TRY(V0Guard(ctx, tx, "device.set"));
    KORVEL_TRY(getListedRow(ctx, tx, name));
    // Devices come before the tag's row, the order ChangeGroupMembers uses too, so the two calls
    // can't deadlock by holding one and waiting for the other.
    KORVEL_TRY(db::LockDevicesCarrying(ctx, tx, {.org_id = tx.Org(), .name = name}));
    auto row = db::LockGroupRowForDelete(ctx, tx, {.org_id = tx.Org(), .name = name});
    if (!row) {
      if (Is(row.error(), store::kErrNoRows))
        return Fail(
            Error::Wrap(kErrNotFound, fmt::format("the tag {} isn't on the org's list", name)));
      return Fail(row.error());
    }

    groupWorld w = KORVEL_TRY(readGroupWorld(ctx, tx, tx.Org(), Clock(c)));
    // Nothing has been written at this point, so a refusal leaves the devices and the list as they
    // were.
    if (std::vector<std::string> by = namedBy(w, name); !by.empty())
      return Fail(
          Refusef("the tag {} is still named by {}: point them at another tag or remove them first "
                  "(`korvel group show --name {}`)",
                  name, fmt::join(by, ", "), name));

    std::vector<std::string> taken;
    for (const db::Device& listed : w.devices) {
      bool cert = group_delete::names(w.certOf(listed), name);
      if (!group_delete::names(listed.groups, name)) {
        // The tag is on the certificate alone, so there is no device row to change; the id is only
        // reported.
        if (cert) out.certs_only.push_back(listed.id);
        continue;
      }
      // The write below builds on this locked row, not on the copy listed in the world.
      db::Device d = KORVEL_TRY(db::GetDeviceForUpdate(
          ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(listed.id)}));
      KORVEL_TRY(operatorOwned(ctx, tx, d));
      // Every occurrence goes and the rest keep their order: {web, db, web} becomes {db}.
      std::vector<std::string> kept;
      for (const std::string& t : d.groups)
        if (t != name) kept.push_back(t);
      KORVEL_TRY(db::SetDevicePolicy(ctx, tx,
                                     {.org_id = tx.Org(),
                                      .id = d.id,
                                      .groups = kept,
                                      .zone = d.zone,
                                      .posture = d.posture,
                                      .profiles = d.profiles,
                                      .name = d.name}));
      out.devices.push_back({.id = d.id, .name = d.name, .cert_carries = cert});
      taken.push_back(d.id);
    }

    int64_t deleted = KORVEL_TRY(db::DeleteGroupRow(ctx, tx, {.org_id = tx.Org(), .name = name}));
    // The row was locked above, so exactly one must go; another count fails the transaction.
    if (deleted != 1)
      return Fail(Error::New(fmt::format("core: group delete {}: {} rows", name, deleted)));
    // Run after the row is gone, so the list of tags Techs may apply is rebuilt without it: desk
    // and field become desk.
    if (row->techs_may_apply) KORVEL_TRY(syncTechMintable(ctx, tx));
    Audit(ctx, tx, actor, "group.delete", name,
          group_delete::auditDetail{.devices = taken, .techs_may_apply = row->techs_may_apply});
    // Only a changed device row moves the generation; certificates that still carry the tag don't.
    if (!taken.empty()) KORVEL_TRY(Bump(ctx, tx));
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
