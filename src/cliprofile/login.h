// Signing a person in through their profile: a passkey assertion over a
// request nonce, optionally an SSO ID token from the org's identity provider
// beside it, sent through the admin client; the session, the pinned
// passkey, the SSO settings the org announces and the SSO refresh token are
// kept. Every path that sent a request stores the client's counter. Also the
// pieces sign-up, join and the step-up prover share: the SSO sign-in and
// the refresh-token keeping, and the replaceable steps that reach the
// passkey authenticator, the identity provider and the token store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "adminclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cliprofile/profile.h"
#include "signin/flow.h"
#include "signin/passkey.h"
#include "signin/pin.h"

namespace korvel::cliprofile {

// The operating system and processor this client runs on ("linux/amd64").
std::string_view ClientOS();

using AssertionSource = std::function<Result<json::RawJson>()>;
using AuthenticatorSource = std::function<Result<std::shared_ptr<signin::Authenticator>>()>;
using PINPrompt = signin::PINPrompt;
// The PIN prompt's refusal of a standard input that is no terminal.
inline const Error kErrPINNotTyped = NewError(
    "the passkey PIN is typed at the keyboard: stdin must be a terminal (never a pipe or a file)");
// The PIN prompt's own failure to read a line (end of input, a read error),
// wrapped around its cause: no passkey was asked, so no advice about one
// applies.
inline const Error kErrPINUnread = NewError("reading the PIN");
// A browser sign-in and silent refresh with one provider.
using SSOSignIn = std::shared_ptr<const signin::SSOFlow>;
// Builds the sign-in from issuer, client id, API scope and login hint.
using SSOConstructor =
    std::function<SSOSignIn(const std::string& issuer, const std::string& client_id,
                            const std::string& scope, const std::string& hint)>;

// The steps that leave the process: the platform's passkey authenticator,
// the browser sign-in with an identity provider, and the store of refresh
// tokens. SystemSignIn unless a test installs its own.
class SignInOps {
 public:
  virtual ~SignInOps() = default;
  virtual Result<std::shared_ptr<signin::Authenticator>> Authenticator() const = 0;
  virtual SSOSignIn SSO(const std::string& issuer, const std::string& client_id,
                        const std::string& scope, const std::string& hint) const = 0;
  virtual Status SaveRefresh(const std::string& file, std::string_view token) const = 0;
  virtual Result<std::string> LoadRefresh(const std::string& file) const = 0;
};

// The client's hooks, each optional: the authenticator source, the SSO
// sign-in constructor, the refresh-token loader and saver, and the PIN
// prompt that an authenticator holding its passkeys in this computer's TPM
// asks (no default: without one such an authenticator can't be opened).
struct Hooks {
  AuthenticatorSource Authenticator;
  SSOConstructor SSO;
  std::function<Result<std::string>(const std::string& file)> LoadRefresh;
  std::function<Status(const std::string& file, std::string_view token)> SaveRefresh;
  PINPrompt PIN;
};
// Replaces the current hook for each function given and keeps the others.
// Called at start, before any command runs and never while one does.
void SetHooks(Hooks hooks);
// Back to no hooks at all (tests put the defaults back with it).
void ClearHooks();
// The PIN prompt installed by SetHooks; empty when none is.
const PINPrompt& PINHook();

// The installed hooks, else the defaults: PlatformAuthenticator with the
// installed PIN prompt (platform.h), a signin::Flow with the given
// settings, and signin::SaveRefresh/LoadRefresh.
class SystemSignIn : public SignInOps {
 public:
  Result<std::shared_ptr<signin::Authenticator>> Authenticator() const override;
  SSOSignIn SSO(const std::string& issuer, const std::string& client_id, const std::string& scope,
                const std::string& hint) const override;
  Status SaveRefresh(const std::string& file, std::string_view token) const override;
  Result<std::string> LoadRefresh(const std::string& file) const override;
};

// The steps in use; set before the sign-ins run (null: SystemSignIn again).
const SignInOps& signInOps();
void SetSignInOps(std::shared_ptr<const SignInOps> ops);

struct LoginOptions {
  std::string Nonce;                  // empty: a fresh one
  AssertionSource Assertion;          // absent: the platform passkey prompts
  std::string IDToken;                // an SSO ID token bound to the nonce
  bool SSO = false;                   // also sign in with the org's SSO
  bool NoSSO = false;                 // the passkey alone
  std::string DeviceName;             // shown to approvers
  bool AnyPasskey = false;            // let every passkey be listed
  AuthenticatorSource Authenticator;  // absent: signInOps().Authenticator
  SSOConstructor NewSSO;              // absent: signInOps().SSO
};

using NoticeFn = std::function<void()>;
using ListingFn = std::function<void(const std::string& org)>;
using BrowserFn = std::function<void(const std::string& issuer)>;

// Fixed errors the wrong-org refusals wrap.
inline const Error kErrNotThisOrg = NewError("that passkey isn't for this org");
inline const Error kErrOrgNeedsSSO = NewError("this org needs its SSO sign-in with your passkey");

// The sign-in. A refused answer comes back as the answer, except the Owner
// refusal of SSO and an answer that doesn't open the profile's org.
Result<adminclient::Response> Login(const Context& ctx, const std::string& path,
                                    const NoticeFn& notice, const ListingFn& listing,
                                    const BrowserFn& browser, const LoginOptions& opts);

// The browser sign-in of the profile's SSO: the ID token and the refresh
// token. make absent: signInOps().SSO.
Result<signin::Tokens> signInSSO(const Profile& p, const Context& ctx, std::string_view nonce,
                                 const SSOConstructor& make, const BrowserFn& browser);
Result<signin::Tokens> SignInSSO(const Profile& p, const Context& ctx, std::string_view nonce,
                                 const BrowserFn& browser);

// Stores a refresh token beside the profile (nothing for an empty one; a
// platform without a token store counts as stored).
Status keepRefresh(const Profile& p, const std::string& path, std::string_view token);
Status KeepRefresh(const std::string& path, std::string_view token);

// Readers of a sign-in answer's result.
void recordHomeSSO(Profile& p, const adminclient::Response& resp);
void syncHomeSSO(Profile& p, const adminclient::Response& resp);
void syncTokenStore(Profile& p, const std::string& path, const adminclient::Response& resp);
// "yes", "sso" or "".
std::string opens(const adminclient::Response& resp, std::string_view org);

// The token-store setting that applies to the profile (its home's for a
// visit's profile, "none" when that doesn't load), and whether refresh
// tokens are kept for it.
std::string tokenStore(const Profile& p);
bool keepsToken(const Profile& p);

// The assertion's relying party from the profile's.
Result<signin::RP> passkeyRP(const Profile& p);

}  // namespace korvel::cliprofile
