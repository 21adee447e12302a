// SignDelegation: the signer's own judgement of a DNS-delegation trigger and
// its signature with the instance's DNS-delegation key. Keeps no record of
// triggers or nonces beyond the audit row.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "signer/service.h"

namespace korvel::signer {

// How far a trigger's ts may be from the signer's clock, either way, ends
// included.
inline constexpr auto kTriggerWindow = std::chrono::seconds(120);

struct SignDelegationReq {
  Bytes body;  // the trigger body, exactly as the worker will get it
  std::string request_id;

  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"request_id"};
};
BOOST_DESCRIBE_STRUCT(SignDelegationReq, (), (body, request_id))

struct SignDelegationResp {
  Bytes sig;  // Ed25519 over the body bytes as they are
  std::string kid;
  Bytes pub;
};
BOOST_DESCRIBE_STRUCT(SignDelegationResp, (), (sig, kid, pub))

Result<SignDelegationResp> SignDelegation(const Service& s, const Context& ctx,
                                          const SignDelegationReq& req);

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::SignDelegationReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::SignDelegationResp);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::SignDelegationReq);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::SignDelegationResp);
