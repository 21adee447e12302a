// Signed discovery at GET /.well-known/korvel: the controller's id and
// key, the protocol versions and features offered, the server time and the
// current trust documents of the orgs a newcomer may look for, sealed by the
// controller key as a "disc" envelope; which orgs' documents are listed is
// the core's (core/org/discovery.h). Nothing is cached. The handler
// itself is declared in ops.h.
#pragma once

#include <string_view>

namespace korvel::deviceapi {

// The features discovery offers.
inline constexpr std::string_view kFeatures[] = {"watch.v1", "names.v1", "nft.v1"};

}  // namespace korvel::deviceapi
