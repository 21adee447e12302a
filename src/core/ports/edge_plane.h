// The records of the edge plane: one site node's Ignition request.
#pragma once

#include <string>

namespace korvel::core {

// One site node's Ignition request.
struct EdgeIgnitionReq {
  std::string org, kind, name, site, image, control_url, window, nat64_image, public_addr, mac,
      host;
  bool move_host = false;
  std::string actor, actor_role;
};

}  // namespace korvel::core
