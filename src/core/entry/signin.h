// Sign-in: one signed request from a person's computer, with a passkey
// assertion and optionally the SSO token of their organization, becomes a
// session over every org the person may enter here. Also the steps sign-up
// shares with it: which orgs a sign-in opens, the SSO identity link, and
// the Owner and known-key tests (the re-sync of SSO-rule roles is
// core/people/sso_roles.h). Safe from any thread; each step runs its own
// short transaction.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/entry/me.h"
#include "core/identity/people.h"
#include "protocol/records.h"

namespace korvel::store {
class Tx;
}
namespace korvel::auth {
struct OIDCClaims;
struct Rule;
}  // namespace korvel::auth
namespace korvel::protocol {
struct Verified;
}

namespace korvel::core {

struct Core;

// The body of an "admin-signin" request. The org may be an id or a handle
// (anything not beginning "org_").
struct SignInReq : protocol::ReqCommon {
  protocol::UserAuth auth;  // kind "passkey" only
  std::optional<SSOProof> sso;
  std::string device_name;
  std::string device_os;
  std::string key_kind;  // what the client says its key is: "tpm", "software", "browser"
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"sso", "device_name", "device_os",
                                                                  "key_kind"};
  bool operator==(const SignInReq&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignInReq, (protocol::ReqCommon),
                      (auth, sso, device_name, device_os, key_kind))

// An org the sign-in could not open, and why.
struct SignInNeed {
  std::string org;
  std::string handle;
  std::string need;  // "sso"
  std::string why;
  bool operator==(const SignInNeed&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignInNeed, (), (org, handle, need, why))

struct SignInResp {
  std::string session;  // 32 random bytes, unpadded base64url; shown only here
  Time expires_at{};
  std::string user;
  std::string name;
  std::string ident;
  std::string home_org;
  bool sso = false;
  std::vector<AuthSSO> home_sso;
  std::string home_linux_token_store;  // the home's, when it is here
  std::vector<OrgSession> orgs;        // by org id
  std::vector<SignInNeed> needs;
  std::optional<std::vector<Role>> roles;  // in the named org; null when it didn't open
  std::string admin_device = "none";       // in the named org
  // Why an SSO sign-in left this computer pending: the ID token held none
  // of the claims the org's trust rules match. Empty otherwise.
  std::string sso_hint;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{
      "home_sso", "home_linux_token_store", "needs", "sso_hint"};
};
BOOST_DESCRIBE_STRUCT(SignInResp, (),
                      (session, expires_at, user, name, ident, home_org, sso, home_sso,
                       home_linux_token_store, orgs, needs, roles, admin_device, sso_hint))

// Signs the person in from the verified request. The context carries the
// client address, the request's Origin, the device proof and the browser
// facts. Refusals are "refused by policy: ..." texts; a revoked device is
// sessionRefused of kErrDeviceRevoked. A sign-in that names no org opens at
// the person's home when it is here; one with no home must name its org.
Result<SignInResp> SignIn(Core& c, const Context& ctx, const protocol::Verified& req,
                          const SignInReq& body);

// What a sign-in opens over its candidate orgs.
struct OpenedOrgs {
  std::vector<OrgSession> orgs;  // in the candidates' order
  std::vector<SignInNeed> needs;
  bool writes = false;  // some opened org gives requester or above
};
// Opens the candidates for the person: with claims the token is checked
// again in each org (a failure there only costs the org its SSO-rule
// roles), the rule roles re-synced, and each opened org audits user.signin
// with roles, sso and the members of extra_json (an object; may be empty).
Result<OpenedOrgs> sessionOrgs(Core& c, const Context& ctx, const PersonID& user_id,
                               const std::optional<OrgID>& home, const KeyID& kid,
                               const std::vector<std::string>& candidates,
                               const auth::OIDCClaims* claims, std::string_view id_token,
                               std::string_view nonce, std::string_view extra_json);

// Binds the claims' SSO identity to the person in org (nothing when it is
// theirs already); refused when it is another person's or the person has
// another identity at that issuer. Tells the org after the commit.
Status linkSSO(Core& c, const Context& ctx, const OrgID& org, const PersonID& user_id,
               const auth::OIDCClaims& claims);

// Whether the person is a direct Owner of some org here, or waits on an
// Owner bind in their home org (here; none for a person without a home).
Result<bool> ownerOrPending(Core& c, const Context& ctx, const std::optional<OrgID>& home,
                            const PersonID& user_id);
// Whether the person is a direct Owner of some org here.
Result<bool> ownerAnywhere(Core& c, const Context& ctx, const PersonID& user_id);

// Whether the key has been recorded here; any failure counts as unknown.
bool keyKnown(Core& c, const Context& ctx, const KeyID& kid);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::SignInReq);
KORVEL_JSON_EXTERN(Marshal, korvel::core::SignInResp);
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::SignInReq);
