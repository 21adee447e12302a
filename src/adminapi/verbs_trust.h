// The CA and trust verbs (rows 17 to 25 of the built-in table): the org's
// CAs, their rotation, and the trust documents that announce them, hand the
// org to another controller or take a document signed elsewhere; and the
// reader of another controller's signed discovery document the handoff
// names.
#pragma once

#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/trust.h"

namespace korvel::adminapi {

class Server;

std::vector<Verb> trustVerbs();

// The largest discovery answer read, in bytes.
inline constexpr size_t kDiscoveryLimit = 4'194'304;

// Reads the controller at url (trailing "/" dropped for the fetch) from its
// signed "disc" document, following up to 10 redirects and ignoring the
// status: refused unless one of the keys it lists verifies it, or when a
// listed key isn't a valid key (so no broken key reaches a trust document).
// Every key comes back valid for 365 days from now; urls holds url as given.
Result<protocol::TrustController> discover(Server& s, const Context& ctx, std::string_view url);

}  // namespace korvel::adminapi
