// The site-node release gate of the core service: the verified
// "korvel-site-node" listing of this control's own version, which site-node
// images are checked against. Core holds one, never null; the control role
// installs the built gate (src/release/) at start-up when a release store
// and root are configured. Both methods may be called from any task at
// the same time.
//
// The default is no gate: Gates() is false, and site-node images are then
// accepted unchecked unless the control requires a listing.
#pragma once

#include <memory>

#include "base/error.h"

namespace korvel::core {

struct SiteNodeListing;  // (core/edge/sitenode.h)

namespace ports {

class SiteNodeRelease {
 public:
  virtual ~SiteNodeRelease() = default;

  // Whether a gate runs here.
  virtual bool Gates() const;
  // The gate's current verified listing; null while it has none. The
  // default refuses (callers ask Gates() first).
  virtual Result<std::shared_ptr<const SiteNodeListing>> Current() const;
};

// The default: no gate.
std::shared_ptr<const SiteNodeRelease> NoSiteNodeRelease();

}  // namespace ports
}  // namespace korvel::core
