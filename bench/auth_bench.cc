// A cached OIDC verification next to the bare signature check of the same
// token, per algorithm: the difference is what parsing, the cache, key
// decoding, the claim checks and rule matching cost on top of the crypto.
#include <benchmark/benchmark.h>

#include <memory>

#include "auth/jwk.h"
#include "auth/oidc.h"
#include "auth/testing/idp.h"
#include "base/json.h"

namespace {

using namespace korvel;
using namespace korvel::auth;

const Time kNow = FromUnixSeconds(1'800'000'000);

struct Setup {
  testing::TestKey key;
  testing::TestIdp idp;
  std::shared_ptr<JWKSCache> cache = std::make_shared<JWKSCache>();
  OIDC oidc{
      {.Rules = [iss = idp.base()](const Context&, std::string_view) -> Result<OrgOIDCPolicy> {
         return OrgOIDCPolicy{{Rule{.id = "r1",
                                    .issuer = iss,
                                    .client_id = "c1",
                                    .value = "staff",
                                    .role = Role::kAdmin}},
                              {}};
       },
       .JWKS = cache,
       .Now = [] { return kNow; }}};
  std::string token;

  explicit Setup(const char* alg) : key(alg, "k1") {
    idp.Publish({&key});
    cache->Now = [] { return kNow; };
    const std::string iss = idp.base();
    token = key.Sign(R"({"iss":")" + iss +
                     R"(","sub":"u1","aud":"c1","exp":1800000300,"iat":1800000000,)"
                     R"("nonce":"n1","groups":["staff","ops"],"email":"a@example.com"})");
  }
};

Setup& For(const char* alg) {
  static Setup* rs = new Setup("RS256");
  static Setup* es = new Setup("ES256");
  static Setup* ed = new Setup("EdDSA");
  std::string_view a(alg);
  return a == "RS256" ? *rs : a == "ES256" ? *es : *ed;
}

const char* Alg(const benchmark::State& st) {
  static const char* kAlgs[] = {"RS256", "ES256", "EdDSA"};
  return kAlgs[st.range(0)];
}

void BM_OIDCVerifyCached(benchmark::State& st) {
  Setup& s = For(Alg(st));
  st.SetLabel(Alg(st));
  if (!s.oidc.VerifyIDToken(Context::Background(), "org", s.token, "n1")) {
    st.SkipWithError("verification failed");
    return;
  }
  for (auto _ : st) {
    auto r = s.oidc.VerifyIDToken(Context::Background(), "org", s.token, "n1");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OIDCVerifyCached)->DenseRange(0, 2);

void BM_BareSignatureCheck(benchmark::State& st) {
  Setup& s = For(Alg(st));
  st.SetLabel(Alg(st));
  auto jws = ParseJWT(s.token);
  Jwk jwk;
  if (!jws || !json::Unmarshal(s.key.Jwk(), &jwk)) {
    st.SkipWithError("setup failed");
    return;
  }
  auto key = JwkPublic(jwk, Alg(st));
  for (auto _ : st) {
    auto r = VerifyJWS(Alg(st), *key, jws->signing_input, jws->signature);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BareSignatureCheck)->DenseRange(0, 2);

}  // namespace
