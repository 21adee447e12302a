#include "core/ports/sitenode_release.h"

#include "core/service/errors.h"

namespace korvel::core::ports {

bool SiteNodeRelease::Gates() const { return false; }

Result<std::shared_ptr<const SiteNodeListing>> SiteNodeRelease::Current() const {
  return Fail(NotBuilt("SiteNodeRelease"));
}

std::shared_ptr<const SiteNodeRelease> NoSiteNodeRelease() {
  static const std::shared_ptr<const SiteNodeRelease> none = std::make_shared<SiteNodeRelease>();
  return none;
}

}  // namespace korvel::core::ports
