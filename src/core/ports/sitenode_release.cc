/*
 * Answers that no gate runs, as an outer std::nullopt; a Result holding a null pointer would mean
 * a gate without a listing yet.
 */
#include "core/ports/sitenode_release.h"

namespace korvel::core::ports {

std::optional<Result<std::shared_ptr<const SiteNodeListing>>> DefaultSiteNodeRelease::Listing()
    const {
  return std::nullopt;
}

std::shared_ptr<const SiteNodeRelease> NoSiteNodeRelease() {
  static const std::shared_ptr<const SiteNodeRelease> none =
      std::make_shared<DefaultSiteNodeRelease>();
  return none;
}

}  // namespace korvel::core::ports
