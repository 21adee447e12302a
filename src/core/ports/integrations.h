// The records of the outside integrations: what a revocation of an org's
// cross-org grants did.
#pragma once

#include <cstdint>

namespace korvel::core {

// What RevokeGrants did: grants revoked, revokes not yet acknowledged.
struct RevokedGrants {
  int64_t revoked = 0;
  int64_t unacked = 0;
};

}  // namespace korvel::core
