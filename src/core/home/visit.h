// First visits: a person whose home org is held on another controller
// works in an org here through a visiting account, made (or given another
// computer) when this org's SSO, a passkey registered on the spot and the
// home org's word agree. The admin API's "admin-visit" route hands over the
// verified request. Safe from any thread; a visit runs its own
// transactions.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/core.h"
#include "core/identity/people.h"
#include "core/ports/home_federation.h"
#include "protocol/records.h"

namespace korvel::protocol {
struct Verified;
}

namespace korvel::core {

// The body of a first visit. "org" names the visited org by id or handle;
// "nonce" is also the SSO nonce and the passkey challenge.
struct VisitReq : protocol::ReqCommon {
  std::optional<SSOProof> sso;
  json::RawJson registration;  // the new passkey's WebAuthn registration
  Bytes user_handle;
  Bytes home_proof;         // passed to the home unread
  json::RawJson assertion;  // the home passkey over the home proof, passed unread
  std::string device_name;
  std::string key_kind;
  std::string kind;        // "admin" or "tech"; empty is "admin"
  std::string home_visit;  // the home's voucher, unpadded base64url
  std::string home_trust;  // the home's trust document, unpadded base64url
  static constexpr std::array<std::string_view, 6> kJsonOmitEmpty{
      "user_handle", "device_name", "key_kind", "kind", "home_visit", "home_trust"};
};
BOOST_DESCRIBE_STRUCT(VisitReq, (protocol::ReqCommon),
                      (sso, registration, user_handle, home_proof, assertion, device_name, key_kind,
                       kind, home_visit, home_trust))

// The visiting account a first visit made or extended.
struct VisitResp {
  std::string user;
  std::string name;
  std::string ident;
  std::string home_org;
  std::string home_handle;
  std::vector<Role> roles;  // each once, in rule order; never null
  std::string kind;
  bool added_device = false;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"home_handle"};
};
BOOST_DESCRIBE_STRUCT(VisitResp, (),
                      (user, name, ident, home_org, home_handle, roles, kind, added_device))

// Runs a first visit. Refusals match kErrRefused, conflicts kErrConflict. A
// refusal about the home's word is audited in its own transaction and the
// caller sees only a fixed text.
Result<VisitResp> Visit(Core& c, const Context& ctx, const protocol::Verified& v,
                        const VisitReq& req);

// Visit for the admin API's route: decodes the body of the verified request
// and answers the VisitResp's JSON.
Result<std::string> VisitJSON(Core& c, const Context& ctx, const protocol::Verified& v);

// The home's word from a voucher brought by the client: a plain error when
// it can't be had (none reaches the caller but through the audit line).
// org and home as the visit named them, which the audit line records.
Result<HomeAnswer> visitVoucher(Core& c, const Context& ctx, const NamedOrg& org,
                                const NamedOrg& home, const VisitReq& req, const VoucherAsk& ask);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::VisitResp);
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::VisitReq);
KORVEL_JSON_EXTERN(Marshal, korvel::core::VisitReq);
