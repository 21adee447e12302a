/*
 * Signs a device up with control in one pass and then updates the profile. Signup settles the
 * nonce, terms, authenticator and SSO tokens first, chooses the challenge, gets a registration
 * over it, sends the request and sorts out the answer, so many failures come before a passkey is
 * made. After sending, the passkey is dropped only when control didn't take the connection or
 * refused before writing. OwnerBindHash and OwnerBody rebuild, from the registration just sent,
 * the body that a pending Owner's approval covers.
 */
#include "cliprofile/signup.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "auth/webauthn.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "cliprofile/init.h"
#include "cliprofile/labels.h"
#include "cliprofile/orgname.h"
#include "cliprofile/visit.h"
#include "net/client.h"
#include "protocol/envelope.h"

namespace korvel::cliprofile {
namespace signup_impl {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The Owner-binding body, in its fixed member order.
struct ownerBind {
  int64_t pv = 1;
  std::string org;
  std::string user;
  Bytes credential_id;
  Bytes public_key;
  std::string admin_kid;
  // With no kid the member is left out entirely, so the hashed body differs from one holding an
  // empty string.
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"admin_kid"};
};
BOOST_DESCRIBE_STRUCT(ownerBind, (), (pv, org, user, credential_id, public_key, admin_kid))

std::optional<boost::json::object> ResultObject(const adminclient::Response& resp) {
  if (resp.result.text.empty()) return std::nullopt;
  Result<boost::json::value> v = json::Parse(resp.result.text);
  if (!v || !v->is_object()) return std::nullopt;
  return v->as_object();
}

// An explicit null counts as not pending; any other value, even false, counts as pending.
bool Pending(const boost::json::object& o) {
  const boost::json::value* v = o.if_contains("pending");
  return v && !v->is_null();
}

json::RawJson Raw(const auto& v) { return json::RawJson{json::Marshal(v)}; }

// Codes of a sign-up control refused on its checks, before anything of it
// was written; a busy store or a failure after the commit (an Owner's bind)
// isn't one. The signer's refusal of a first Owner's bind comes as a refusal
// too, but after the person and the passkey were committed: control holds
// that passkey, so it stays.
bool refusedBeforeWrites(const adminclient::Response& resp) {
  static constexpr std::string_view kCodes[] = {"refused", "conflict", "not_found", "name_taken",
                                                "device_revoked"};
  // Matched anywhere in the error text, because the code alone can look like an early refusal. If
  // control's wording and this text drift apart, Signup drops a passkey that control holds.
  static constexpr std::string_view kOwnerNotBound = "the org's first Owner wasn't bound: ";
  return !resp.ok && std::ranges::find(kCodes, resp.code) != std::end(kCodes) &&
         resp.error.find(kOwnerNotBound) == std::string::npos;
}

}  // namespace signup_impl

std::string OwnerBody(std::string_view org, std::string_view user, const Bytes& credential_id,
                      std::string_view kid, const Bytes& public_key) {
  return json::Marshal(signup_impl::ownerBind{.org = std::string(org),
                                              .user = std::string(user),
                                              .credential_id = credential_id,
                                              .public_key = public_key,
                                              .admin_kid = std::string(kid)});
}

Result<RegisteredCredential> RegistrationCredential(const json::RawJson& registration) {
  auto r = auth::webauthn::ParseRegistrationResponse(AsBytes(registration.text));
  if (!r) return Fail(fmt::format("auth refused: passkey_malformed: {}", r.error()));
  return RegisteredCredential{r->auth.credential_id, r->auth.credential_public_key};
}

// Leaves resp untouched unless its result is an object with a pending member. The hash is made
// from the org and kid passed in, the user control named and the credential in the registration,
// so a registration that doesn't parse is an error here.
Status OwnerBindHash(adminclient::Response& resp, const json::RawJson& registration,
                     std::string_view kid, std::string_view org) {
  std::optional<boost::json::object> o = signup_impl::ResultObject(resp);
  if (!o || !signup_impl::Pending(*o)) return Ok();
  std::string user;
  if (const boost::json::value* u = o->if_contains("user"); u && u->is_string())
    user = std::string(u->as_string());
  RegisteredCredential cred = KORVEL_TRY(RegistrationCredential(registration));
  std::string body = OwnerBody(org, user, cred.id, kid, cred.public_key);
  (*o)["owner_bind_hash"] = protocol::BodyHash(body);
  resp.result = json::RawJson{json::Marshal(boost::json::value(std::move(*o)))};
  return Ok();
}

std::string SignupOrgLabel(const Context& ctx, const Profile& p,
                           const std::optional<protocol::NewOrgReq>& new_org,
                           const OrgNameFn& org_name) {
  // A new org's label comes from the request itself, with no lookup; a p.Org that doesn't start
  // with org_ is returned as it stands, also without a fetch.
  if (new_org) return OrgLabel(new_org->display_name, new_org->handle, "");
  if (!p.Org.starts_with("org_")) return p.Org;
  const OrgNameFn& fetch = org_name ? org_name : OrgNameFn(OrgName);
  std::string name =
      fetch(ctx.WithTimeout(std::chrono::seconds(10)), nullptr, p.API, p.Aud, p.Org, Now());
  return OrgLabel(name, "", p.Org);
}

Result<SignupResult> Signup(const Context& ctx, const std::string& path, const NoticeFn& notice,
                            const BrowserFn& browser, const RegisterNoteFn& register_note,
                            const SignupOptions& o) {
  using signup_impl::Raw;
  const SignInSSOFn sign_in_sso = o.SignInSSO ? o.SignInSSO : SignInSSOFn(SignInSSO);
  const KeepRefreshFn keep_refresh = o.KeepRefresh ? o.KeepRefresh : KeepRefreshFn(KeepRefresh);
  if (o.NewOrg && !o.Terms)
    return Fail("a new org's sign-up needs its clickwrap: the texts the person agreed to");
  // Refused before any passkey is made, so none is left behind unused.
  if (o.NewOrg && !o.Invite.empty()) return Fail("--new-org makes a new org: it takes no --invite");
  Profile p = KORVEL_TRY(Load(path));
  std::string nonce = o.Nonce;
  // A ready registration must already be bound to its nonce, so one invented here could not match
  // it; only the platform passkey path may generate one.
  if (nonce.empty()) {
    if (o.Registration)
      return Fail("--nonce is required: the proof must be bound to it (korvel nonce)");
    nonce = adminclient::NewNonce();
  }
  adminclient::Client client = KORVEL_TRY(p.Client());
  // The default challenge is the nonce's bytes; a new org's registration or a join with a role
  // replaces it below.
  Bytes challenge = B64UrlDecode(nonce).value_or(Bytes{});
  const std::string kid = client.Key->Public().Kid();

  std::vector<protocol::Acceptance> accepted;
  if (o.NewOrg) {
    // Runs before the authenticator is touched, so declined terms leave no passkey behind.
    Result<std::vector<protocol::Acceptance>> terms = o.Terms(ctx, client);
    if (!terms) return Fail(RefusedError{terms.error()}.AsError());
    accepted = std::move(*terms);
  }
  std::shared_ptr<signin::Authenticator> auth;
  if (!o.Registration) {
    auth = KORVEL_TRY(o.Authenticator ? o.Authenticator() : signInOps().Authenticator());
    if (!auth) return Fail("no passkey: the platform passkey isn't available here");
  }
  std::string id_token = o.IDToken;
  std::string refresh;
  // A token given in IDToken wins over SSO: no browser sign-in runs, and refresh stays empty.
  if (o.SSO && o.IDToken.empty()) {
    signin::Tokens t = KORVEL_TRY(
        sign_in_sso(p, ctx, nonce, browser ? browser : BrowserFn([](const std::string&) {})));
    id_token = t.id_token;
    refresh = t.refresh_token;
  }

  adminclient::Args body = adminclient::ArgsOf({{"invite", o.Invite.c_str()},
                                                {"display_name", o.Name.c_str()},
                                                {"device_os", std::string(ClientOS()).c_str()},
                                                {"device_name", o.DeviceName.c_str()},
                                                {"key_kind", KeyKind(p).c_str()}});
  // This challenge covers the handle, display name, audience and device key id as well as the
  // nonce, so the same handle and name must go out in new_org.
  if (o.NewOrg && o.NewOrg->register_) {
    Digest d = protocol::NewOrgRegisterChallenge(nonce, p.Aud, o.NewOrg->handle,
                                                 o.NewOrg->display_name, kid);
    challenge.assign(d.begin(), d.end());
    if (register_note) register_note(o.NewOrg->handle, p.Aud);
  }
  SignupResult out;
  // Only a link that names a role takes this path; with any other link the sign-up goes on as a
  // plain invite, over the nonce challenge.
  if (!o.NewOrg && o.Link && o.Link->Role) {
    if (o.Link->Code != o.Invite) return Fail("the join's link and its invite code differ");
    std::shared_ptr<JoinProver> prover;
    if (!o.NoTech) prover = o.Prover ? o.Prover : std::make_shared<AgentJoinProver>();
    JoinV2 v2 = KORVEL_TRY(joinV2(ctx, client, *o.Link, p.SSO, prover.get(), nonce, id_token));
    out.Tech = v2.tech;
    for (auto& [k, v] : v2.extra) body[k] = v;
    out.V2 = true;
    challenge.assign(v2.challenge.begin(), v2.challenge.end());
  }

  json::RawJson registration;
  madePasskey made;
  if (auth) {
    Bytes handle = RandomBytes(16);
    if (notice) notice();
    signin::RP rp = KORVEL_TRY(passkeyRP(p));
    out.OrgLabel = SignupOrgLabel(ctx, p, o.NewOrg, o.OrgName);
    // o.Link is read only when V2 is true, which the branch above sets only with a Link present.
    const bool owner = o.NewOrg || (out.V2 && o.Link->Role == Role::kOwner);
    const std::string label = PasskeyLabel(o.Name, out.OrgLabel, owner);
    registration = KORVEL_TRY(auth->Register(rp, signin::User{handle, label, label}, challenge));
    // Filled only once Register has succeeded, so drop knows which credential to take away. With a
    // ready registration it stays empty, as that passkey wasn't made by this call.
    made = {auth, rp.id, label, CredentialID(registration.text).value_or(Bytes{}), {}};
    body["user_handle"] = Raw(handle);
  } else {
    registration = KORVEL_TRY(o.Registration());
  }
  body["registration"] = registration;
  if (o.NewOrg) {
    body.erase("invite");
    body["new_org"] = Raw(*o.NewOrg);
    body["accepted"] = Raw(accepted);
  }
  if (!id_token.empty()) body["sso"] = Raw(adminclient::ArgsOf({{"id_token", id_token.c_str()}}));

  // Stopped before anything was sent (an interrupted join): no passkey stays.
  if (Status live = ctx.Err(); !live) return Fail(*made.drop(live.error()));

  // From here on a request was sent: every way out stores the counter.
  auto keep_counter = [&](const Error& err) -> Error {
    // The counter moves on even when the sign-up fails; err is returned whatever the save does.
    if (client.Counter) p.Ctr = client.Counter->Last();
    (void)p.Save(path);
    return err;
  };
  auto held = [&](const Error& err) { return SentError{keep_counter(err)}.AsError(); };
  Result<adminclient::Response> sent = client.SignupWith(ctx, nonce, body);
  if (!sent) {
    // Nothing took the connection: control never saw the request.
    if (Is(sent.error(), net::kErrNoListener)) return Fail(*made.drop(keep_counter(sent.error())));
    return Fail(held(sent.error()));
  }
  out.Resp = std::move(*sent);
  if (Status bound = OwnerBindHash(out.Resp, registration, kid, p.Org); !bound)
    return Fail(held(bound.error()));
  std::optional<boost::json::object> result = signup_impl::ResultObject(out.Resp);
  // A refusal whose result says pending is treated as already taken in, so its passkey stays even
  // when the code is one of the early ones.
  if (signup_impl::refusedBeforeWrites(out.Resp) && !(result && signup_impl::Pending(*result))) {
    // A failed removal is added to control's error, not put in its place.
    if (std::optional<Error> e = made.drop(std::nullopt)) out.Resp.error += "; " + e->text();
    out.Refused = true;
  }
  if (out.Resp.ok && o.NewOrg && result)
    if (const boost::json::value* org = result->if_contains("org");
        org && org->is_string() && !org->as_string().empty()) {
      p.Org = std::string(org->as_string());
      client.Org = p.Org;
    }
  if (out.Resp.ok)
    if (std::optional<Bytes> id = CredentialID(registration.text)) p.PasskeyID = *id;
  // Pending counts here as well as ok, but a ready registration never raises the note, since auth
  // is null for it.
  if (result && auth && (out.Resp.ok || signup_impl::Pending(*result))) {
    const boost::json::value* role = result->if_contains("role");
    out.OwnerNote = role && role->is_string() && role->as_string() == "owner";
  }
  // Reached by refused answers too, not just by ok ones. A failure becomes a SentError, because
  // the request has gone out by now.
  if (Status kept = p.Keep(path, client); !kept) return Fail(SentError{kept.error()}.AsError());
  // Comes last, so a refresh token is kept only for a seat that was saved; a failure goes into
  // RefreshErr and the sign-up still counts as done.
  if (out.Resp.ok)
    if (Status kept = keep_refresh(path, refresh); !kept) out.RefreshErr = kept.error();
  return out;
}

}  // namespace korvel::cliprofile
