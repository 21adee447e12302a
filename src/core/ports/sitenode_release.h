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

#include <memory>
#include <optional>

#include "base/error.h"

namespace korvel::core {

struct SiteNodeListing;  // (core/edge/sitenode.h)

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
