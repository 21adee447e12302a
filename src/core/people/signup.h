// Sign-up: one signed request from a person's computer turns an invite
// into a person of the org, with their new passkey, identifier, role, SSO
// link, computer keys and audit line in one org transaction; then a session
// opens (every role but Owner) or the Owner bind starts. A classic request
// signs its passkey over the request nonce; a version 2 request (the join
// card) binds its passkey to everything the card and the computer show.
// Safe from any thread.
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
#include "base/json.h"
#include "base/timefmt.h"
#include "core/access/owner_bind.h"
#include "core/org/orgabandon.h"
#include "core/people/signin.h"
#include "core/registry/approval.h"
#include "protocol/join.h"
#include "protocol/records.h"
#include "signer/trust/bind_owner_records.h"

namespace korvel::protocol {
struct Verified;
}
namespace korvel::auth {
struct OIDCClaims;
}

namespace korvel::core {

struct Core;

// The body of an "admin-signup" request.
struct SignupReq : protocol::ReqCommon {
  std::string invite;
  std::string email;
  json::RawJson registration;  // the WebAuthn credential-creation response
  std::string device_name;
  std::string device_os;
  std::string key_kind;  // "tpm", "software" or "browser"
  Bytes user_handle;
  std::optional<SSOProof> sso;
  std::optional<protocol::NewOrgReq> new_org;                 // refused here
  std::optional<std::vector<protocol::Acceptance>> accepted;  // refused here
  int64_t v = 0;
  std::optional<protocol::JoinShown> shown;  // v 2
  std::optional<protocol::JoinTech> tech;    // v 2
  static constexpr std::array<std::string_view, 11> kJsonOmitEmpty{
      "invite", "email",   "device_name", "device_os", "key_kind", "user_handle",
      "sso",    "new_org", "accepted",    "shown",     "tech"};

  // Set only by a self-serve sign-up, never read from the wire: the
  // acceptances it checked, and its replacement passkey challenge.
  std::vector<protocol::Acceptance> Accepted;
  std::optional<Bytes> Challenge;
};
BOOST_DESCRIBE_STRUCT(SignupReq, (protocol::ReqCommon),
                      (invite, email, registration, device_name, device_os, key_kind, user_handle,
                       sso, new_org, accepted, v, shown, tech))

struct SignupResp {
  std::string org;
  std::string user;
  std::string name;
  std::string ident;
  std::string role;
  std::string admin_device;
  std::string admin_device_state;
  std::string tech_device;
  std::string tech_device_state;
  std::string fallback;
  std::string handle;
  std::optional<PendingBind> pending;
  std::optional<signer::BindOwnerResp> owner;
  std::string session;  // shown only here
  std::optional<Time> expires_at;
  std::optional<OwnerApprovalReq> register_;  // a self-serve org's registry filing
  std::string register_error;
  static constexpr std::array<std::string_view, 13> kJsonOmitEmpty{
      "org",           "admin_device",      "admin_device_state",
      "tech_device",   "tech_device_state", "fallback",
      "handle",        "pending",           "owner",
      "session",       "expires_at",        "register",
      "register_error"};
};
BOOST_DESCRIBE_STRUCT(SignupResp, (),
                      (org, user, name, ident, role, admin_device, admin_device_state, tech_device,
                       tech_device_state, fallback, handle, pending, owner, session, expires_at,
                       register_, register_error))

// Signs the person up from the verified request. Refusals are "refused by
// policy: ..." texts and leave nothing written. A failing Owner bind after
// the commit comes back beside the answer.
Answered<SignupResp> Signup(Core& c, const Context& ctx, const protocol::Verified& req,
                            const SignupReq& body);

// Opens the new person's session over the orgs that open for them and puts
// its token and end into the answer; a failure only leaves it without one.
void inviteSession(Core& c, const Context& ctx, const protocol::Verified& req, SignupResp& answer,
                   const auth::OIDCClaims* claims, const SignupReq& body);

}  // namespace korvel::core
