#include "registry/state.h"

#include <algorithm>
#include <set>

#include "registry/statement.h"

namespace korvel::registry {

const OrgState* State::Org(std::string_view id) const {
  auto it = orgs.find(std::string(id));
  return it == orgs.end() ? nullptr : &it->second;
}

Result<protocol::PublicKey> OrgState::OwnerKey() const { return owner.key(); }

std::vector<CAState> OrgState::ActiveCAs() const {
  std::vector<CAState> out;
  for (const auto& [sha, ca] : cas)  // the map keeps ca_sha in byte order
    if (!ca.retired) out.push_back(ca);
  return out;
}

bool OrgState::policyMet(const Parsed& p) const {
  if (policy.k <= 0) return false;
  // Each key counts once, however often the policy lists it: one Owner's
  // signature must never stand for two.
  std::set<std::string> met;
  for (const std::string& kid : policy.keys) {
    auto it = owner_keys.find(kid);
    if (it != owner_keys.end() && p.SigBy(kRoleOwner, it->second)) met.insert(kid);
  }
  return static_cast<int64_t>(met.size()) >= policy.k;
}

}  // namespace korvel::registry
