// IssuerURLAllowed: whether a text may serve as an identity provider's issuer
// URL (or key-set URL): https, or plain http only to localhost or a loopback
// address, with a host and without query or fragment. Pure; thread-safe.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvel::auth {

// Ok, or the refusal "oidc_issuer" ("issuer %q isn't a URL" or
// "issuer %q must be https").
Status IssuerURLAllowed(std::string_view url);

}  // namespace korvel::auth
