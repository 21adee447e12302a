// The site-node release gate of the core service: the verified
// "korvel-site-node" listing of this control's own version, which site-node
// images are checked against. Core holds one, never null; the control role
// installs the built gate (src/release/) at start-up when a release store
// and root are configured. Listing may be called from any task at the same
// time.
//
// SiteNodeRelease is the interface; DefaultSiteNodeRelease, the default, is
// no gate:
// its listing is none, and site-node images are then accepted unchecked
// unless the control requires a listing.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "releasemanifest/sitenode.h"

namespace korvel::core {

// A verified "korvel-site-node" listing: its version and counter, the
// node images and the files it names.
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

// What `edge site-node show` answers for an org.
struct SiteNodeShow {
  bool Verified = false;
  std::string Why;
  std::optional<SiteNodeListing> Listing;
  std::string OrgImage;
  bool Listed = false;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kJsonKeys{
      {{"Verified", "verified"},
       {"Why", "why"},
       {"Listing", "listing"},
       {"OrgImage", "org_image"},
       {"Listed", "org_image_listed"}}};
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"Why", "Listing", "OrgImage"};
};
BOOST_DESCRIBE_STRUCT(SiteNodeShow, (), (Verified, Why, Listing, OrgImage, Listed))

namespace ports {

class SiteNodeRelease {
 public:
  virtual ~SiteNodeRelease() = default;

  // The gate's answer: its current verified listing (null while it has
  // none) or why it has none; std::nullopt where no gate runs here.
  virtual std::optional<Result<std::shared_ptr<const SiteNodeListing>>> Listing() const = 0;
};

// The default: no gate.
class DefaultSiteNodeRelease final : public SiteNodeRelease {
 public:
  std::optional<Result<std::shared_ptr<const SiteNodeListing>>> Listing() const override;
};

// The one shared DefaultSiteNodeRelease.
std::shared_ptr<const SiteNodeRelease> NoSiteNodeRelease();

}  // namespace ports
}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::SiteNodeListing);
KORVEL_JSON_EXTERN(Marshal, korvel::core::SiteNodeShow);
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::SiteNodeShow);
