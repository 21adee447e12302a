/*
 * Verifies a signed discovery in two stages. The envelope is parsed and its body decoded before
 * the signature is checked, because the trust documents that name the signing key travel inside
 * that body. The trust entries are then tried in order, and the first that passes the state, lists
 * the signing key, verifies the signature and names the same controller decides the result.
 */
#include "protocol/discovery.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"

namespace korvel::protocol {
namespace {

// "%w: %w": the discovery error and the cause, both matchable.
struct DiscoveryFailure {};
Error Wrapped(const Error& cause) {
  return Error::Typed(kErrDiscovery.text() + ": " + cause.text(), DiscoveryFailure{},
                      {kErrDiscovery, cause});
}

}  // namespace

Result<VerifiedDiscovery> VerifyDiscovery(std::string_view raw, Time now, TrustState state) {
  Result<Envelope> env = ParseEnvelope(raw, kDocLimit);
  if (!env) return Fail(Wrapped(env.error()));
  if (env->p != "disc") return Fail(Wrapped(kErrPurpose));
  Result<Bytes> body = env->Body();
  if (!body) return Fail(Wrapped(body.error()));
  Discovery disc;
  if (Status st = DecodeStrict(*body, kDocLimit, &disc); !st) return Fail(Wrapped(st.error()));

  // Holds the reason of the latest failed entry, so after several failures the caller sees the
  // last; this text stays only for an empty list.
  Error cause = Error::New("no trust doc in discovery");
  for (const json::RawJson& entry : disc.trust) {
    TrustDoc doc;
    TrustState reached;
    // A byte-identical copy of the current document is taken without Evaluate and leaves the state
    // unchanged.
    if (state.current && AsText(state.current_raw) == entry.text) {
      doc = *state.current;
      reached = state;
    } else {
      Result<TrustEvaluation> ev = state.Evaluate(entry.text, now);
      if (!ev) {
        cause = ev.error();
        continue;
      }
      doc = std::move(ev->doc);
      reached = std::move(ev->state);
    }
    Result<PublicKey> key = doc.ControllerKey(env->kid, now);
    if (!key) {
      cause = Error::Wrapped(
          fmt::format("signing key {} isn't a current controller key of the trust doc: {}",
                      env->kid, key.error().text()),
          key.error());
      continue;
    }
    if (Result<Bytes> ok = env->VerifyAs("disc", *key); !ok) {
      cause = ok.error();
      continue;
    }
    if (doc.controller.id != disc.controller.id) {
      cause = Error::New(fmt::format("discovery names controller {}, the trust doc {}",
                                     Quote(disc.controller.id), Quote(doc.controller.id)));
      continue;
    }
    VerifiedDiscovery out;
    // disc owns the list being walked, so the loop must not go on after this move.
    static_cast<Discovery&>(out) = std::move(disc);
    out.Doc = std::move(doc);
    out.Trust = std::move(reached);
    return out;
  }
  return Fail(Wrapped(cause));
}

}  // namespace korvel::protocol
