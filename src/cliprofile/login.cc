/*
 * Runs one sign-in from a stored profile: Login loads it, gets a passkey assertion and, when
 * wanted, an SSO ID token over one nonce, sends them through the admin client and writes the
 * outcome back to the same path. The steps that reach the authenticator, the browser and the token
 * store go through signInOps(), whose default asks the installed hooks first and the platform code
 * second. Answers are read leniently: missing or mistyped fields become empty values, which the
 * small readers turn into profile changes. Once a request is sent its counter is used up and has
 * to reach the file on failure paths too, while the session and the passkey pin are kept only
 * after an accepted answer.
 */
#include "cliprofile/login.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <optional>

#include "cliprofile/init.h"
#include "cliprofile/labels.h"
#include "cliprofile/platform.h"
#include "protocol/records.h"
#include "signin/token_store.h"

namespace korvel::cliprofile {
namespace login_impl {

// Empty text, text that doesn't parse and a value that isn't an object all give nullopt, so the
// readers below treat an answer without a result like one that announces nothing.
std::optional<boost::json::object> ResultObject(const adminclient::Response& resp) {
  if (resp.result.text.empty()) return std::nullopt;
  Result<boost::json::value> v = json::Parse(resp.result.text);
  if (!v || !v->is_object()) return std::nullopt;
  return v->as_object();
}

// A missing key and a value of another type both read as "": {"issuer":5} gives the same as {}.
// Callers therefore test for empty and need no type checks of their own.
std::string StrAt(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The usable entries of "home_sso", in order.
std::vector<signin::SSO> HomeSSO(const boost::json::object& o) {
  std::vector<signin::SSO> out;
  const boost::json::value* list = o.if_contains("home_sso");
  if (!list || !list->is_array()) return out;
  for (const boost::json::value& e : list->as_array()) {
    if (!e.is_object()) {
      // An entry that isn't an object becomes an empty SSO, so positions are preserved. For [5,
      // {...}] recordHomeSSO, which looks at list[0] alone, records nothing, while syncHomeSSO
      // skips the blank and goes on to the second entry.
      out.push_back({});
      continue;
    }
    out.push_back(signin::SSO{StrAt(e.as_object(), "issuer"), StrAt(e.as_object(), "client_id"),
                              StrAt(e.as_object(), "api_scope")});
  }
  return out;
}

// True when org equals the entry's id or its handle. The handle must be non-empty because an
// absent one reads as "". Pass a non-empty org, as Login does: an absent id reads as "" as well. A
// true result also guarantees that e is an object, which opens relies on when it reads "need".
bool Matches(const boost::json::value& e, std::string_view org) {
  if (!e.is_object()) return false;
  std::string id = StrAt(e.as_object(), "org");
  std::string handle = StrAt(e.as_object(), "handle");
  return id == org || (!handle.empty() && handle == org);
}

// Puts the org and the advice into the text but wraps base, so callers can still test with Is(err,
// kErrNotThisOrg). With org_a the text starts "that passkey isn't for this org (org_a): ".
Error Again(const Error& base, std::string_view org, std::string_view advice) {
  return Error::Wrapped(fmt::format("{} ({}): {}", base.text(), org, advice), base);
}

}  // namespace login_impl

// The view points into a function-local static string, so it stays valid after the return; a plain
// local string would leave it dangling.
std::string_view ClientOS() {
#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#elif defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  static const std::string v = std::string(os) + "/amd64";
#elif defined(__aarch64__)
  static const std::string v = std::string(os) + "/arm64";
#else
  static const std::string v = std::string(os) + "/unknown";
#endif
  return v;
}

namespace {
// Set at start, before any command runs: read without a lock.
Hooks& installedHooks() {
  static Hooks hooks;
  return hooks;
}
}  // namespace

// Merges instead of replacing: an empty function leaves the earlier hook in place, so a single
// hook can't be removed this way. ClearHooks drops all of them together.
void SetHooks(Hooks hooks) {
  Hooks& h = installedHooks();
  if (hooks.Authenticator) h.Authenticator = std::move(hooks.Authenticator);
  if (hooks.SSO) h.SSO = std::move(hooks.SSO);
  if (hooks.LoadRefresh) h.LoadRefresh = std::move(hooks.LoadRefresh);
  if (hooks.SaveRefresh) h.SaveRefresh = std::move(hooks.SaveRefresh);
  if (hooks.PIN) h.PIN = std::move(hooks.PIN);
}

void ClearHooks() { installedHooks() = Hooks{}; }

const PINPrompt& PINHook() { return installedHooks().PIN; }

Result<std::shared_ptr<signin::Authenticator>> SystemSignIn::Authenticator() const {
  // The hook is looked up on each call, not stored in the object, so hooks set after the
  // SystemSignIn was made still take effect.
  if (const Hooks& h = installedHooks(); h.Authenticator) return h.Authenticator();
  return PlatformAuthenticator(PINHook());
}

SSOSignIn SystemSignIn::SSO(const std::string& issuer, const std::string& client_id,
                            const std::string& scope, const std::string& hint) const {
  if (const Hooks& h = installedHooks(); h.SSO) return h.SSO(issuer, client_id, scope, hint);
  auto f = std::make_shared<signin::Flow>();
  f->sso = signin::SSO{issuer, client_id, scope};
  f->hint = hint;
  return f;
}

Status SystemSignIn::SaveRefresh(const std::string& file, std::string_view token) const {
  if (const Hooks& h = installedHooks(); h.SaveRefresh) return h.SaveRefresh(file, token);
  return signin::SaveRefresh(file, token);
}

Result<std::string> SystemSignIn::LoadRefresh(const std::string& file) const {
  if (const Hooks& h = installedHooks(); h.LoadRefresh) return h.LoadRefresh(file);
  return signin::LoadRefresh(file);
}

namespace {
std::shared_ptr<const SignInOps>& installedSignIn() {
  static std::shared_ptr<const SignInOps> ops = std::make_shared<SystemSignIn>();
  return ops;
}
}  // namespace

// The reference is to an object owned by the installed pointer. SetSignInOps may release that
// object, so don't hold the reference across a swap.
const SignInOps& signInOps() { return *installedSignIn(); }

void SetSignInOps(std::shared_ptr<const SignInOps> ops) {
  installedSignIn() = ops ? std::move(ops) : std::make_shared<SystemSignIn>();
}

Result<signin::RP> passkeyRP(const Profile& p) {
  RelyingParty rp = KORVEL_TRY(p.RP());
  return signin::RP{rp.id, rp.origin, rp.name};
}

// One SSO sign-in with the profile's provider, its ID token requested for the given nonce. A make
// function given by the caller wins over signInOps().SSO, and p.Ident goes along as the login
// hint.
Result<signin::Tokens> signInSSO(const Profile& p, const Context& ctx, std::string_view nonce,
                                 const SSOConstructor& make, const BrowserFn& browser) {
  if (!p.SSO)
    return Fail(
        "no SSO provider in the profile yet: sign in once with your passkey (korvel login), "
        "which records your org's, or profile init --sso-issuer/--sso-client-id");
  SSOSignIn flow =
      make ? make(p.SSO->issuer, p.SSO->client_id, p.SSO->api_scope, p.Ident)
           : signInOps().SSO(p.SSO->issuer, p.SSO->client_id, p.SSO->api_scope, p.Ident);
  if (!flow) return Fail("signin: no SSO sign-in could be made");
  // Called before SignIn, so the caller can tell the person which issuer is about to be opened.
  if (browser) browser(p.SSO->issuer);
  signin::Tokens t = KORVEL_TRY(flow->SignIn(ctx, nonce));
  return signin::Tokens{.id_token = t.id_token, .refresh_token = t.refresh_token};
}

Result<signin::Tokens> SignInSSO(const Profile& p, const Context& ctx, std::string_view nonce,
                                 const BrowserFn& browser) {
  return signInSSO(p, ctx, nonce, nullptr, browser);
}

// An empty token succeeds without touching the store, so a sign-in that used no SSO leaves an
// earlier refresh token alone. Of the store's errors only kErrNoTokenStore is swallowed.
Status keepRefresh(const Profile&, const std::string& path, std::string_view token) {
  if (token.empty()) return Ok();
  Status s = signInOps().SaveRefresh(RefreshFile(path), token);
  if (!s && !Is(s.error(), signin::kErrNoTokenStore)) return s;
  return Ok();
}

Status KeepRefresh(const std::string& path, std::string_view token) {
  Result<Profile> p = Load(path);
  // A profile that doesn't load is replaced by an empty one, not reported: keepRefresh needs only
  // the path to place the token.
  return keepRefresh(p ? *p : Profile{}, path, token);
}

// Fills a gap only: a provider already in the profile is never overwritten. Login uses it for
// answers it doesn't accept, so that a later sign-in knows where to go for SSO.
void recordHomeSSO(Profile& p, const adminclient::Response& resp) {
  if (p.SSO) return;
  std::optional<boost::json::object> o = login_impl::ResultObject(resp);
  if (!o) return;
  std::vector<signin::SSO> list = login_impl::HomeSSO(*o);
  if (list.empty()) return;
  if (!list[0].issuer.empty() && !list[0].client_id.empty()) p.SSO = list[0];
}

// Makes the profile follow the announced list. With provider A in the profile, [B, A] keeps A, [B]
// switches to B, and an empty or absent list clears the setting.
void syncHomeSSO(Profile& p, const adminclient::Response& resp) {
  std::optional<boost::json::object> o = login_impl::ResultObject(resp);
  std::vector<signin::SSO> list = o ? login_impl::HomeSSO(*o) : std::vector<signin::SSO>{};
  std::optional<signin::SSO> first;
  for (const signin::SSO& e : list) {
    if (e.issuer.empty() || e.client_id.empty()) continue;
    // Only issuer and client id identify a provider. Returning here leaves p.SSO untouched, so the
    // profile's own api_scope survives a different announced one.
    if (p.SSO && p.SSO->issuer == e.issuer && p.SSO->client_id == e.client_id) return;
    if (!first) first = e;
  }
  p.SSO = first;
}

// Unlike the SSO list, an absent or empty value changes nothing here: the earlier setting stays.
void syncTokenStore(Profile& p, const std::string&, const adminclient::Response& resp) {
  std::optional<boost::json::object> o = login_impl::ResultObject(resp);
  if (!o) return;
  if (std::string v = login_impl::StrAt(*o, "home_linux_token_store"); !v.empty())
    p.LinuxTokenStore = v;
}

// "orgs" is searched before "needs", so an org listed in both counts as open. A need other than
// "sso" gives "", the same as an org that isn't mentioned.
std::string opens(const adminclient::Response& resp, std::string_view org) {
  std::optional<boost::json::object> o = login_impl::ResultObject(resp);
  if (!o) return "";
  if (const boost::json::value* orgs = o->if_contains("orgs"); orgs && orgs->is_array())
    for (const boost::json::value& e : orgs->as_array())
      if (login_impl::Matches(e, org)) return "yes";
  if (const boost::json::value* needs = o->if_contains("needs"); needs && needs->is_array())
    for (const boost::json::value& e : needs->as_array())
      if (login_impl::Matches(e, org) && login_impl::StrAt(e.as_object(), "need") == "sso")
        return "sso";
  return "";
}

std::string tokenStore(const Profile& p) {
  // For a visit the profile's own LinuxTokenStore is ignored. If the home can't be read, its
  // setting is unknown, and "none" is the answer that keeps no token.
  if (!p.Home) return p.LinuxTokenStore;
  Result<Profile> home = Load(p.Home->path);
  return home ? home->LinuxTokenStore : "none";
}

// The setting "none" forbids keeping refresh tokens; any other keeps them.
bool keepsToken(const Profile& p) { return tokenStore(p) != "none"; }

Result<adminclient::Response> Login(const Context& ctx, const std::string& path,
                                    const NoticeFn& notice, const ListingFn& listing,
                                    const BrowserFn& browser, const LoginOptions& o) {
  using namespace login_impl;
  Profile p = KORVEL_TRY(Load(path));
  std::string nonce = o.Nonce;
  if (nonce.empty()) {
    // A ready-made assertion was computed over some nonce already. A fresh one made here could not
    // match it, so the caller has to supply the nonce.
    if (o.Assertion)
      return Fail("--nonce is required: the proof must be bound to it (korvel nonce)");
    nonce = adminclient::NewNonce();
  }
  adminclient::Client client = KORVEL_TRY(p.Client());
  // The authenticator signs the decoded bytes, while the SSO sign-in and the request carry the
  // nonce as text. All of them come from this one value, which ties the proofs to the request.
  const Bytes challenge = B64UrlDecode(nonce).value_or(Bytes{});
  std::shared_ptr<signin::Authenticator> auth;
  if (!o.Assertion) {
    auth = KORVEL_TRY(o.Authenticator ? o.Authenticator() : signInOps().Authenticator());
    if (!auth) return Fail("no passkey: the platform passkey isn't available here");
  }
  // The option checks stand before the first prompt, so a contradictory command costs the person
  // neither a passkey touch nor a browser window.
  if (o.SSO && o.NoSSO) return Fail("--sso and --no-sso: pick one");
  // The browser is needed when --sso is given, or when the profile has a provider and --no-sso
  // isn't given. An ID token passed in makes it unnecessary in either case, even if the profile
  // has no provider.
  const bool need_sso = (o.SSO || (p.SSO && !o.NoSSO)) && o.IDToken.empty();
  if (need_sso && o.SSO && !p.SSO)
    return Fail(
        "no SSO provider in the profile yet: sign in once with your passkey (korvel login), "
        "which records your org's, or profile init --sso-issuer/--sso-client-id");

  adminclient::Args body = adminclient::ArgsOf({{"device_os", std::string(ClientOS()).c_str()},
                                                {"device_name", o.DeviceName.c_str()},
                                                {"key_kind", KeyKind(p).c_str()}});

  json::RawJson assertion;
  if (auth) {
    if (notice) notice();
    signin::RP rp = KORVEL_TRY(passkeyRP(p));
    std::vector<Bytes> allow;
    // With a pin, the allow list holds that one credential. Without one, or with AnyPasskey, it
    // stays empty, and listing tells the caller that the passkeys will be offered for the org.
    const bool pinned = !p.PasskeyID.empty() && !o.AnyPasskey;
    if (pinned) allow.push_back(p.PasskeyID);
    if (allow.empty() && listing) listing(p.Org);
    Result<json::RawJson> a = auth->Assert(rp, challenge, allow);
    // Only a pinned request gets the profile's advice about the pin; otherwise the authenticator's
    // error is passed on unchanged.
    if (!a) return Fail(pinned ? p.pinned(a.error()) : a.error());
    assertion = std::move(*a);
  } else {
    assertion = KORVEL_TRY(o.Assertion());
  }
  body["auth"] =
      json::RawJson{json::Marshal(protocol::UserAuth{.kind = "passkey", .assertion = assertion})};

  std::string id_token = o.IDToken;
  // Stays empty unless the browser sign-in below runs, so an ID token given by the caller never
  // leads to a stored refresh token.
  std::string refresh;
  if (need_sso) {
    signin::Tokens t = KORVEL_TRY(signInSSO(p, ctx, nonce, o.NewSSO, browser));
    id_token = t.id_token;
    refresh = t.refresh_token;
  }
  if (!id_token.empty())
    body["sso"] =
        json::RawJson{json::Marshal(adminclient::ArgsOf({{"id_token", id_token.c_str()}}))};

  Result<adminclient::Response> sent = client.SignInWith(ctx, nonce, body);
  // The number the request used. The early returns below save the profile themselves and must copy
  // it into p.Ctr first, or the next sign-in would start from the old value.
  const uint64_t last = client.Counter ? client.Counter->Last() : p.Ctr;
  if (!sent) {
    // The counter was taken: keep it, whatever the transport did.
    p.Ctr = last;
    (void)p.Save(path);
    return Fail(sent.error());
  }
  adminclient::Response resp = std::move(*sent);

  // Applies only when an ID token was sent; otherwise the refusal comes back as an ordinary
  // answer. Dropping p.SSO stops the next plain login from asking for SSO and being refused again.
  // The match is on the start of the server's text, so a changed wording there would bypass this
  // branch.
  if (!resp.ok && !id_token.empty() && resp.code == "refused" &&
      resp.error.starts_with("refused by policy: an Owner never links SSO")) {
    p.SSO.reset();
    p.Ctr = last;
    KORVEL_TRY(p.Save(path));
    return Fail(
        "this seat holds Owner, and Owners never use SSO (decision 460): this profile no longer "
        "asks for SSO; sign in again (korvel login, or korvel login --no-sso)");
  }
  // A profile without an org skips this check and accepts any ok answer.
  if (resp.ok && !p.Org.empty()) {
    std::string opened = opens(resp, p.Org);
    if (opened != "yes") {
      Error err =
          Again(kErrNotThisOrg, p.Org, "sign in with your own passkey for it; nothing was kept");
      if (opened == "sso") {
        // Saved although the sign-in fails: the advice to use --sso works only if the profile then
        // holds a provider.
        recordHomeSSO(p, resp);
        err = id_token.empty()
                  ? Again(kErrOrgNeedsSSO, p.Org,
                          "sign in again with its SSO (korvel login --sso); nothing was kept")
                  : Again(kErrOrgNeedsSSO, p.Org,
                          "the SSO sign-in sent didn't count for it; nothing was kept");
      }
      p.Ctr = last;
      KORVEL_TRY(p.Save(path));
      // Returning before Keep is what leaves the session and the passkey pin as they were.
      return Fail(err);
    }
  }

  // Copies for the rollback below. They must be taken before the sync calls and Keep change the
  // profile.
  const std::string old_session = p.session;
  const std::optional<signin::SSO> old_sso = p.SSO;
  const Bytes old_passkey = p.PasskeyID;
  if (resp.ok) {
    syncHomeSSO(p, resp);
    syncTokenStore(p, path, resp);
    // Pins the credential that just opened the org, whether the assertion came from the platform
    // or from the caller. Without an org there is nothing to tie the pin to.
    if (!p.Org.empty())
      if (std::optional<Bytes> id = CredentialID(assertion.text)) p.PasskeyID = *id;
  } else {
    recordHomeSSO(p, resp);
  }
  // Runs for refused answers as well, because their request used a counter too.
  KORVEL_TRY(p.Keep(path, client));
  if (resp.ok) {
    // The profile is already on disk here, so a token that can't be stored means restoring the old
    // values and saving again. The counter is not rolled back, since the server has seen it.
    if (Status kept = keepRefresh(p, path, refresh); !kept) {
      p.session = old_session;
      p.SSO = old_sso;
      p.PasskeyID = old_passkey;
      if (Status back = p.Save(path); !back)
        return Fail(Error::Wrapped(fmt::format("{} (and the profile couldn't be put back: {})",
                                               kept.error().text(), back.error().text()),
                                   kept.error()));
      return Fail(kept.error());
    }
  }
  return resp;
}

}  // namespace korvel::cliprofile
