// The rows of the settings registry, built once by Registry(); internal to
// the settings module.
#pragma once

#include <vector>

#include "settings/registry.h"

namespace korvel::settings::detail {

// The 47 rows in registry order, presets filled.
std::vector<Setting> BuildRegistry();

}  // namespace korvel::settings::detail
