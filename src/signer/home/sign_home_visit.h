// SignHomeVisit: the home's answer for a person's first visit to another
// org, on the device's home proof and a tap of the person's home passkey
// over it, for an SSO identity the home links to that person. Each home
// proof is answered once: the answer's audit row records its nonce, and
// homeVisitMu serialises the nonce test with the signature and that row.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "protocol/home_approval.h"
#include "signer/rpc/controller_signer.h"
#include "signer/service.h"

namespace korvel::signer {

struct SignHomeVisitReq {
  std::string home;
  std::string aud;  // never home
  NamedKey kid;     // the visiting device's key, registered at home
  std::string kind;
  std::string req;  // the asking side's question hash
  protocol::HomeIdentity idp;
  Bytes home_proof;
  json::RawJson assertion;  // WebAuthn assertion over the home proof's hash
  std::string request_id;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"request_id"};
};
BOOST_DESCRIBE_STRUCT(SignHomeVisitReq, (),
                      (home, aud, kid, kind, req, idp, home_proof, assertion, request_id))

Result<EnvelopeResp> SignHomeVisit(Service& s, const Context& ctx, const SignHomeVisitReq& req);

}  // namespace korvel::signer

// Compiled in signer/rpc's json_codecs.cc: the control side marshals it too,
// and links no signer folder but that one.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::SignHomeVisitReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::SignHomeVisitReq);
