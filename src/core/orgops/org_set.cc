/*
 * Checks the key, value and version first, then reads the old value, writes the new one and closes
 * the change inside one InOrg transaction, so an error in a later step undoes the writes before
 * it.
 */
#include "core/orgops/org_set.h"

#include <string>
#include <utility>

#include "core/access/outsidelocalswitch.h"
#include "core/core.h"
#include "core/netpolicy/groups_verbs.h"
#include "core/netpolicy/zones.h"
#include "store/store.h"

namespace korvel::core {

Result<SettingChange> SetOrgSettingChange(Core& c, const Context& ctx, const OrgID& org,
                                          const SettingWrite& w, std::string_view actor,
                                          bool is_owner) {
  const std::string_view key = w.key, value = w.value, version = w.version;
  std::string out = KORVEL_TRY(PreCheckOrgSetting(ctx, c, key, value, version));
  SettingChange change;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    change.old_text = KORVEL_TRY(openSettingChange(ctx, tx, org, key, out, version, is_owner));
    // Reassigns out, so the write and the closing step both use the zone step's form and not the
    // caller's text.
    if (key == "default_zone" || key == "default_nat_zone")
      out = KORVEL_TRY(checkDefaultZone(ctx, tx, out));
    if (key == "require_sso") out = KORVEL_TRY(checkRequireSSO(ctx, tx, org, out));
    if (key != "tech_mintable")
      KORVEL_TRY(writeOrgSetting(ctx, tx, org, key, out));
    else
      KORVEL_TRY(applyTechMintable(ctx, tx, out, Clock(c)));
    // Needs old_text, so it must stay after openSettingChange: the step gets the shown text from
    // before and after the change.
    if (key == "outside_local_approval")
      KORVEL_TRY(
          outsideLocalSwitched(c, ctx, tx, org, change.old_text, SettingShown(key, out), actor));
    change.new_text = KORVEL_TRY(closeSettingChange(ctx, tx, actor, key, out));
    return Ok();
  }));
  return change;
}

Status SetOrgSetting(Core& c, const Context& ctx, const OrgID& org, std::string_view key,
                     std::string_view actor, std::string_view value) {
  // Leaves version empty, so keys that demand a version are refused on this path.
  KORVEL_TRY(SetOrgSettingChange(c, ctx, org, {.key = key, .value = value}, actor, true));
  return Ok();
}

}  // namespace korvel::core
