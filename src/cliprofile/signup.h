// Turning a fresh profile into a signed-up seat: the person's passkey is
// registered over a challenge bound to the request nonce (or to a join's or
// a new org's challenge), sent with the device key's signature, and the
// session control returns is kept. Three kinds share it: an invite code, a
// join from a link that names a role (with the device agent's proof), and a
// self-serve sign-up that makes a new org. When the person's Owner binding
// is still pending, the answer gains the hash of the binding body the Owner
// approval covers. A failed sign-up leaves the profile as it was, apart
// from the counter, and takes its new passkey away again unless control may
// hold the sign-up (its request went out and no answer said it refused).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adminclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "cliprofile/join.h"
#include "cliprofile/login.h"
#include "cliprofile/profile.h"
#include "protocol/invite.h"
#include "protocol/join.h"
#include "protocol/records.h"

namespace korvel::net {
class HttpClient;
}

namespace korvel::cliprofile {

using TermsFn =
    std::function<Result<std::vector<protocol::Acceptance>>(const Context&, adminclient::Client&)>;
using SignInSSOFn = std::function<Result<signin::Tokens>(const Profile&, const Context&,
                                                         std::string_view nonce, const BrowserFn&)>;
using KeepRefreshFn = std::function<Status(const std::string& path, std::string_view token)>;
using OrgNameFn =
    std::function<std::string(const Context&, const net::HttpClient*, std::string_view api,
                              std::string_view aud, std::string_view org, Time now)>;

struct SignupOptions {
  std::string Nonce;
  std::string Invite;
  std::string Name;
  std::string DeviceName;
  std::optional<protocol::NewOrgReq> NewOrg;
  TermsFn Terms;                 // required with NewOrg
  AssertionSource Registration;  // a ready registration; absent: the platform passkey
  AuthenticatorSource Authenticator;
  std::string IDToken;
  bool SSO = false;
  SignInSSOFn SignInSSO;      // absent: SignInSSO
  KeepRefreshFn KeepRefresh;  // absent: KeepRefresh
  OrgNameFn OrgName;          // absent: OrgName
  std::optional<protocol::InviteLink> Link;
  std::shared_ptr<JoinProver> Prover;  // absent: the installed agent
  bool NoTech = false;
};

struct SignupResult {
  adminclient::Response Resp;
  std::string OrgLabel;
  bool OwnerNote = false;
  std::optional<Error> RefreshErr;
  bool V2 = false;
  JoinTechResult Tech;
  // Control refused the sign-up before taking anything of it, and its new
  // passkey is gone again.
  bool Refused = false;
};

// A sign-up whose request went out but whose end isn't known here (no
// answer came, or what followed it failed): control may hold it, so its new
// passkey stays.
struct SentError {
  Error Err;
  Error AsError() const { return Error::Typed(Err.text(), *this, {Err}); }
};

// The clickwrap's refusal; the command answers it as "refused".
struct RefusedError {
  Error Err;
  const std::string& Text() const { return Err.text(); }
  Error AsError() const { return Error::Typed(Err.text(), *this, {Err}); }
};

using RegisterNoteFn = std::function<void(const std::string& handle, const std::string& aud)>;

// An answer that isn't OK comes back inside the result, with no error.
Result<SignupResult> Signup(const Context& ctx, const std::string& path, const NoticeFn& notice,
                            const BrowserFn& browser, const RegisterNoteFn& register_note,
                            const SignupOptions& opts);

std::string SignupOrgLabel(const Context& ctx, const Profile& p,
                           const std::optional<protocol::NewOrgReq>& new_org,
                           const OrgNameFn& org_name);

// Adds "owner_bind_hash" to a pending answer's result.
Status OwnerBindHash(adminclient::Response& resp, const json::RawJson& registration,
                     std::string_view kid, std::string_view org);
std::string OwnerBody(std::string_view org, std::string_view user, const Bytes& credential_id,
                      std::string_view kid, const Bytes& public_key);

struct RegisteredCredential {
  Bytes id;
  Bytes public_key;  // COSE form; empty when missing
};
Result<RegisteredCredential> RegistrationCredential(const json::RawJson& registration);

}  // namespace korvel::cliprofile
