// The rule the directory-or-cloud sections share: exactly one of a local
// directory and a cloud location, and a managed identity's client_id only
// beside the cloud location.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvel::control {

// "<section>: name one of <dir_key> or <cloud_key>", then "<section>:
// client_id is for <cloud_key>".
Status dirOrCloud(std::string_view section, std::string_view dir_key, std::string_view cloud_key,
                  std::string_view dir, std::string_view cloud, std::string_view client_id);

}  // namespace korvel::control
