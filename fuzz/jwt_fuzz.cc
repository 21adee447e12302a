// Feeds outside bytes to the token reader and verifiers, which must refuse
// what they cannot read and never crash. The first byte picks the use: a
// whole token; claims that a trusted test issuer signs (so the rules after
// the signature check run too); or a JSON Web Key.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "auth/bridge.h"
#include "auth/jwk.h"
#include "auth/oidc.h"
#include "auth/test_idp.h"
#include "base/json.h"

namespace {

using namespace korvel;
using namespace korvel::auth;

const Time kNow = FromUnixSeconds(1'800'000'000);

struct World {
  testing::TestIdp idp;
  testing::TestKey key{"EdDSA", "k1"};
  std::shared_ptr<JWKSCache> cache = std::make_shared<JWKSCache>();
  OIDC oidc{
      {.Rules = [iss = idp.base()](const Context&, std::string_view) -> Result<OrgOIDCPolicy> {
         Rule plain{.id = "r1", .issuer = iss, .client_id = "c1", .value = "g", .role = "admin"};
         Rule mfa = plain;
         mfa.id = "r2";
         mfa.claim = "teams";
         mfa.mfa_claim = {{"amr", {"mfa", "hwk"}}};
         return OrgOIDCPolicy{{plain, mfa}, std::chrono::hours(1)};
       },
       .JWKS = cache,
       .Now = [] { return kNow; }}};
  BridgeTechRule bridge;

  World() {
    idp.Publish({&key});
    cache->Now = [] { return kNow; };
    cache->TTL = std::chrono::hours(24 * 365);  // fetched once, then served from memory
    const std::string iss = idp.base();
    bridge = {.issuer = iss, .audiences = {"c1"}, .role = "Tech", .tenant = "t", .max_age = "2h"};
  }
};

World& TheWorld() {
  static World* w = new World();  // outlives every run; never torn down
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
      // "ISS" stands for the test issuer, whose port the fuzzer can't know.
      std::string claims(in);
      for (size_t at; (at = claims.find("\"ISS\"")) != std::string::npos;)
        claims.replace(at, 5, "\"" + w.idp.base() + "\"");
      const std::string token = w.key.Sign(claims);
      for (bool identity_only : {false, true})
        (void)w.oidc.Verify(
            ctx, "org", token,
            {.Nonce = "n", .AccessToken = !identity_only, .IdentityOnly = identity_only});
      (void)VerifyBridgeToken(ctx, *w.cache, token, kNow, w.bridge);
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
