// How far an org lets a person's SSO sign-in approve their own new admin
// device (admin_device_approval): the modes and the mode an org's settings
// hold, which session resolution and the admin-device approval both read.
// Safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/org/settings.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// The modes, strictest first.
inline constexpr std::string_view kAdminDeviceManual = "manual";
inline constexpr std::string_view kAdminDeviceComputers = "oidc-auto-computers";
inline constexpr std::string_view kAdminDeviceAuto = "oidc-auto";

inline constexpr std::array<std::string_view, 3> kAdminDeviceModes = {
    kAdminDeviceManual, kAdminDeviceComputers, kAdminDeviceAuto};

// The mode a settings map holds: unset "oidc-auto", anything that is not a
// mode "manual".
std::string adminDeviceModeOf(const SettingsMap& m);
// The mode of the transaction's org, from its effective settings.
Result<std::string> adminDeviceMode(const Context& ctx, store::Tx& tx);

}  // namespace korvel::core
