/*
 * Seals a body by asking the signer to do it, so no private key is held on this side. Seal maps
 * the purpose to an operation through ControllerOp, sends the body with Client::Call and parses
 * the returned bytes as an envelope. The table in ControllerOp is the gate: a purpose absent from
 * it stops before the request is sent.
 */
#include "signer/rpc/controller_signer.h"

#include <fmt/format.h>

#include <utility>

#include "base/gotext.h"
#include "signer/rpc/ops.h"

namespace korvel::signer {

std::string_view ControllerOp(std::string_view purpose) {
  static constexpr std::pair<std::string_view, std::string_view> kOps[] = {
      {"ctl-resp", "SignResponse"}, {"doc", "SignDoc"},        {"disc", "SignDiscovery"},
      {"grant", "SignGrant"},       {"fed-req", "SignFedReq"}, {"fed-resp", "SignFedResp"},
      {"dns-req", "SignDNSReq"},
  };
  // The match is exact and case-sensitive: "doc" gives "SignDoc", while "DOC" and "" fall through
  // to the empty result.
  for (const auto& [p, op] : kOps)
    if (p == purpose) return op;
  return "";
}

protocol::PublicKey ControllerSigner::Public() const { return Pub; }

Result<Bytes> ControllerSigner::Sign(std::span<const uint8_t>) const {
  return Fail("signer: no raw sign; use SealResp / SealDoc / SealDisc");
}

Result<protocol::Envelope> ControllerSigner::Seal(const Context& ctx, std::string_view purpose,
                                                  std::span<const uint8_t> body) const {
  std::string_view op = ControllerOp(purpose);
  if (op.empty())
    return Fail(fmt::format("signer: control can't ask for purpose {}", Quote(purpose)));
  EnvelopeResp resp;
  // A failed call returns from here with its error, so an empty resp is never parsed as if it were
  // an answer.
  KORVEL_TRY(C.Call(ctx, op, SignControllerReq{.body = Bytes(body.begin(), body.end())}, &resp));
  return protocol::ParseEnvelope(resp.envelope, kMaxBody);
}

}  // namespace korvel::signer
