// Feeds outside bytes to the federation readers: grant documents (as whole
// envelopes, and as bodies the harness seals so the chain rule is reached)
// and the body of a federation request. A document that parses seals and
// parses again to the same document; the chain rule judges it as the first
// of an unknown grant and after a held one, never crashing; a request that
// passes the strict decode decodes again from its own encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/grant_state.h"
#include "base/json.h"
#include "base/json_impl.h"  // the federation request is decoded where it is used, as fed.cc does
#include "fixed_signer.h"
#include "grants/doc.h"
#include "grants/fed.h"
#include "harness.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "strict_round_trip.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::grants::Doc);
KORVEL_JSON_LOCAL(korvel::grants::FedReq);

namespace {

using namespace korvel;

const Time kGrantNow = FromUnixSeconds(1'800'000'000);

const protocol::Ed25519Signer& Controller() {
  static const auto kKey = fuzz::FixedSigner(43);
  return *kKey;
}

void Document(std::string_view raw) {
  Result<grants::Parsed> p = grants::Parse(raw);
  if (!p) return;
  Result<protocol::Envelope> again =
      protocol::Seal(Controller(), "grant", json::Marshal(p->Doc), false);
  if (!again) __builtin_trap();
  Result<grants::Parsed> back = grants::Parse(again->Marshal());
  if (!back || !(back->Doc == p->Doc)) __builtin_trap();
  fuzz::Reached("grant doc round trip");
  if (Result<grants::Chain> c = grants::Next(std::nullopt, *p, kGrantNow)) {
    if (c->State != GrantState::kOffered || c->Seq != 1 || c->LastHash != p->Hash) __builtin_trap();
    fuzz::Reached("grant offer accepted");
    // The same document again on the chain it made is never higher.
    if (grants::Next(*c, *p, kGrantNow)) __builtin_trap();
  }
  grants::Chain held{
      .State = GrantState::kAccepted, .Seq = 2, .LastHash = p->Hash, .Offer = p->Doc};
  (void)grants::Next(held, *p, kGrantNow);
}

void Request(std::string_view body) {
  grants::FedReq peek;
  (void)json::Unmarshal(body, &peek);
  grants::FedReq req;
  if (!fuzz::StrictRoundTrip(body, grants::kDocLimit, &req)) return;
  fuzz::Reached("fed request round trip");
}

}  // namespace

KORVEL_FUZZ_TARGET(grants) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Document(in);
  Request(in);
  if (Result<protocol::Envelope> e = protocol::Seal(Controller(), "grant", in, false))
    Document(e->Marshal());
  return 0;
}
