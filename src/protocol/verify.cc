/*
 * Takes a signed request from raw bytes to a verified record or a refusal, and builds the start of
 * the answer. Until the signature holds and the body parses, VerifyRequest returns no record; from
 * then on each refusal carries one. The caller's options supply key lookup, clock and nonce cache.
 */
#include "protocol/verify.h"

#include <fmt/format.h>

#include "base/json.h"
#include "protocol/errors.h"
#include "protocol/strict_json.h"

namespace korvel::protocol {
namespace {

Verification Unauthenticated() { return Verification{std::nullopt, Fail(kErrUnauthenticated)}; }

Error Refusal(std::string_view code, std::string reason, bool with_pv = false) {
  ProtoError pe{std::string(code), std::move(reason), {}};
  if (with_pv) pe.Resp.supported_pv = {1};
  return pe.AsError();
}

bool SelfIntroducing(std::string_view op, const VerifyOptions& opts) {
  return op == kOpEnroll || op == kOpTechRegister || opts.self_introducing.contains(op);
}

}  // namespace

Verification VerifyRequest(std::string_view body, std::string_view op, const VerifyOptions& opts) {
  Result<Envelope> env = ParseEnvelope(body, kRequestLimit);
  if (!env || env->p != "dev-req") return Unauthenticated();

  PublicKey key;
  if (SelfIntroducing(op, opts)) {
    Result<PublicKey> k = env->EmbeddedKey();
    if (!k) return Unauthenticated();
    key = std::move(*k);
  } else {
    // A key that must already be known may not come with the request, even if it equals the stored
    // one.
    if (!env->pub.empty() || !opts.lookup) return Unauthenticated();
    Result<PublicKey> k = opts.lookup(env->kid);
    if (!k) {
      // An outage stays distinct from an unknown key, but the lookup's own error text is dropped.
      if (Is(k.error(), kErrUnavailable)) return Verification{std::nullopt, Fail(kErrUnavailable)};
      return Unauthenticated();
    }
    key = std::move(*k);
  }

  Result<Bytes> payload = env->Verify(key);
  if (!payload) return Unauthenticated();

  // Parsed only after the signature holds, so these detailed reasons go to nobody but a holder of
  // the key.
  if (Status st = CheckStrict(*payload, kRequestLimit); !st)
    return Verification{std::nullopt,
                        Fail(Refusal(kCodePolicyDenied, "body: " + st.error().text()))};
  ReqCommon common;
  if (Status st = json::Unmarshal(AsText(*payload), &common); !st)
    return Verification{std::nullopt,
                        Fail(Refusal(kCodePolicyDenied, "body: " + st.error().text()))};

  Verification out{
      Verified{std::move(*env), std::move(*payload), std::move(key), std::move(common)}, Ok()};
  const Verified& v = *out.verified;
  // Moves out away, so it may run just once, straight in a return. Arguments that read v are built
  // before the move.
  auto refuse = [&out](Error e) {
    out.status = Fail(std::move(e));
    return std::move(out);
  };

  if (v.Common.op != op)
    return refuse(
        Refusal(kCodePolicyDenied, fmt::format("op {} at /v1/{}", Quote(v.Common.op), op)));
  if (v.Common.pv != 1) return refuse(Refusal(kCodeUnsupported, "pv", true));
  if (Status st = CheckCrit(v.Common.crit, opts.crit); !st) return refuse(st.error());
  if (v.Common.aud != opts.aud)
    return refuse(Refusal(kCodeWrongAudience, fmt::format("aud {}", Quote(v.Common.aud))));

  const Time now = opts.now();
  const Duration window = opts.window == Duration::zero() ? kDefaultWindow : opts.window;
  if (Status st = CheckWindow(v.Common.ts, now, window, v.Common.nonce); !st)
    return refuse(st.error());

  std::optional<Bytes> nonce = B64UrlDecode(v.Common.nonce);
  // The decoded size counts: 16 bytes are 22 characters of base64url.
  if (!nonce || nonce->size() != 16)
    return refuse(Refusal(kCodePolicyDenied, "nonce must be 16 bytes"));
  if (!opts.nonces) return refuse(Error::New("protocol: server has no nonce cache"));
  // Recorded last, so a request refused for clock skew can be signed again with the same nonce and
  // pass.
  if (Status st = opts.nonces->CheckAndAdd(v.Env.kid, v.Common.nonce, now); !st)
    return refuse(st.error());
  return out;
}

Resp RespondTo(std::span<const uint8_t> body, Time now) {
  Resp r;
  r.pv = 1;
  r.req = BodyHash(body);
  r.ts = UnixMilli(now);
  return r;
}

Resp ErrorResp(std::span<const uint8_t> body, Time now, const ProtoError& refusal) {
  // Starts from the refusal's fields, then overwrites pv, req and ts, so values set there for
  // these never reach the answer.
  Resp r = refusal.Resp;
  Resp start = RespondTo(body, now);
  r.pv = start.pv;
  r.req = std::move(start.req);
  r.ts = start.ts;
  r.error = refusal.Code;
  r.reason = refusal.Resp.reason.empty() ? refusal.Detail : refusal.Resp.reason;
  return r;
}

}  // namespace korvel::protocol
