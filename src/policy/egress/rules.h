// The egress rules: names and catalog keys, validation of egress prefixes and
// catalog entries, resolution of a row's prefixes and anchor gateways, and the
// predecessor's projected egress entry. Pure functions: safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "policy/egress/refusal.h"
#include "policy/egress/text.h"
#include "render/profile/v0compat.h"

namespace korvel::policy::egress {

// A prefix already in use that new prefixes must not overlap.
struct Existing {
  std::string Label;  // how problems name it; "existing" when empty
  std::string CIDR;
};

// One egress catalog entry as JSON.
struct CatalogEntry {
  std::string kind;  // "vendor"
  std::string vendor;
  std::vector<std::string> cidrs;
};
BOOST_DESCRIBE_STRUCT(CatalogEntry, (), (kind, vendor, cidrs))

// The rules' context: the predecessor-compatible render profile.
struct Policy {
  render::profile::V0Profile Profile;

  // Every problem of the prefix texts, in the order found; empty when all are
  // fit. floor 0 means the profile's; endpoints are "address[:port]" texts.
  std::vector<std::string> ValidateCIDRs(const std::vector<std::string>& cidrs,
                                         const std::vector<std::string>& endpoints, int floor,
                                         const std::vector<Existing>& existing) const;
  // The problems of a new catalog entry under key (nullopt: not an object).
  std::vector<std::string> ValidateCatalogEntry(std::string_view key,
                                                const std::optional<CatalogEntry>& entry,
                                                const std::vector<std::string>& endpoints,
                                                const std::vector<Existing>& existing) const;
  // The projected egress entry, or a Refusal when the status does not render.
  Result<render::profile::EgressEntry> BuildProjectionEntry(
      std::string name, std::vector<std::string> cidrs, std::string status,
      std::vector<std::string> anchor_sites, std::vector<std::string> via,
      std::vector<std::string> device_scope) const;
};

// True iff s is 1 to 63 lower-case letters, digits and hyphens, not starting
// with a hyphen.
bool SlugOK(std::string_view s);

using Catalog = std::map<std::string, std::optional<CatalogEntry>, std::less<>>;

// A row's prefix texts: its own, or those of the catalog entry it names (it
// must carry exactly one of the two). Refuses with a Refusal.
Result<std::vector<std::string>> ResolveRowCIDRs(const Catalog& catalog, std::string_view row,
                                                 std::string_view catalog_ref,
                                                 const ListValue& cidrs);

// The gateways of the anchor sites in the client's predecessor policy, each
// once, in order of first appearance. Refuses with a Refusal.
Result<std::vector<std::string>> ResolveVia(const std::vector<std::string>& anchor_sites,
                                            const render::profile::V0Policy& policy);

}  // namespace korvel::policy::egress

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::policy::egress::CatalogEntry);
