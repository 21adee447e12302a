// How far an org lets a person's SSO sign-in approve their own new admin
// device (admin_device_approval), the rule that allows one device, and the
// approval itself. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/identity/admindevice_mode.h"
#include "core/org/settings.h"

namespace korvel::store {
class Tx;
}
namespace korvel::auth {
struct OIDCClaims;
}

namespace korvel::core {

struct Core;

// The settings as the platform bounds them, each a JSON string: the
// admin-device mode as read, the write window and its browser form as
// they take effect, and the tech lifetimes over 10h shown as capped.
// Absent settings stay absent.
std::optional<SettingsMap> EffectiveSettings(std::optional<SettingsMap> m);
// The org's settings as org settings shows them, read in its transaction:
// the stored values over the defaults, bounded as EffectiveSettings says,
// with the tech lifetimes as stored so that a value above the platform's
// floor is seen (and shown capped) rather than hidden.
Result<SettingsMap> ShownSettings(Core& c, const Context& ctx, const OrgID& org_id);

struct ModeChange {
  std::string from;
  std::string to;
};
// Sets the org's admin_device_approval to value (JSON text) for actor. Only
// an Owner (or the operator: is_owner) loosens it; version, when not empty,
// must still be the settings' version. Written and audited also when
// unchanged.
Result<ModeChange> SetAdminDeviceApproval(Core& c, const Context& ctx, const OrgID& org,
                                          std::string_view value, bool is_owner,
                                          std::string_view actor, std::string_view version);

// The id of the rule that lets this sign-in approve the key as an admin
// device of org (the signing-in person's home), or empty: no claims, mode
// "manual", a key not recorded with a kind, a browser key outside
// "oidc-auto", or no matched rule for this org with auto_approve_devices.
// Never fails: every doubt leaves the device pending for an Admin.
std::string adminDeviceAutoRule(Core& c, const Context& ctx, const OrgID& org,
                                std::string_view mode, const auth::OIDCClaims* claims,
                                const KeyID& kid);

// Approves the person's pending admin-device request for kid in the
// transaction's org through rule_id, audits it and answers the notice text
// for the org's Admins; empty text when no pending row of that person
// changed.
Result<std::string> autoApproveAdminDevice(Core& c, const Context& ctx, store::Tx& tx,
                                           const KeyID& kid, const PersonID& user_id,
                                           const auth::OIDCClaims& claims, std::string_view rule_id,
                                           std::string_view mode);

}  // namespace korvel::core
