// Whether a gateway's certificate still carries what its site routes: the
// site's NAT64 prefix, its IPv4 NAT slice and its live egress prefixes. The
// fleet's renewal decision reads all three; the egress gate reads the last
// before it lets a gateway serve an egress. Each reads inside the caller's
// org transaction and keeps no state.
#pragma once

#include <string_view>

#include "base/context.h"
#include "store/db/models_devices.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// A gateway certificate (PEM) lacks its site's NAT64 prefix / IPv4 NAT
// slice; false whenever the site, the prefix or the certificate is missing.
bool missingNAT64(const Context& ctx, store::Tx& tx, std::string_view pem,
                  const store::db::Device& device);
bool sliceMissing(const Context& ctx, store::Tx& tx, std::string_view pem,
                  const store::db::Device& device);
// A gateway certificate no longer carries exactly its site's egress
// prefixes; false on any read, refusal or parse failure.
bool egressStale(const Context& ctx, store::Tx& tx, std::string_view pem,
                 const store::db::Device& device);

}  // namespace korvel::core
