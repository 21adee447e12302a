// Feeds outside bytes to the trust-document reader and the trust state's
// acceptance rule, which must refuse what they cannot read and never crash.
// The input is tried both as a whole envelope and as a body that a fixed
// anchor signs, so the rules after the signature check are reached too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "harness.h"
#include "protocol/rollover.h"
#include "protocol/trust.h"

namespace {

using namespace korvel;
using namespace korvel::protocol;

const Time kTrustNow = FromUnixSeconds(1'800'000'000);

std::shared_ptr<Ed25519Signer> Anchor() {
  static const std::shared_ptr<Ed25519Signer> kAnchor = [] {
    std::array<uint8_t, 32> seed;
    seed.fill(7);
    return NewEd25519Signer(Ed25519KeyFromSeed(seed));
  }();
  return kAnchor;
}

void Take(const TrustState& s, std::string_view raw) {
  Result<TrustEvaluation> r = s.Evaluate(raw, kTrustNow);
  if (!r) return;
  fuzz::Reached("trust accepted");
  (void)r->state.Evaluate(raw, kTrustNow);
  (void)json::Marshal(r->state);
  for (const TrustKey& k : r->doc.controller.keys) (void)r->doc.ControllerKey(k.kid, kTrustNow);
  (void)r->doc.OwnCAs();
}

}  // namespace

KORVEL_FUZZ_TARGET(trust) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (Result<ParsedTrustDoc> p = ParseTrustDoc(in); p) Take(TrustState{"", p->env.kid, {}, {}}, in);
  (void)ParseRootRollover(in);

  // The input as a body signed by the pinned anchor, first alone, then after
  // a first document of the same org.
  Result<Envelope> env = Seal(*Anchor(), "trust", in, false);
  if (!env) return 0;
  std::string raw = env->Marshal();
  TrustState pinned{"", Anchor()->Public().Kid(), {}, {}};
  Take(pinned, raw);
  TrustDoc first;
  first.org = "org_a";
  first.anchor = TrustKeyOf("ed25519", Anchor()->Public().Raw, Time{});
  first.not_before = "2026-01-01T00:00:00Z";
  std::string firstRaw = Seal(*Anchor(), "trust", json::Marshal(first), false)->Marshal();
  if (Result<TrustEvaluation> r = pinned.Evaluate(firstRaw, kTrustNow); r) Take(r->state, raw);
  return 0;
}
