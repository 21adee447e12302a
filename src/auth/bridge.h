// VerifyBridgeToken: whether a technician's identity token, forwarded by the
// predecessor's bridge, proves a technician of a bridged org under the org's
// bridge-tech rule. Keeps no state; the key-set cache is shared and
// thread-safe, so calls may run on any number of threads.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::auth {

// The org's bridge-tech rule (stored as JSON with the org's predecessor
// record). Complete when issuer, audiences and role are all set.
struct BridgeTechRule {
  std::string issuer;
  std::vector<std::string> audiences;
  std::string role;
  std::string role_claim;  // empty: "roles"
  std::string tenant;      // set: the token's "tid" must equal it
  std::string max_age;     // oldest iat as a duration text; unusable: 24h
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"role_claim", "tenant",
                                                                  "max_age"};
};
BOOST_DESCRIBE_STRUCT(BridgeTechRule, (), (issuer, audiences, role, role_claim, tenant, max_age))

struct BridgeClaims {
  std::string iss;
  std::string sub;  // "oid", or "sub" without one
  std::string upn;  // "preferred_username", or "upn"; may be empty
};
BOOST_DESCRIBE_STRUCT(BridgeClaims, (), (iss, sub, upn))

// Refusals "bridge_tech_..." and "oidc_..."; fetch errors of the cache pass
// through as they are. `now` is the caller's clock.
Result<BridgeClaims> VerifyBridgeToken(const Context& ctx, JWKSCache& cache, std::string_view token,
                                       Time now, const BridgeTechRule& rule);

}  // namespace korvel::auth
