// How far an org lets a person's SSO sign-in approve their own new admin
// device (admin_device_approval), the rule that allows one device, and the
// approval itself. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/org/settings.h"

namespace korvel::store {
class Tx;
}
namespace korvel::auth {
struct OIDCClaims;
}

namespace korvel::core {

struct Core;

// The modes, strictest first.
inline constexpr std::string_view kAdminDeviceManual = "manual";
inline constexpr std::string_view kAdminDeviceComputers = "oidc-auto-computers";
inline constexpr std::string_view kAdminDeviceAuto = "oidc-auto";

// The mode a settings map holds: unset "oidc-auto", anything that is not a
// mode "manual".
std::string adminDeviceModeOf(const SettingsMap& m);
// The mode of the transaction's org, from its effective settings.
Result<std::string> adminDeviceMode(const Context& ctx, store::Tx& tx);

// The id of the rule that lets this sign-in approve the key as an admin
// device of org (the signing-in person's home), or empty: no claims, mode
// "manual", a key not recorded with a kind, a browser key outside
// "oidc-auto", or no matched rule for this org with auto_approve_devices.
// Never fails: every doubt leaves the device pending for an Admin.
std::string adminDeviceAutoRule(Core& c, const Context& ctx, std::string_view org,
                                std::string_view mode, const auth::OIDCClaims* claims,
                                std::string_view kid);

// Approves the person's pending admin-device request for kid in the
// transaction's org through rule_id, audits it and answers the notice text
// for the org's Admins; empty text when no pending row of that person
// changed.
Result<std::string> autoApproveAdminDevice(Core& c, const Context& ctx, store::Tx& tx,
                                           std::string_view kid, std::string_view user_id,
                                           const auth::OIDCClaims& claims, std::string_view rule_id,
                                           std::string_view mode);

}  // namespace korvel::core
