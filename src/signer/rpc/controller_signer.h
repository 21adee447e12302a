// ControllerSigner: control's way to have envelopes sealed by the signer's
// controller key, for the seven controller purposes only. It never signs raw
// bytes. Immutable; shared by all of control's tasks.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "signer/rpc/client.h"

namespace korvel::signer {

// The request of the seven controller operations.
struct SignControllerReq {
  Bytes body;              // the JSON body to seal
  std::string request_id;  // accepted and not used

  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"request_id"};
};
BOOST_DESCRIBE_STRUCT(SignControllerReq, (), (body, request_id))

// The answer of the controller operations, SignTrustDoc and SignStatement.
struct EnvelopeResp {
  Bytes envelope;  // the sealed envelope, serialised
};
BOOST_DESCRIBE_STRUCT(EnvelopeResp, (), (envelope))

// The signer operation that seals envelopes of purpose, or "" when control
// may not ask for that purpose.
std::string_view ControllerOp(std::string_view purpose);

class ControllerSigner final : public protocol::Signer {
 public:
  ControllerSigner(Client c, protocol::PublicKey pub) : C(std::move(c)), Pub(std::move(pub)) {}

  Client C;
  protocol::PublicKey Pub;  // the controller key the signer listed first

  // Pub.
  protocol::PublicKey Public() const override;
  // Always "signer: no raw sign; use SealResp / SealDoc / SealDisc".
  Result<Bytes> Sign(std::span<const uint8_t> msg) const override;
  // The envelope the signer sealed over body, parsed (form only, within
  // kMaxBody; the signature is not checked here). A purpose outside the
  // seven is refused with "signer: control can't ask for purpose %q" and
  // nothing is sent; Call's errors come back unchanged.
  Result<protocol::Envelope> Seal(const Context& ctx, std::string_view purpose,
                                  std::span<const uint8_t> body) const;
};

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::EnvelopeResp);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::EnvelopeResp);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::SignControllerReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::SignControllerReq);
