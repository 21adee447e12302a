// The site-node listing the site-node release gate verified for this
// control's version (what the gate's Current answers), and every org's
// site_node_image pin, for the gate's re-check. No state; the pins are read
// in one instance transaction and one org transaction per org.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "releasemanifest/sitenode.h"

namespace korvel::core {

struct Core;

struct SiteNodeListing {
  std::string Version;
  int64_t Counter = 0;
  std::string Role;  // "release" or "canary"
  std::string Gateway;
  std::string Nat64;
  std::string RollbackOf;
  std::map<std::string, releasemanifest::FileEntry> Files;
  std::map<std::string, releasemanifest::HostFile> Host;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kJsonKeys{
      {{"Version", "version"},
       {"Counter", "counter"},
       {"Role", "role"},
       {"Gateway", "gateway_image"},
       {"Nat64", "nat64_image"},
       {"RollbackOf", "rollback_of"},
       {"Files", "files"},
       {"Host", "host"}}};
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"RollbackOf", "Files", "Host"};
};
BOOST_DESCRIBE_STRUCT(SiteNodeListing, (),
                      (Version, Counter, Role, Gateway, Nat64, RollbackOf, Files, Host))

// Org id -> pinned gateway digest, for the orgs whose site_node_image is a
// JSON string "sha256:" and 64 lower-case hex digits.
Result<std::map<std::string, std::string>> SiteNodePins(Core& c, const Context& ctx);

}  // namespace korvel::core
