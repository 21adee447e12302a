// RebuildEmergency of two pasted parts (reading the sheets' lines, eight
// line checks, the combine, the Ed25519 key and its set id) next to the
// bare work it can't avoid: an Ed25519 key from the same seed and one
// SHA-256 over what the set id hashes. The difference is what the paste reading and the
// share arithmetic cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/sha256.h"
#include "ceremony/emergency.h"
#include "crypto/key.h"

namespace {

using namespace korvel;

struct Setup {
  std::string pasted;  // parts E1 and E2 as a person pastes them
  Bytes seed;

  Setup() {
    Result<ceremony::EmergencyKey> key = ceremony::NewEmergencyKey(nullptr, "2026-12-16");
    if (!key) std::abort();
    pasted = std::string(key->Parts[0].text()) + std::string(key->Parts[1].text());
    ceremony::EmergencyPrivate priv{};
    if (!ceremony::RebuildEmergency(pasted, priv)) std::abort();
    seed.assign(priv.begin(), priv.begin() + 32);
  }
};

Setup& S() {
  static Setup* s = new Setup();
  return *s;
}

void BM_RebuildEmergency(benchmark::State& st) {
  Setup& s = S();
  ceremony::EmergencyPrivate out{};
  for (auto _ : st) {
    Status r = ceremony::RebuildEmergency(s.pasted, out);
    if (!r) st.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(out);
  }
  st.SetLabel(std::to_string(s.pasted.size()) + " bytes pasted");
}
BENCHMARK(BM_RebuildEmergency);

void BM_BareEd25519PlusSHA256(benchmark::State& st) {
  Setup& s = S();
  for (auto _ : st) {
    std::optional<crypto::PrivateKey> k = crypto::PrivateKey::Ed25519(s.seed);
    if (!k) st.SkipWithError("not an Ed25519 seed");
    Bytes pub = k->Public().Raw();
    Sha256Hasher h;
    h.Update("korvel/1/share-set\nemergency\n");
    h.Update(pub);
    Digest d = h.Finish();
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_BareEd25519PlusSHA256);

}  // namespace
