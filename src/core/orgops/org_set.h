// The org set verb: one org setting written in one org transaction with the
// steps that follow from it above the org lifecycle, in this order: a
// default zone is checked against the org's zones (and stored as the zone
// names it), tech_mintable goes to the tags' switches instead of a row, and
// a change of outside_local_approval starts or ends the local-approval
// period. Functions keep no state; safe from any thread.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/org/settings.h"

namespace korvel::core {

struct Core;

// Sets one setting.
Result<SettingChange> SetOrgSettingChange(Core& c, const Context& ctx, const OrgID& org,
                                          const SettingWrite& w, std::string_view actor,
                                          bool is_owner);
// SetOrgSettingChange with no version, acting as an Owner.
Status SetOrgSetting(Core& c, const Context& ctx, const OrgID& org, std::string_view key,
                     std::string_view actor, std::string_view value);

}  // namespace korvel::core
