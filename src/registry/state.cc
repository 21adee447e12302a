#include "registry/state.h"

namespace korvel::registry {

const OrgState* State::Org(std::string_view id) const {
  auto it = orgs.find(std::string(id));
  return it == orgs.end() ? nullptr : &it->second;
}

}  // namespace korvel::registry
