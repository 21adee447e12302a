// Feeds outside bytes to the token reader and verifiers, which must refuse
// what they cannot read and never crash. The first byte picks the use: a
// whole token; claims that a trusted test issuer signs (so the rules after
// the signature check run too); or a JSON Web Key.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/bridge.h"
#include "auth/jwk.h"
#include "auth/oidc.h"
#include "auth/testing/idp.h"
#include "base/json.h"
#include "harness.h"

namespace {

using namespace korvel;
using namespace korvel::auth;

const Time kJwtNow = FromUnixSeconds(1'800'000'000);

struct World {
  auth::testing::TestIdp idp;
  auth::testing::TestKey key{"EdDSA", "k1"};
  std::shared_ptr<JWKSCache> cache = std::make_shared<JWKSCache>();
  OIDC oidc{
      {.Rules = [iss = idp.base()](const Context&, std::string_view) -> Result<OrgOIDCPolicy> {
         Rule plain{
             .id = "r1", .issuer = iss, .client_id = "c1", .value = "g", .role = Role::kAdmin};
         Rule mfa = plain;
         mfa.id = "r2";
         mfa.claim = "teams";
         mfa.mfa_claim = {{"amr", {"mfa", "hwk"}}};
         return OrgOIDCPolicy{{plain, mfa}, std::chrono::hours(1)};
       },
       .JWKS = cache,
       .Now = [] { return kJwtNow; }}};
  BridgeTechRule bridge;

  World() {
    idp.Publish({&key});
    cache->Now = [] { return kJwtNow; };
    cache->TTL = std::chrono::hours(24 * 365);  // fetched once, then served from memory
    const std::string iss = idp.base();
    bridge = {.issuer = iss, .audiences = {"c1"}, .role = "Tech", .tenant = "t", .max_age = "2h"};
  }
};

World& TheWorld() {
  static World* w = new World();  // outlives every run; never torn down
  return *w;
}

// claims with every "http://127.0.0.1:<port>" (and the old stand-in "ISS")
// naming base instead.
std::string OwnIssuer(std::string_view claims, const std::string& base) {
  static constexpr std::string_view kLoopback = "http://127.0.0.1:";
  std::string out;
  for (size_t i = 0; i < claims.size();) {
    if (claims.substr(i, kLoopback.size()) == kLoopback) {
      out += base;
      i += kLoopback.size();
      while (i < claims.size() && claims[i] >= '0' && claims[i] <= '9') ++i;
    } else if (claims.substr(i, 5) == "\"ISS\"") {
      out += "\"" + base + "\"";
      i += 5;
    } else {
      out += claims[i++];
    }
  }
  return out;
}

}  // namespace

KORVEL_FUZZ_TARGET(jwt) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  World& w = TheWorld();
  const Context ctx = Context::Background();
  switch (data[0] % 3) {
    case 0: {
      if (auto t = ParseAndCheckHeader(in)) {
        const Members& c = t->jws.token.Claims;
        (void)c.Strs("aud");
        (void)c.Num("exp");
      }
      (void)w.oidc.Verify(ctx, "org", in, {.Nonce = "n"});
      break;
    }
    case 1: {
      // Any loopback issuer stands for the test issuer: the seeds were made
      // against another process's port, which this one can't know.
      const std::string token = w.key.Sign(OwnIssuer(in, w.idp.base()));
      fuzz::Reached("jwt signature check");
      for (bool identity_only : {false, true})
        if (w.oidc.Verify(
                ctx, "org", token,
                {.Nonce = "n", .AccessToken = !identity_only, .IdentityOnly = identity_only}))
          fuzz::Reached("jwt accepted");
      if (VerifyBridgeToken(ctx, *w.cache, token, kJwtNow, w.bridge))
        fuzz::Reached("jwt bridge accepted");
      break;
    }
    case 2: {
      Jwk jwk;
      if (json::Unmarshal(in, &jwk))
        for (const char* alg : {"RS256", "ES256", "EdDSA"})
          if (auto key = JwkPublic(jwk, alg)) (void)VerifyJWS(alg, *key, "a.b", AsBytes(in));
      break;
    }
  }
  return 0;
}
