// SignHomeVisitVoucher: the home vouches that its person, signed in at
// another org with a given SSO identity and using a given device key, is
// the one making the passkey its home proof names. A voucher counts for
// 120 s at the asking org; each home proof gets at most one, recorded by
// the audit row's nonce under homeVisitMu.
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

struct SignHomeVisitVoucherReq {
  std::string home;
  std::string aud;  // the org where the passkey is made; never home
  NamedKey kid;     // the device key at home that signed the home proof
  protocol::HomeIdentity idp;
  Bytes home_proof;  // its passkey names the new passkey's hash
  json::RawJson assertion;
  std::string request_id;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"request_id"};
};
BOOST_DESCRIBE_STRUCT(SignHomeVisitVoucherReq, (),
                      (home, aud, kid, idp, home_proof, assertion, request_id))

Result<EnvelopeResp> SignHomeVisitVoucher(Service& s, const Context& ctx,
                                          const SignHomeVisitVoucherReq& req);

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::SignHomeVisitVoucherReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::SignHomeVisitVoucherReq);
