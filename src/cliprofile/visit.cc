/*
 * Builds a visit's profile and carries the visit out. initVisit puts the home profile's key name
 * and store in a new file and records the resolved home path as its seat. Visit reloads both
 * files, checks that they still agree, then registers a passkey, signs in at the client org, has
 * the home confirm a sealed proof and sends the resulting voucher to the client org's control. The
 * proof hashes the registration, so that order is fixed, and one nonce runs through the steps.
 * Once madePasskey is filled, errors before the request is sent go through its drop.
 */
#include "cliprofile/visit.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/home_ask_kind.h"
#include "base/ids.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "cliprofile/join.h"
#include "cliprofile/labels.h"
#include "cliprofile/location.h"
#include "cliprofile/orgname.h"
#include "devkey/keystore.h"
#include "protocol/home_proof.h"

namespace korvel::cliprofile {
namespace visit_impl {

// Limits the voucher call alone; the other steps of a visit run on the caller's context.
constexpr std::chrono::seconds kVoucherTimeout{10};

bool IsOrgID(std::string_view org) { return korvel::OrgID::Parse(org).has_value(); }

// The prefix brings its own separator, as in "your profile at home: ", and e stays attached as the
// cause.
Error Wrapped(std::string_view prefix, const Error& e) {
  return Error::Wrapped(std::string(prefix) + e.text(), e);
}

// getenv gives null for an unset variable, which std::string can't be built from, so unset and
// empty both come out as "".
std::string EnvProfile() {
  const char* v = std::getenv("KORVEL_PROFILE");
  return v ? v : "";
}

// Visit hashes this text into the home proof and also sends it as the registration, so both uses
// must share one compact form. Text that isn't a single JSON value fails before the writer sees
// it.
Result<std::string> Compact(const json::RawJson& raw) {
  if (!json::Parse(raw.text)) return Fail("not one JSON value");
  json::Writer w;
  w.Compact(raw.text);
  return w.Take();
}

}  // namespace visit_impl

// The checks come before the first save, so a refusal by one of them leaves no new file at path.
// The result pairs the profile with the key id that the key store reported.
Result<InitResult> initVisit(const std::string& path, const InitOptions& opts) {
  using namespace visit_impl;
  if (opts.Org.empty()) return Fail("a visit's profile needs --org: the client org you visit");
  std::error_code ec;
  // canonical makes the path absolute, follows links and fails when the file is missing. The seat
  // stores this result, so a later visit depends neither on the working directory nor on a link.
  // Messages still show the path as it was given.
  std::filesystem::path resolved = std::filesystem::canonical(opts.Home, ec);
  if (ec) return Fail(fmt::format("your profile at home (--home {}): {}", opts.Home, ec.message()));
  const std::string home_path = resolved.string();
  Result<Profile> loaded = Load(home_path);
  if (!loaded)
    return Fail(
        Wrapped(fmt::format("your profile at home (--home {}): ", opts.Home), loaded.error()));
  const Profile& home = *loaded;
  if (anotherSeat(home_path, home))
    return Fail(fmt::format(
        "{} is a second person's sign-in on this Windows account (--another): a visit takes "
        "only your own profile at home",
        opts.Home));
  // An empty KeyName marks a key held in the profile file itself; there is no name that a second
  // profile could share.
  if (home.KeyName.empty())
    return Fail(fmt::format(
        "your profile at home ({}) keeps a software key, which never leaves its file: a visit "
        "signs in with your key in the TPM (make your home profile with --key tpm)",
        opts.Home));
  if (home.Org.empty())
    return Fail(
        fmt::format("your profile at home ({}) names no org: sign in at home first", opts.Home));
  // Both org values later go into the home proof, as its home and aud, so they have to be ids.
  // Visit checks them again because the file may have changed by then.
  if (!IsOrgID(opts.Org))
    return Fail(fmt::format(
        "a visit names the client org by its id (org_…), never a handle: ask its Admin for the "
        "id ({} is a name the client's controller would have to vouch for)",
        Quote(opts.Org)));
  if (!IsOrgID(home.Org))
    return Fail(fmt::format(
        "your profile at home ({}) names your org as {}: a visit needs its id (org_…); a "
        "profile from your invite's join has it",
        opts.Home, Quote(home.Org)));
  // Either match is enough: one control reached under two addresses still has one Aud.
  if (sameAPI(home.API, opts.API) || home.Aud == opts.Aud)
    return Fail(fmt::format(
        "your profile at home ({}) is on this controller already: use it with --org {} (a visit "
        "is to an org on another instance)",
        opts.Home, opts.Org));
  Result<std::string> kid = devkey::KeyCheck(home.KeyStore, home.KeyName);
  if (!kid)
    return Fail(Wrapped(
        fmt::format("the key of your profile at home ({}) isn't on this computer: ", opts.Home),
        kid.error()));
  InitOptions o = opts;
  // The caller's Key is replaced by the home key's kind, so the seat lookups and initSignIn work
  // with the key that the visit will really use.
  o.Key = home.KeyStore == "browser" ? "browser" : "tpm";
  Result<Profile> existing = Load(path);
  if (!existing) {
    const std::string env = EnvProfile();
    // Both lookups report a find by a non-empty path, and either one stops the creation of a new
    // file.
    if (std::string seat = existingSeat(env, path, o); !seat.empty())
      return Fail(ExistingError{seat, o.Org}.AsError());
    if (SeatResult other = otherOrgSeat(env, path, o); !other.path.empty())
      return Fail(OtherOrgSeatError{other.path, other.org, o.Org}.AsError());
    Profile p;
    p.API = o.API;
    p.Aud = o.Aud;
    p.Org = o.Org;
    // The key stays in its store and only its name and store are copied. Visit refuses later if
    // either one differs from the home's.
    p.KeyName = home.KeyName;
    p.KeyStore = home.KeyStore;
    p.LinuxTokenStore = home.LinuxTokenStore;
    p.Home = HomeSeat{home_path, home.API, home.Aud, home.Org};
    KORVEL_TRY(initSignIn(p, o));
    // Saved after initSignIn, so a sign-in setup that fails leaves nothing from this step at path.
    KORVEL_TRY(p.Save(path));
    return InitResult{std::move(p), std::move(*kid)};
  }
  // A repeat with the same key keeps the file and drops only its session. With no session there is
  // nothing to change, and the file isn't written.
  if (existing->KeyName == home.KeyName && existing->KeyStore == home.KeyStore) {
    if (!existing->session.empty()) {
      existing->session.clear();
      KORVEL_TRY(existing->Save(path));
    }
    return InitResult{std::move(*existing), std::move(*kid)};
  }
  return Fail(
      fmt::format("{} already holds another key's sign-in for {}: pick another --profile "
                  "file",
                  path, existing->Org));
}

// Gives err back unchanged when there is nothing to remove (an empty id), when the id is pinned in
// keep, or when the delete worked. Otherwise the advice is joined on: "x" becomes "x; the new
// passkey for ...", with the old error as cause. With no err the advice is the whole error.
std::optional<Error> madePasskey::drop(std::optional<Error> err) const {
  if (id.empty() || std::find(keep.begin(), keep.end(), id) != keep.end()) return err;
  // A missing authenticator counts as a failed delete and leads to the advice.
  if (auth && signin::DeletePasskey(*auth, id)) return err;
  const std::string msg = fmt::format(
      "the new passkey for {} ({}) is still on this computer (Windows didn't delete it): remove "
      "it in Settings > Accounts > Passkeys",
      rp, label);
  if (!err) return Error::New(msg);
  return Error::Wrapped(err->text() + "; " + msg, *err);
}

std::shared_ptr<VoucherSource> AdminVouchers(std::string path) {
  return std::make_shared<adminVouchers>(std::move(path));
}

// Loads the home profile anew on each call, asks with its client and saves it again. An answer
// that isn't ok becomes an error of text and code, such as "no such approval (not_found)".
Result<VisitVoucher> adminVouchers::Voucher(const Context& parent, std::string_view proof,
                                            const json::RawJson& assertion,
                                            const protocol::HomeIdentity& who) {
  using namespace visit_impl;
  Result<Profile> home = Load(path_);
  if (!home) return Fail(Wrapped("your profile at home: ", home.error()));
  Result<adminclient::Client> c = home->Client();
  if (!c) return Fail(Wrapped("your profile at home: ", c.error()));
  Context ctx = parent.WithTimeout(kVoucherTimeout);
  adminclient::Request req;
  // The args are raw JSON, so plain strings are marshalled first; the assertion is JSON already
  // and would turn into a quoted string if marshalled too.
  req.args["org"] = json::RawJson{json::Marshal(home->Org)};
  req.args["home_proof"] = json::RawJson{json::Marshal(std::string(proof))};
  req.args["assertion"] = assertion;
  req.args["idp"] = json::RawJson{json::Marshal(who)};
  Result<adminclient::Answer> a = c->Call(ctx, "home", "voucher", req);
  // The profile is kept even when the call failed, since its counter must not fall behind. A
  // failure to keep it is reported only if the call succeeded; otherwise the call's own error is
  // returned next.
  if (Status kept = home->Keep(path_, *c); !kept && a)
    return Fail(Wrapped("keeping your profile at home: ", kept.error()));
  if (!a) return Fail(a.error());
  const adminclient::Response& r = a->resp;
  // The code alone can't tell a control without this command from a missing approval, as both are
  // not_found, so the text decides.
  if (!r.ok && r.code == "not_found" && r.error.find("unknown command") != std::string::npos)
    return Fail(
        "your home org's control is older than v0.9.39 and can't vouch for a visit: update your "
        "home's control, then run korvel login again");
  if (r.ok) {
    VisitVoucher v;
    // A voucher without its trust document is refused, and the reverse too. The expiry isn't
    // looked at here; Visit does that before sending.
    if (r.result.text.empty() || !json::Unmarshal(r.result.text, &v) || v.voucher.empty() ||
        v.home_trust.empty())
      return Fail("your home's answer has no voucher and trust doc");
    return v;
  }
  return Fail(fmt::format("{} ({})", r.error, r.code));
}

// An error means that the visit wasn't carried through; a refusal by the client org's control is a
// Response with ok false. Either notice function may be empty.
Result<adminclient::Response> Visit(const Context& ctx, const std::string& path,
                                    const OrgNoticeFn& at_home, const OrgNoticeFn& new_passkey,
                                    const BrowserFn& browser, const VisitOptions& opts) {
  using namespace visit_impl;
  Profile p = KORVEL_TRY(Load(path));
  if (!p.Home)
    return Fail(
        "this profile isn't a visit's: make one with korvel profile init --home <your profile at "
        "home>");
  const HomeSeat seat = *p.Home;
  if (!IsOrgID(p.Org) || !IsOrgID(seat.org))
    return Fail(fmt::format(
        "a visit names both orgs by their ids (org_…): this profile has {} visiting from {}",
        Quote(p.Org), Quote(seat.org)));
  Result<Profile> loaded = Load(seat.path);
  if (!loaded)
    return Fail(Wrapped(fmt::format("your profile at home ({}): ", seat.path), loaded.error()));
  Profile& home = *loaded;
  // The home file may have been made again since initVisit. The proof is signed with this
  // profile's key while the voucher is asked for with the home's session, so key and org must
  // still match.
  if (home.KeyName != p.KeyName || home.KeyStore != p.KeyStore || home.Org != seat.org)
    return Fail(fmt::format(
        "your profile at home ({}) no longer holds this profile's key for {}: make the visit's "
        "profile again",
        seat.path, seat.org));
  if (ParseEnum<HomeAskKind>(opts.Kind) == HomeAskKind::kTech)
    return Fail(opts.TechRegister
                    ? "a tech visit doesn't take a voucher: tech connect carries your home's "
                      "statement (sign in at home with korvel login, then korvel tech register "
                      "--org <handle>)"
                    : "a tech visit doesn't take a voucher: tech connect carries your home's "
                      "statement, and this client has no tech registration (korvel login "
                      "--visit admin visits for the console)");
  // The session is first used after the passkey and browser steps, so its absence is reported
  // before the person goes through them.
  if (home.session.empty())
    return Fail(fmt::format(
        "a visit asks your home for a voucher with your sign-in there, and {} has none: sign in "
        "at home first (korvel login --profile {})",
        seat.path, seat.path));
  if (!p.SSO && opts.IDToken.empty())
    return Fail(
        "a visit signs in with the client org's SSO: make the profile with its --sso-issuer and "
        "--sso-client-id");
  // A token is bound to the nonce it was requested with, so one without the other is refused in
  // both directions.
  if (opts.IDToken.empty() != opts.Nonce.empty())
    return Fail("--oidc-token goes with the --nonce it was made for");
  // This one value is the registration's challenge, the SSO nonce, the proof's nonce and the nonce
  // of the final request. A fresh value for one step would break the tie between them.
  const std::string nonce = opts.Nonce.empty() ? adminclient::NewNonce() : opts.Nonce;
  std::optional<Bytes> challenge = B64UrlDecode(nonce);
  if (!challenge) return Fail(fmt::format("the visit nonce {} isn't base64url", Quote(nonce)));
  adminclient::Client client = KORVEL_TRY(p.Client());
  std::shared_ptr<signin::Authenticator> auth =
      KORVEL_TRY(opts.Authenticator ? opts.Authenticator() : signInOps().Authenticator());

  // The new passkey for the client org's control.
  signin::RP rp = KORVEL_TRY(passkeyRP(p));
  if (new_passkey) new_passkey(p.Org);
  // The same bytes go to the authenticator and, as user_handle, to the control.
  Bytes handle = RandomBytes(16);
  std::string org_name = FetchOrgName(ctx, nullptr, p.API, p.Aud, p.Org, Now());
  // The name serves only the label, so an empty lookup falls back to the org id.
  if (org_name.empty()) org_name = p.Org;
  const std::string label = PasskeyLabel(opts.Name, org_name, false);
  json::RawJson reg =
      KORVEL_TRY(auth->Register(rp, signin::User{handle, label, label}, *challenge));
  Result<std::string> compact = Compact(reg);
  if (!compact) return Fail(Wrapped("the new passkey's registration: ", compact.error()));
  // From here on a failure has to return through fail. keep holds the passkeys pinned in both
  // profiles, so drop leaves those alone; an id that can't be read becomes empty, and drop then
  // does nothing.
  madePasskey made{auth, rp.id, label, CredentialID(*compact).value_or(Bytes{}), {}};
  if (!p.PasskeyID.empty()) made.keep.push_back(p.PasskeyID);
  if (!home.PasskeyID.empty()) made.keep.push_back(home.PasskeyID);
  // drop returns an error whenever it is given one, so the dereference always has a value.
  auto fail = [&](const Error& e) -> Result<adminclient::Response> { return Fail(*made.drop(e)); };

  // The client org's sign-in.
  std::string id_token = opts.IDToken, refresh;
  // A token passed in skips the browser and brings no refresh token, so none is kept at the end.
  if (id_token.empty()) {
    Result<signin::Tokens> t = signInSSO(p, ctx, nonce, opts.NewSSO, browser);
    if (!t) return fail(t.error());
    id_token = t->id_token;
    refresh = t->refresh_token;
  }
  protocol::HomeIdentity who = tokenIdentity(id_token);
  if (who.iss.empty() || who.sub.empty())
    return fail(Error::New(
        "your sign-in at the client didn't name you (its token has no issuer or subject)"));

  // The proof to the home, confirmed with the home passkey.
  protocol::HomeProof proof{.home = seat.org,
                            .aud = p.Org,
                            .kid = client.Key->Public().Kid(),
                            .ts = UnixMilli(Now()),
                            .nonce = nonce,
                            .passkey = protocol::BodyHash(*compact)};
  Result<protocol::Envelope> sealed = protocol::SealHomeProof(*client.Key, proof);
  if (!sealed) return fail(sealed.error());
  const std::string sealed_json = sealed->Marshal();
  // The hash of the sealed proof is the challenge for the home passkey, so its assertion confirms
  // exactly this proof. Sealing must therefore come before Assert.
  Result<std::string> covered = protocol::HomeProofHash(sealed_json);
  if (!covered) return fail(covered.error());
  std::optional<Bytes> home_challenge = B64UrlDecode(*covered);
  if (!home_challenge) return fail(Error::New("the home proof's hash isn't base64url"));
  Result<signin::RP> home_rp = passkeyRP(home);
  if (!home_rp) return fail(Wrapped("your profile at home: ", home_rp.error()));
  if (at_home) at_home(seat.org);
  std::vector<Bytes> allow;
  if (!home.PasskeyID.empty()) allow.push_back(home.PasskeyID);
  Result<json::RawJson> assertion = auth->Assert(*home_rp, *home_challenge, allow);
  if (!assertion) return fail(assertion.error());

  std::shared_ptr<VoucherSource> vouchers =
      opts.Vouchers ? opts.Vouchers : AdminVouchers(seat.path);
  Result<VisitVoucher> voucher = vouchers->Voucher(ctx, B64UrlEncode(sealed_json), *assertion, who);
  if (!voucher) return fail(Wrapped("your home didn't vouch for this visit: ", voucher.error()));
  // A not_after of 0, as when the answer names none, counts as lapsed. The bound is exclusive: a
  // voucher with 5000 has lapsed at 5000 ms.
  if (voucher->not_after <= 0 || UnixMilli(Now()) >= voucher->not_after)
    return fail(Error::New(
        "your home's voucher for this visit lapsed before it was sent (it lasts 2 minutes): run "
        "korvel login again"));

  adminclient::Args members;
  members["sso"] =
      json::RawJson{json::Marshal(std::map<std::string, std::string>{{"id_token", id_token}})};
  members["registration"] = json::RawJson{*compact};
  members["device_name"] = json::RawJson{json::Marshal(opts.DeviceName)};
  members["key_kind"] = json::RawJson{json::Marshal(KeyKind(p))};
  members["user_handle"] = json::RawJson{json::Marshal(handle)};
  members["home_visit"] = json::RawJson{json::Marshal(voucher->voucher)};
  if (!voucher->home_trust.empty())
    members["home_trust"] = json::RawJson{json::Marshal(voucher->home_trust)};
  adminclient::Response resp = KORVEL_TRY(client.Visit(ctx, nonce, members));
  // Of the answers that aren't ok, only "refused" removes the passkey; one like "error" leaves it
  // in place and unpinned. Advice about a failed removal joins the answer's text, since the answer
  // itself is still returned.
  if (!resp.ok && resp.code == "refused") {
    if (std::optional<Error> e = made.drop(std::nullopt)) resp.error += "; " + e->text();
  }
  // Set before Keep so that the saved profile carries the pin.
  if (resp.ok && !made.id.empty()) p.PasskeyID = made.id;
  KORVEL_TRY(p.Keep(path, client));
  if (resp.ok && !refresh.empty()) {
    if (Status s = keepRefresh(p, path, refresh); !s) return Fail(s.error());
  }
  return resp;
}

}  // namespace korvel::cliprofile
