// The console origins of the access settings, from the configuration's
// console section checked against the passkey relying party's origins.
#pragma once

#include "base/error.h"
#include "control/config.h"
#include "core/config/access_config.h"

namespace korvel::control {

// No console section: no origins. Otherwise the section, when the console
// check (core/identity/browser.h) accepts it against rp.origins (none without
// rp); its refusal unchanged.
Result<core::ConsoleOrigins> consoleConfig(const Config& cfg);

}  // namespace korvel::control
