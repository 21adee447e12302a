/*
 * Turns a verified request with a passkey proof into a session over the orgs the person may enter.
 * SignIn drives the steps: it checks the proof, settles the named org against the person's home,
 * stops a revoked device, verifies and links an SSO token, gathers candidate orgs, accepts the key
 * and lets sessionOrgs decide which candidates open. The optional claims run through all of this:
 * they widen the candidates, let roles that aren't direct count and lift the SSO requirement.
 * Steps commit in their own transactions and the session row is written last, so a failure on the
 * way leaves no session, though earlier commits stay.
 */
#include "core/entry/signin.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <utility>

#include "auth/oidc.h"
#include "base/admin_device_verdict.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/home_ask_kind.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/proof_kind.h"
#include "base/random.h"
#include "core/access/admindevice_auto.h"
#include "core/core.h"
#include "core/identity/access.h"
#include "core/identity/browser.h"
#include "core/identity/homeask.h"
#include "core/identity/homeof.h"
#include "core/identity/homestatus.h"
#include "core/org/homenotice.h"
#include "core/org/orgs.h"
#include "core/org/settings.h"
#include "core/people/apikeys.h"
#include "core/people/session_length.h"
#include "core/people/sso_roles.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/stepup/write_window.h"
#include "protocol/verify.h"
#include "store/db/access.h"
#include "store/db/instance.h"
#include "store/db/orgs.h"
#include "store/db/signin.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

// Keeps first-seen order and drops repeats, since one role can reach a person through several
// bindings. The scan is linear, which suits a list as short as a person's roles in one org.
void addOnce(std::vector<Role>& v, Role r) {
  if (std::ranges::find(v, r) == v.end()) v.push_back(r);
}

// The detail of user.signin: roles, sso, then the caller's extra members.
std::string signinDetail(const std::vector<Role>& roles, bool sso, std::string_view extra_json) {
  boost::json::object o;
  boost::json::array r;
  for (Role role : roles) r.emplace_back(Text(role));
  o["roles"] = std::move(r);
  o["sso"] = sso;
  // Text that doesn't parse, or parses to something other than an object, is dropped without an
  // error, so the audit row is still written. The members go in after roles and sso, so an extra
  // member of either name would replace the computed one. With extra {"amr":["x"]} the detail gets
  // the members roles, sso and amr.
  if (!extra_json.empty()) {
    Result<boost::json::value> extra = json::Parse(extra_json);
    if (extra && extra->is_object())
      for (const auto& [k, v] : extra->as_object()) o[k] = v;
  }
  return boost::json::serialize(o);
}

// The rules the token matches in org when it names the same identity as
// the sign-in's claims; none on any failure.
std::vector<auth::Rule> rulesIn(Core& c, const Context& ctx, std::string_view org,
                                const auth::OIDCClaims& claims, std::string_view token,
                                std::string_view nonce) {
  if (!c.Access.OIDC) return {};
  Result<auth::OIDCClaims> again =
      c.Access.OIDC->Verify(ctx, org, token, {.Nonce = std::string(nonce)});
  // The rules are taken only when both issuer and subject equal those of the sign-in's own claims;
  // one alone could describe another identity. An empty result is not an error: the caller goes on
  // to sync the person's rule roles against an empty list.
  if (!again || again->Issuer != claims.Issuer || again->Subject != claims.Subject) return {};
  return std::move(again->Rules);
}

// The words for a sign-in whose ID token held none of the claims the
// org's rules match: a provider may put such a claim (groups, say) only in
// its userinfo answer, which the rules never read.
std::string ssoHint(const std::vector<std::string>& unheld) {
  // Names are quoted and joined once, then used twice in the text: claims groups and dept both
  // show up in the parentheses and again in the advice.
  std::vector<std::string> quoted;
  for (const std::string& c : unheld) quoted.push_back(Quote(c));
  const std::string names = fmt::format("{}", fmt::join(quoted, ", "));
  return fmt::format(
      "the ID token carried none of the claims this org's trust rules match ({}): no rule gave a "
      "role or approved this computer, so it waits for an Admin; have the identity provider put "
      "{} in the ID token (not only in its userinfo answer)",
      names, names);
}

Result<db::User> readUser(Core& c, const Context& ctx, std::string_view user_id) {
  db::User u;
  // Unscoped, because the person is looked up before it is settled which org the sign-in enters.
  // The row is copied out through u, as the closure itself returns just a Status.
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    u = KORVEL_TRY(db::GetUser(ctx, tx, NamedPerson(user_id)));
    return Ok();
  }));
  return u;
}

// The person's orgs, with claims the issuer's, and the home when it is
// here: sorted, each once.
Result<std::vector<std::string>> candidateOrgs(Core& c, const Context& ctx,
                                               std::string_view user_id,
                                               const auth::OIDCClaims* claims,
                                               std::string_view home_here) {
  std::vector<std::string> out;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    out = KORVEL_TRY(db::ListPersonOrgs(ctx, tx, NamedPerson(user_id)));
    // With claims, orgs listed for the token's issuer join in even if the person has no place
    // there yet: the rule-role sync in sessionOrgs may be what first gives them a role. Without
    // claims those orgs are left out.
    if (claims) {
      auto more = KORVEL_TRY(db::ListIssuerOrgs(ctx, tx, claims->Issuer));
      out.insert(out.end(), more.begin(), more.end());
    }
    return Ok();
  }));
  if (!home_here.empty()) out.emplace_back(home_here);
  // unique drops only neighbouring repeats, so the sort has to come first. Person orgs {org_b,
  // org_a}, issuer org {org_b} and home org_a end as {org_a, org_b}. The order also carries
  // through sessionOrgs into the reply's orgs, which are promised by org id.
  std::ranges::sort(out);
  out.erase(std::ranges::unique(out).begin(), out.end());
  return out;
}

// Steps 12 and 13 of a sign-in: the SSO providers the person can use and,
// for a home here, its Linux token store.
Status fillHome(Core& c, const Context& ctx, std::string_view home, bool elsewhere,
                std::string_view named, bool owner, SignInResp& out) {
  // For a visitor the home's rows are on another controller, so the providers are read in the
  // named org, for that pair of orgs, and the token store stays empty. An Owner gets no providers
  // in either branch, since SignIn refuses SSO for Owners; with the home here an Owner still gets
  // the token store.
  if (elsewhere) {
    if (owner) return Ok();
    return c.DB->InOrg(ctx, named, [&](store::Tx& tx) -> Status {
      // The store took the org, and the home is the person's row's.
      const OrgID in = KORVEL_TRY(ids::Known<OrgID>("org id", named));
      const OrgID at = KORVEL_TRY(ids::Known<OrgID>("home org", home));
      auto ps = KORVEL_TRY(visitorProviders(ctx, tx, in, at));
      for (const VisitorProvider& p : ps)
        out.home_sso.push_back({.issuer = p.Issuer, .client_id = p.ClientID, .api_scope = p.Scope});
      return Ok();
    });
  }
  return c.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
    if (!owner) out.home_sso = KORVEL_TRY(SSOProviders(ctx, tx));
    out.home_linux_token_store = linuxTokenStore(KORVEL_TRY(settingsBytes(ctx, tx)));
    return Ok();
  });
}

// Step 17: files the signing key as an admin device of the home org (here),
// approved at once when an SSO rule allows it.
Status fileAdminDevice(Core& c, const Context& ctx, const SignInReq& body, std::string_view home,
                       std::string_view named, const KeyID& kid, const PersonID& user_id,
                       const std::optional<auth::OIDCClaims>& claims) {
  // The facts, the home's answer, the mode and the rule are all settled before the writing
  // transaction opens, so that one holds just the request and its approval.
  PasskeyFacts facts = assertionPasskeyFacts(c, ctx, AsBytes(body.auth.assertion.text));
  // The sign-in read the home as a home org's id.
  bool hears = named != home && homeHeard(c, ctx, NamedOrg(named), OrgID::Parse(home));
  // Stays manual when there are no claims: the org's own mode matters only to an approval backed
  // by SSO, so its setting isn't read.
  std::string mode(kAdminDeviceManual);
  if (claims)
    KORVEL_TRY(c.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
      mode = KORVEL_TRY(adminDeviceMode(ctx, tx));
      return Ok();
    }));
  // Claims count as evidence for an automatic rule only when hears is false. For a sign-in that
  // names the home itself hears is false at once, without calling homeHeard.
  const auth::OIDCClaims* evidence = claims && !hears ? &*claims : nullptr;
  // A home not of its form has no rule: the store refuses it below.
  const std::optional<OrgID> at = OrgID::Parse(home);
  std::string rule = at ? adminDeviceAutoRule(c, ctx, *at, mode, evidence, kid) : "";
  // The request and its automatic approval share one transaction, so they commit together or not
  // at all. With no rule the request alone is filed and the device waits for a person to decide.
  return c.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(requestDeviceAsk(c, ctx, tx, rule.empty(), kid, user_id, body.device_name,
                                body.device_os, facts));
    if (rule.empty()) return Ok();
    std::string text =
        KORVEL_TRY(autoApproveAdminDevice(c, ctx, tx, kid, user_id, *claims, rule, mode));
    if (text.empty()) return Ok();
    // The store took the home above, so it is of its form.
    OrgID home_id = KORVEL_TRY(ids::Known<OrgID>("org id", home));
    // Runs after the commit, so nobody is told of an approval that was rolled back. The ids and
    // the text are captured by value because this function's locals are gone or going by then; c
    // is held by reference and must outlive the callback.
    tx.AfterCommit([&c, home_id, kid, user_id, text](const Context& actx) {
      c.Integrations->Notify(actx, home_id, "admin-device-auto", text);
      homeChanged(c, actx, home_id, kid, user_id, false);
      return Ok();
    });
    return Ok();
  });
}

// Step 4: the org the request names, a handle read as its id; empty
// names none.
Result<std::string> namedOrgID(Core& c, const Context& ctx, const std::string& named) {
  // Text beginning "org_" passes through without a lookup, so an id that exists nowhere is left
  // for later steps to turn down. Anything else, such as "acme", is looked up as a handle.
  if (named.empty() || named.starts_with("org_")) return named;
  Result<std::string> id = OrgByHandle(c, ctx, named);
  // Only a handle that isn't found becomes a refusal the person can read; another lookup error
  // goes back unchanged, so a store failure isn't reported as a missing org.
  if (!id && Is(id.error(), kErrNotFound))
    return Fail(Refusef("no org {} on this controller", Quote(named)));
  return id;
}

// Steps 19 and 20: the session's row, with the passkey's window credential and the
// SSO identity it was opened with.
Status recordSession(Core& c, const Context& ctx, const SignInReq& body, const SignInResp& out,
                     const std::string& user_id, const std::string& kid,
                     const std::vector<std::string>& amr, std::vector<std::string> org_ids,
                     const std::optional<auth::OIDCClaims>& claims, Time now) {
  // Without a window credential passkey_at is left at the zero time, so the two passkey fields are
  // set or unset together.
  std::optional<Bytes> cred = windowCred(c, body.auth.assertion.text);
  db::InsertSessionParams row{.id = SessionID(out.session),
                              .user_id = user_id,
                              .org_ids = std::move(org_ids),
                              .kid = kid,
                              .amr = amr,
                              .expires_at = out.expires_at,
                              .last_seen = now,
                              .passkey_at = cred ? now : Time{},
                              .passkey_cred = std::move(cred)};
  // The SSO columns are filled only when claims were verified in this sign-in, not from an
  // identity linked earlier. One now serves last_seen, passkey_at and sso_at, so the times in the
  // row agree exactly.
  if (claims) {
    row.sso_issuer = claims->Issuer;
    row.sso_subject = claims->Subject;
    row.sso_at = now;
  }
  return c.DB->Unscoped(ctx,
                        [&](store::Tx& tx) -> Status { return db::InsertSession(ctx, tx, row); });
}

}  // namespace

Result<SignInResp> SignIn(Core& c, const Context& in, const protocol::Verified& req,
                          const SignInReq& body) {
  const Context ctx = withSignedOrigin(c, in, body.auth.assertion.text);
  if (ParseEnum<ProofKind>(body.auth.kind) != ProofKind::kPasskey)
    return Fail(Refusef(
        "a passkey is required to sign in (decision 182); the organization's SSO goes alongside "
        "it, in sso"));
  const std::string& nonce = req.Common.nonce;
  const std::string& kid = req.Env.kid;
  // Comes before the person is read, because the person's id is taken from the proof and not from
  // the request. The nonce passed is the verified request's own, and the same one later goes to
  // the ID token checks.
  Proof proof = KORVEL_TRY(VerifyProof(c, ctx, NamedOrg(req.Common.org), nonce, body.auth));

  std::string named = KORVEL_TRY(namedOrgID(c, ctx, req.Common.org));

  db::User person = KORVEL_TRY(readUser(c, ctx, proof.UserID));
  const std::string home = person.home_org.value_or("");
  // The ids as the system made them: the row's, and the verified request's.
  const PersonID user = KORVEL_TRY(ids::Known<PersonID>("person id", person.id));
  const std::optional<OrgID> home_id = KORVEL_TRY(ids::KnownOrNone<OrgID>("home org", home));
  const KeyID key = KORVEL_TRY(ids::Known<KeyID>("key id", kid));
  const bool elsewhere = KORVEL_TRY(homeElsewhere(c, ctx, home_id));
  // The home can't stand in for a missing org here: its rows are on another controller, and the
  // steps below open transactions in the named org.
  if (elsewhere && named.empty())
    return Fail(
        Refusef("you visit from {}, on another controller: name the org you sign in to here",
                orgLabel(c, ctx, home_id)));
  // Without a named org the sign-in records its key at the home; a person
  // with no home has nowhere to record it, and is refused before anything
  // is written.
  if (named.empty() && home.empty())
    return Fail(Refusef("name the org you sign in to (org): this person has no home org"));
  // From here named is not empty: the request gave an org, or the home is on this controller and
  // takes its place. A visitor, or a person without a home, who named none was refused above.
  if (named.empty()) named = home;
  // The org the sign-in enters, as named: an id the request gave not of its
  // form reaches the checks below as the text it is.
  const NamedOrg entered(named);

  // Read before anything is written, so a revoked key leaves no trace of a new sign-in. Other
  // verdicts, pending among them, go on: they limit the device, not the session.
  AdminDeviceVerdict status = KORVEL_TRY(adminDeviceStatus(c, ctx, entered, home_id, key, user));
  if (status == AdminDeviceVerdict::kRevoked)
    return Fail(
        sessionRefused(kErrDeviceRevoked, deviceRevokedMsg(c, ctx, entered, home_id, key, user)));
  KORVEL_TRY(browserEntryRefused(c, ctx, key, body.key_kind, entered));

  // The test may walk every org of the person, and both the SSO branch and the home branch need
  // it. The first successful answer is kept; an error is returned and not stored.
  std::optional<bool> owner;  // ownerOrPending, read once
  auto ownerHere = [&]() -> Result<bool> {
    if (!owner) owner = KORVEL_TRY(ownerOrPending(c, ctx, home_id, user));
    return *owner;
  };

  std::optional<auth::OIDCClaims> claims;
  const std::string id_token = body.sso ? body.sso->id_token : "";
  // An sso member with an empty token counts as no SSO, and the sign-in goes on with the passkey
  // alone.
  if (!id_token.empty()) {
    if (home.empty())
      return Fail(
          Refusef("this person has no home org to sign in with SSO through: re-invite them"));
    if (KORVEL_TRY(ownerHere()))
      return Fail(Refusef(
          "{} (decision 460): sign in with your passkey alone, and work day to day as an Admin "
          "seat with SSO",
          "an Owner never links SSO"));
    // Applies when the person enters an org other than their home and that home is elsewhere or
    // has the "signed" source. The key lookup stands last, so it runs only when the other tests
    // hold. keyKnown turns a store failure into false, so such a failure refuses the sign-in
    // rather than letting it pass.
    if (named != home && (elsewhere || homeSource(c, ctx) == "signed") && !keyKnown(c, ctx, key)) {
      if (!elsewhere) return Fail(Refusef("{}", signInHomeFirst(c, ctx, *home_id)));
      return Fail(
          Refusef("this computer hasn't visited {} yet: run the first visit on it, and {} "
                  "vouches for it",
                  orgLabel(c, ctx, entered), orgLabel(c, ctx, home_id)));
    }
    std::optional<HomeAsk> ask = deviceAsk(ctx, user, HomeAskKind::kAdmin);
    claims =
        KORVEL_TRY(verifySSO(c, ctx, entered, home_id, id_token, ask ? &*ask : nullptr, nonce));
    // The store refuses an org text not of its form before the link reads.
    if (claims)
      KORVEL_TRY(linkSSO(c, ctx, KORVEL_TRY(storeOrg(elsewhere ? named : home)), user, *claims));
  }
  const auth::OIDCClaims* with = claims ? &*claims : nullptr;

  // Empty for a visitor, which keeps the home on the other controller out of the candidates and,
  // further down, stops an admin device from being filed there.
  const std::string home_here = elsewhere ? "" : home;
  std::vector<std::string> candidates =
      KORVEL_TRY(candidateOrgs(c, ctx, proof.UserID, with, home_here));

  SignInResp out;
  // 32 bytes are 256 bits, which at 6 bits a character give 43 base64url characters without
  // padding.
  out.session = B64UrlEncode(RandomBytes(32));
  const Time now = Clock(c);
  out.expires_at = now + std::chrono::duration_cast<Time::duration>(sessionTTL(c));
  out.user = person.id;
  out.name = person.display_name;
  out.ident = person.ident;
  out.home_org = home;
  out.sso = claims.has_value();

  if (!home.empty()) {
    bool skip_sso = KORVEL_TRY(ownerHere());
    KORVEL_TRY(fillHome(c, ctx, home, elsewhere, named, skip_sso, out));
  }

  // Accepted in the named org before the orgs are opened and before the key is filed as an admin
  // device. This commits by itself, so a refusal further down doesn't undo it.
  KORVEL_TRY(c.DB->InOrg(ctx, named, [&](store::Tx& tx) -> Status {
    return acceptKey(ctx, tx, req, keyKind(c, ctx, body.key_kind));
  }));

  boost::json::array amr;
  for (const std::string& m : proof.AMR) amr.emplace_back(m);
  std::string extra = boost::json::serialize(boost::json::object{{"amr", std::move(amr)}});
  OpenedOrgs opened =
      KORVEL_TRY(sessionOrgs(c, ctx, user, home_id, key, candidates, with, id_token, nonce, extra));
  // No open org means no session. When SSO was lacking somewhere, the first need in org id order
  // is the one reported; otherwise the person had no role that counts in any candidate.
  if (opened.orgs.empty()) {
    if (!opened.needs.empty()) {
      const SignInNeed& n = opened.needs.front();
      return Fail(Refusef("this sign-in opens no org: {} needs {} ({})", n.handle, n.need, n.why));
    }
    return Fail(Refusef("the user has no role in any org"));
  }

  // An admin device is filed only when the home is here and the named org itself opened. writes
  // may come from another org: a requester role in org_b is enough while org_a, the named one,
  // opened with a lesser role.
  auto named_open = std::ranges::find(opened.orgs, named, &OrgSession::org);
  if (opened.writes && !home_here.empty() && named_open != opened.orgs.end())
    KORVEL_TRY(fileAdminDevice(c, ctx, body, home, named, key, user, claims));

  std::vector<std::string> org_ids;
  for (OrgSession& o : opened.orgs) {
    // Read again after the filing above, so a device approved a moment ago shows its new state and
    // not the verdict from the start of the sign-in. If the named org didn't open, out.roles stays
    // null and out.admin_device stays "none".
    o.admin_device =
        Text(KORVEL_TRY(adminDeviceStatus(c, ctx, NamedOrg(o.org), home_id, key, user)));
    if (o.org == named) {
      out.roles = o.roles;
      out.admin_device = o.admin_device;
    }
    org_ids.push_back(o.org);
  }
  out.orgs = std::move(opened.orgs);
  out.needs = std::move(opened.needs);
  // The hint needs all of these: SSO was used, no rule matched, some claims the rules ask for were
  // missing from the token, and the device still waits. If a rule did match, or the device is
  // already approved, the missing claims are not what holds the person up.
  if (claims && claims->Rules.empty() && !claims->Unheld.empty() && out.admin_device == "pending")
    out.sso_hint = ssoHint(claims->Unheld);

  // Kept for the end because the row needs the final list of opened orgs, and because an error
  // here returns no reply, so the session secret isn't handed out without its row.
  KORVEL_TRY(
      recordSession(c, ctx, body, out, person.id, kid, proof.AMR, std::move(org_ids), claims, now));
  return out;
}

Result<OpenedOrgs> sessionOrgs(Core& c, const Context& ctx, const PersonID& user_id,
                               const std::optional<OrgID>& home, const KeyID& kid,
                               const std::vector<std::string>& candidates,
                               const auth::OIDCClaims* claims, std::string_view id_token,
                               std::string_view nonce, std::string_view extra_json) {
  OpenedOrgs out;
  const std::string actor = fmt::format("user:{}", user_id);
  for (const std::string& org : candidates) {
    std::vector<auth::Rule> rules;
    // Done outside the org's transaction, so verifying the token doesn't hold one open.
    if (claims) rules = rulesIn(c, ctx, org, *claims, id_token, nonce);
    OrgSession entry;
    std::string why;
    // Each candidate has its own transaction, so its role sync and audit row commit together. A
    // store error ends the whole sign-in, while candidates handled before it stay committed.
    // Resetting why and entry at the top means the body doesn't depend on what an earlier run of
    // it left behind.
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      why.clear();
      db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, NamedOrg(org)));
      entry = OrgSession{.org = org, .handle = o.handle, .admin_device = "none"};
      // Must come before the bindings are read, so roles the token has just gained or lost are
      // seen in this same sign-in. It runs even when rules is empty.
      if (claims) KORVEL_TRY(syncRuleRoles(ctx, tx, user_id, rules));
      auto bindings =
          KORVEL_TRY(db::UserRoles(ctx, tx, {.org_id = tx.Org(), .user_id = NamedPerson(user_id)}));
      bool direct_owner = false;
      for (const db::UserRolesRow& b : bindings) {
        // Without claims only direct bindings count. A person whose single role here came from a
        // rule has no roles in this pass, so the org is skipped silently and isn't listed under
        // needs.
        if (!claims && b.source != "direct") continue;
        if (b.role == Role::kOwner && b.source == "direct") direct_owner = true;
        addOnce(entry.roles, b.role);
      }
      if (entry.roles.empty()) return Ok();
      SettingsMap m = KORVEL_TRY(settingsBytes(ctx, tx));
      // A direct Owner is exempt from both conditions, which fits with Owners being refused SSO:
      // otherwise require_sso would lock them out. Others need SSO outside their home org, or
      // inside it when require_sso is exactly the text true.
      if (!direct_owner) {
        if (!ids::TextIs(org, home))
          why = "a role outside the person's home org needs their home org's SSO";
        else if (auto it = m.find("require_sso"); it != m.end() && it->second == "true")
          why = "the org requires SSO";
      }
      // Claims satisfy either condition, so why is cleared and the org opens. Without them the
      // closure leaves here, before the audit, so an org that didn't open records no user.signin.
      if (!why.empty() && !claims) return Ok();
      why.clear();
      AuditJSON(ctx, tx, actor, "user.signin", kid,
                signinDetail(entry.roles, claims != nullptr, extra_json));
      return Ok();
    }));
    // Tested before why, as a person without roles has nothing that SSO was shown to unlock, and
    // such an org should appear in neither list.
    if (entry.roles.empty()) continue;
    if (!why.empty()) {
      out.needs.push_back({.org = org, .handle = entry.handle, .need = "sso", .why = why});
      continue;
    }
    if (HoldsRole(entry.roles, Role::kRequester)) out.writes = true;
    out.orgs.push_back(std::move(entry));
  }
  return out;
}

Status linkSSO(Core& c, const Context& ctx, const OrgID& org, const PersonID& user_id,
               const auth::OIDCClaims& claims) {
  const std::string& user = user_id.Text();
  const std::string ident = ssoIdent(claims);
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The identity is looked up before the insert to tell three cases apart: already this
    // person's, which ends here with no audit and no notice; someone else's, which is refused; and
    // no row, the one error that lets the link go on.
    Result<db::User> bound =
        db::GetUserByIdentity(ctx, tx, {.issuer = claims.Issuer, .subject = claims.Subject});
    if (bound) {
      if (bound->id == user) return Ok();
      return Fail(Refusef("this SSO identity belongs to another person"));
    }
    if (!Is(bound.error(), store::kErrNoRows)) return Fail(bound.error());
    auto ids = KORVEL_TRY(db::ListUserIdentities(ctx, tx, NamedPerson(user)));
    // One identity per issuer for each person: with subject 1 already linked at an issuer, subject
    // 2 there is refused, while an identity at a different issuer is still accepted.
    if (std::ranges::any_of(ids, [&](const auto& i) { return i.issuer == claims.Issuer; }))
      return Fail(Refusef("another identity at this issuer is already this person's"));
    KORVEL_TRY(db::InsertUserIdentity(
        ctx, tx, {.user_id = user, .issuer = claims.Issuer, .subject = claims.Subject}));
    boost::json::object detail{{"issuer", claims.Issuer}, {"ident", ident}};
    AuditJSON(ctx, tx, "user:" + user, "user.sso.link", user, boost::json::serialize(detail));
    // The captures are copies, and user, though a reference outside, is copied as a string, so the
    // callback doesn't lean on the caller's arguments.
    tx.AfterCommit([&c, o = org, user, issuer = claims.Issuer, ident](const Context& actx) {
      std::string msg = fmt::format("person {} linked their SSO identity at {}", user, issuer);
      if (!ident.empty()) {
        Result<db::User> u = readUser(c, actx, user);
        std::string own = u ? u->ident : "";
        auto lower = [](std::string s) {
          std::ranges::transform(s, s.begin(), [](unsigned char ch) { return std::tolower(ch); });
          return s;
        };
        if (lower(ident) != lower(own))
          msg += fmt::format(
              "; its email {} is not the person's identifier {}: check it is the "
              "same person",
              Quote(ident), Quote(own));
      }
      c.Integrations->Notify(actx, o, "sso-linked", msg);
      return Ok();
    });
    return Ok();
  }));
  return Ok();
}

// Lists the orgs in one transaction, then reads the roles org by org and stops at the first hit.
// An Owner role from a rule doesn't count. A failed read returns the error and not false, so
// callers can't mistake it for "not an Owner".
Result<bool> ownerAnywhere(Core& c, const Context& ctx, const PersonID& user_id) {
  std::vector<std::string> orgs;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    orgs = KORVEL_TRY(db::ListPersonOrgs(ctx, tx, user_id));
    return Ok();
  }));
  for (const std::string& org : orgs) {
    bool owner = false;
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      auto bindings = KORVEL_TRY(db::UserRoles(ctx, tx, {.org_id = tx.Org(), .user_id = user_id}));
      owner = std::ranges::any_of(bindings, [](const db::UserRolesRow& b) {
        return b.role == Role::kOwner && b.source == "direct";
      });
      return Ok();
    }));
    if (owner) return true;
  }
  return false;
}

Result<bool> ownerOrPending(Core& c, const Context& ctx, const std::optional<OrgID>& home,
                            const PersonID& user_id) {
  // Existing ownership is tested first because it holds wherever the home is. A pending bind is
  // looked for only in a home on this controller, so for a visitor or a person without a home the
  // answer is false once the first test fails.
  if (KORVEL_TRY(ownerAnywhere(c, ctx, user_id))) return true;
  if (!home || KORVEL_TRY(homeElsewhere(c, ctx, *home))) return false;
  bool pending = false;
  KORVEL_TRY(c.DB->InOrg(ctx, *home, [&](store::Tx& tx) -> Status {
    pending = KORVEL_TRY(db::PendingOwnerBind(ctx, tx, {.org_id = *home, .user_id = user_id}));
    return Ok();
  }));
  return pending;
}

// The row itself is discarded; what counts is whether the read succeeded.
bool keyKnown(Core& c, const Context& ctx, const KeyID& kid) {
  Status st = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::GetIdentityKey(ctx, tx, kid));
    return Ok();
  });
  return st.has_value();
}

}  // namespace korvel::core
