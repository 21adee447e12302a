/*
 * Answers a step-up ticket in a fixed order: confirmation, authenticator, challenge, passkey
 * assertion and, if the ticket asks for it, an SSO token. Each failure ends the run, so no dialog
 * opens for a refused or malformed ticket and no sign-in starts without an assertion. An empty
 * result from SilentAccessToken is what sends control on to the browser.
 */
#include "cliprofile/prover.h"

#include "cliprofile/login.h"

namespace korvel::cliprofile {
namespace prover_impl {

// Reads p.SSO unchecked, so callers test it first; they also test the returned flow, which may be
// null.
SSOSignIn FlowOf(const Profile& p) {
  return signInOps().SSO(p.SSO->issuer, p.SSO->client_id, p.SSO->api_scope, p.Ident);
}

}  // namespace prover_impl

std::string SilentAccessToken(const Profile& p, const Context& ctx, const std::string& path) {
  if (!p.SSO || !keepsToken(p)) return "";
  const std::string file = RefreshFile(path);
  Result<std::string> kept = signInOps().LoadRefresh(file);
  if (!kept || kept->empty()) return "";
  SSOSignIn flow = prover_impl::FlowOf(p);
  if (!flow) return "";
  Result<signin::Tokens> t = flow->Refresh(ctx, *kept);
  if (!t || t->access_token.empty()) return "";
  // Saves only a rotated token. A failed save is ignored, as the access token is already usable.
  if (!t->refresh_token.empty() && t->refresh_token != *kept)
    (void)signInOps().SaveRefresh(file, t->refresh_token);
  return t->access_token;
}

adminclient::Prover Prover(const Profile& p, const std::string& path, const Prompt& prompt) {
  return [&p, path, prompt](
             const Context& ctx,
             const adminclient::StepUpTicket& ticket) -> Result<adminclient::ProverAnswer> {
    if (prompt.Confirm) KORVEL_TRY(prompt.Confirm(ctx, ticket));
    std::shared_ptr<signin::Authenticator> auth = KORVEL_TRY(signInOps().Authenticator());
    if (!auth) return Fail(signin::kErrNoPlatform);
    std::optional<Bytes> challenge = B64UrlDecode(ticket.challenge);
    if (!challenge) return Fail("the step-up ticket's challenge isn't unpadded base64url");
    signin::RP rp = KORVEL_TRY(passkeyRP(p));
    std::optional<std::vector<Bytes>> allow = p.allow("prover");
    // Without a pinned passkey the allow list below is empty, so the user must pick one.
    if (!allow && prompt.Choose) prompt.Choose(p.Org);
    Result<json::RawJson> assertion =
        auth->Assert(rp, *challenge, allow.value_or(std::vector<Bytes>{}));
    if (!assertion) return Fail(allow ? p.pinned(assertion.error()) : assertion.error());
    if (!ticket.sso) return adminclient::ProverAnswer{.assertion = std::move(*assertion)};
    if (!p.SSO) return Fail(std::string(kStepUpNeedsSSO));
    if (std::string token = SilentAccessToken(p, ctx, path); !token.empty())
      return adminclient::ProverAnswer{.assertion = std::move(*assertion), .sso_token = token};
    SSOSignIn flow = prover_impl::FlowOf(p);
    if (!flow) return Fail("signin: no SSO sign-in could be made");
    if (prompt.Browser) prompt.Browser(p.SSO->issuer);
    signin::Tokens t = KORVEL_TRY(flow->SignIn(ctx, adminclient::NewNonce()));
    // Here too a failed save costs only a later browser sign-in, not this step-up.
    if (!t.refresh_token.empty() && keepsToken(p))
      (void)signInOps().SaveRefresh(RefreshFile(path), t.refresh_token);
    return adminclient::ProverAnswer{.assertion = std::move(*assertion),
                                     .sso_token = t.access_token};
  };
}

}  // namespace korvel::cliprofile
