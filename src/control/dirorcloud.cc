#include "control/dirorcloud.h"

#include <fmt/format.h>

namespace korvel::control {

Status dirOrCloud(std::string_view section, std::string_view dir_key, std::string_view cloud_key,
                  std::string_view dir, std::string_view cloud, std::string_view client_id) {
  if (dir.empty() == cloud.empty())
    return Fail(fmt::format("{}: name one of {} or {}", section, dir_key, cloud_key));
  if (!dir.empty() && !client_id.empty())
    return Fail(fmt::format("{}: client_id is for {}", section, cloud_key));
  return Ok();
}

}  // namespace korvel::control
