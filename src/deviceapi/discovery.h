// Signed discovery at GET /.well-known/korvel: the controller's id and
// key, the protocol versions and features offered, the server time and the
// current trust documents of the orgs a newcomer may look for, sealed by the
// controller key as a "disc" envelope. A hidden org's document is listed
// only for a request naming its anchor key. Nothing is cached. The handler
// itself is declared in ops.h.
#pragma once

#include <span>
#include <string_view>

#include "base/encoding.h"

namespace korvel::deviceapi {

// The features discovery offers.
inline constexpr std::string_view kFeatures[] = {"watch.v1", "names.v1", "nft.v1"};

// Whether the trust document envelope's anchor key, or its next anchor
// key, has the key id; false for anything that doesn't parse. The
// signature isn't checked: control stored the document.
bool docAnchoredBy(std::span<const uint8_t> envelope, std::string_view kid);

}  // namespace korvel::deviceapi
