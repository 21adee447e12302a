/*
 * Finds which home org an account or subject belongs to, which settings that home imposes, and
 * which SSO issuers may sign its people in. Questions about a home are answered from one of three
 * sources: a statement carried with the request, the home's signed policy through the port, or
 * this database. homeSettings and verifyHomeSSO both choose among them, and a missing policy leads
 * to the strictest settings or a refusal. For SSO the chosen rules are wrapped in a copy of the
 * control's own verifier.
 */
#include "core/identity/homeof.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "auth/refusal.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/config/registry_config.h"
#include "core/identity/carried.h"
#include "core/org/homenotice.h"
#include "core/ports/home_federation.h"
#include "core/registry/registry.h"
#include "core/service/errors.h"
#include "settings/registry.h"
#include "store/db/access.h"
#include "store/db/models_access.h"
#include "store/db/orgs.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// A verifier like the control's own, with only its rule source replaced.
Result<auth::OIDC> verifierWith(const Core& c, auth::RuleSource rules) {
  // Only the concrete auth::OIDC has options to copy; with no verifier, or one of another type,
  // the cast gives null and sign-in is refused.
  const auto* own = dynamic_cast<const auth::OIDC*>(c.Access.OIDC.get());
  if (!own) return Fail(auth::Refuse("oidc_unconfigured", "no rule source or JWKS cache"));
  auth::OIDCOptions opts = own->Options();
  opts.Rules = std::move(rules);
  return auth::OIDC(std::move(opts));
}

// The SSO sign-in of a visitor whose home is on another controller: only
// this org's rules that name that home count.
Result<auth::OIDCClaims> visitorSSO(Core& c, const Context& ctx, const NamedOrg& org,
                                    const NamedOrg& home, std::string_view token,
                                    const auth::VerifyOpts& opts) {
  // The rules used below belong to the visited org, so a sign-in that names none, or names the
  // home itself, has nothing to check against.
  if (org.empty() || org == home)
    return Fail(Refusef("a visitor from {} signs in to the org they visit: name it",
                        orgLabel(c, ctx, home)));
  const auto* own = dynamic_cast<const auth::OIDC*>(c.Access.OIDC.get());
  if (!own || !own->Options().Rules)
    return Fail(auth::Refuse("oidc_unconfigured", "no rule source or JWKS cache"));
  auth::OrgOIDCPolicy policy = KORVEL_TRY(own->Options().Rules(ctx, org.Text()));
  // The visited org's max auth age stays in force; only its rules are filtered. With rules for
  // homes A, A and B and a visitor from A, two are kept.
  auth::OrgOIDCPolicy kept{.MaxAuthAge = policy.MaxAuthAge};
  for (auth::Rule& r : policy.Rules)
    if (r.home_org == home.Text()) kept.Rules.push_back(std::move(r));
  if (kept.Rules.empty())
    return Fail(
        fmt::format("no SSO rule of this org names your home org {}", orgLabel(c, ctx, home)));
  // The rule source holds its own copy of the kept rules and ignores the org it is asked for, so
  // the verifier can't reach the org's other rules.
  auth::OIDC v = KORVEL_TRY(verifierWith(
      c, [kept](const Context&, std::string_view) -> Result<auth::OrgOIDCPolicy> { return kept; }));
  return v.Verify(ctx, org.Text(), token, opts);
}

// Stores a policy's value through the registry row: nothing for a row
// without options, the strictest option for an empty value.
void putPolicyValue(SettingsMap& m, std::string_view key, std::string_view value) {
  auto [row, ok] = settings::Lookup(key);
  if (!ok || row.Values.empty()) return;
  // The map holds JSON texts, so 8h is stored with its quotes, as a setting read from the database
  // would be.
  m[std::string(key)] = json::Marshal(value.empty() ? row.Values.front() : std::string(value));
}

}  // namespace

// Both fields stay empty for an account without a home org. A home with an empty Sub marks a
// person known by their account id, and a filled Sub marks a visitor account; AtHome and
// HomePerson rely on this difference.
Result<HomeOfAccount> homeOf(Core& c, const Context& ctx, const PersonID& user_id) {
  HomeOfAccount out;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    db::User u = KORVEL_TRY(db::GetUser(ctx, tx, user_id));
    if (u.home_org) {
      out.Home = *u.home_org;
      out.Sub = u.home_sub.value_or("");
    }
    return Ok();
  }));
  return out;
}

// A visitor is known at home by HomeSub, and anyone else by the account id, or empty text when the
// ask has neither.
std::string SubAtHome(const HomeAsk& ask) {
  return ask.HomeSub.empty() ? std::string(ids::OrEmpty(ask.UserID)) : ask.HomeSub;
}

// Fills in HomeSub for a visitor account. An ask that already has one, or a core without a
// database, passes through unchanged, as does an account with no home or no subject stored.
Result<HomeAsk> AtHome(Core& c, const Context& ctx, HomeAsk ask) {
  if (!ask.HomeSub.empty() || !c.DB) return ask;
  if (!ask.UserID) return Fail(store::kErrNoRows);  // no account has no id
  HomeOfAccount h = KORVEL_TRY(homeOf(c, ctx, *ask.UserID));
  if (h.Home.empty() || h.Sub.empty()) return ask;
  // The stored home must be the one asked about, or the subject of one home would be sent to
  // another.
  if (!ids::TextIs(h.Home, ask.Home))
    return Fail(fmt::format("{} isn't the visiting account's home", ask.Home));
  ask.HomeSub = h.Sub;
  return ask;
}

// Tries the subject first as a visitor's subject at home, then as an account id. The first match
// gives an ask with HomeSub set, the second one without it.
Result<HomeAsk> HomePerson(Core& c, const Context& ctx, const OrgID& home,
                           std::string_view subject) {
  std::optional<db::User> visitor;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    Result<db::User> u = db::GetVisitorByHomeSub(
        ctx, tx, {.home_org = home.Text(), .home_sub = std::string(subject)});
    if (!u) {
      // No such visitor isn't a failure: the transaction ends normally and the account lookup
      // below takes over.
      if (Is(u.error(), store::kErrNoRows)) return Ok();
      return Fail(u.error());
    }
    visitor = std::move(*u);
    return Ok();
  }));
  if (visitor)
    return HomeAsk{.Home = home,
                   .UserID = KORVEL_TRY(ids::Known<PersonID>("user", visitor->id)),
                   .HomeSub = std::string(subject)};
  // A person whose home is held here is named by their account id.
  Error refusal = Refusef("not a person of {} here", home);
  // A subject not of an account id's form names no account.
  std::optional<PersonID> account = PersonID::Parse(subject);
  if (!account) return Fail(refusal);
  Result<HomeOfAccount> h = homeOf(c, ctx, *account);
  if (!h) {
    // A missing account gets the same refusal as a malformed id or a wrong home; other read errors
    // pass through as they are.
    if (Is(h.error(), store::kErrNoRows)) return Fail(refusal);
    return Fail(h.error());
  }
  // An account with a Sub is a visitor's, so its local account id is refused here: it must be
  // named by its subject at home.
  if (h->Home != home.Text() || !h->Sub.empty()) return Fail(refusal);
  return HomeAsk{.Home = home, .UserID = std::move(*account)};
}

Result<bool> OrgHere(Core& c, const Context& ctx, const OrgID& org) { return orgHere(c, ctx, org); }

// Reads the org's own row first and turns to the registry only when the org's scope doesn't exist
// here. Names that nobody knows come back empty, not as an error.
Result<OrgNamePair> OrgNames(Core& c, const Context& ctx, const OrgID& org) {
  OrgNamePair out;
  bool here = false;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::Org> o = db::GetOrg(ctx, tx, org);
    if (!o) {
      if (Is(o.error(), store::kErrNoRows)) return Ok();
      return std::unexpected(o.error());
    }
    here = true;
    out = {.Name = o->display_name, .Handle = o->handle};
    return Ok();
  });
  if (st && here) return out;
  if (!st && !Is(st.error(), store::kErrNoSuchOrg)) return std::unexpected(st.error());
  if (st) return out;  // the scope opened but holds no row
  // Held elsewhere: the registry may know it.
  Result<std::shared_ptr<const registry::State>> s = RegistryState(c, ctx);
  if (!s) {
    // Without a registry there is nowhere else to look, so the names stay empty.
    if (Is(s.error(), kErrNoRegistry)) return out;
    return std::unexpected(s.error());
  }
  if (const registry::OrgState* o = (*s)->Org(org))
    out = {.Name = o->display_name, .Handle = o->handle};
  return out;
}

// Falls back to the org's own text when the id is malformed, the lookup fails or the handle is
// empty, so messages can use it without handling errors.
std::string orgLabel(Core& c, const Context& ctx, const NamedOrg& org) {
  if (!org.ID()) return org.Text();
  Result<OrgNamePair> n = OrgNames(c, ctx, *org.ID());
  if (!n || n->Handle.empty()) return org.Text();
  return n->Handle;
}

std::optional<protocol::HomeApprovalPolicy> homePolicy(Core& c, const Context& ctx,
                                                       const OrgID& org, const OrgID& home) {
  // The port's error is dropped on purpose of the return type: callers see only that there is no
  // policy, which policySettings turns into the strictest values.
  Result<protocol::HomeApprovalPolicy> p = c.Home->HomePolicy(ctx, org, home);
  if (!p) return std::nullopt;
  return *p;
}

SettingsMap policySettings(const std::optional<protocol::HomeApprovalPolicy>& policy) {
  SettingsMap m;
  putPolicyValue(m, "session_length", policy ? policy->session_length : "");
  putPolicyValue(m, "write_window", policy ? policy->write_window : "");
  putPolicyValue(m, "write_window_browser", policy ? policy->write_window_browser : "");
  for (const settings::Setting& row : settings::Registry()) {
    // Only rows with a window class and options take part. A row whose key is in the policy's ask
    // list gets its first option, any other its last; with no policy, each gets its first.
    if (row.WindowClass.empty() || row.Values.empty()) continue;
    bool asks = !policy || std::ranges::find(policy->ask, row.Key) != policy->ask.end();
    m[row.Key] = json::Marshal(asks ? row.Values.front() : row.Values.back());
  }
  return m;
}

Result<SettingsMap> homeSettings(Core& c, const Context& ctx, const OrgID& org, const OrgID& home) {
  // Runs before the source is chosen, so a failed lookup ends the call even when a carried
  // statement would decide.
  bool elsewhere = KORVEL_TRY(homeElsewhere(c, ctx, home));
  // The carried statement goes before the signed policy. If it hasn't passed for this home,
  // carriedPolicy is empty and the strictest settings apply.
  if (decidesByStatement(c, ctx, org, home)) return policySettings(carriedPolicy(ctx, home));
  if (homeSource(c, ctx) == "signed" || elsewhere)
    return policySettings(homePolicy(c, ctx, org, home));
  SettingsMap m;
  KORVEL_TRY(c.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
    m = KORVEL_TRY(Settings(ctx, tx));
    return Ok();
  }));
  return m;
}

// Takes one of three paths: a home elsewhere goes to visitorSSO, a sign-in at home or with no org
// named uses the control's own verifier, and a visit decided by a statement or signed policy is
// checked against the issuers that policy lists.
Result<auth::OIDCClaims> verifyHomeSSO(Core& c, const Context& ctx, const NamedOrg& org,
                                       const NamedOrg& home, std::string_view token,
                                       const auth::VerifyOpts& opts,
                                       const std::optional<HomeAsk>& ask) {
  // A home not of an org's form is held nowhere here.
  const std::optional<OrgID>& home_id = home.ID();
  // A malformed home counts as elsewhere, and the short circuit keeps homeElsewhere from being
  // called without an id.
  bool elsewhere = !home.empty() && (!home_id || KORVEL_TRY(homeElsewhere(c, ctx, home_id)));
  if (elsewhere) return visitorSSO(c, ctx, org, home, token, opts);
  bool carried = decidesByStatement(c, ctx, org, home_id);
  bool needs_home = (carried || homeSource(c, ctx) == "signed") && !org.empty() && org != home;
  if (!needs_home) {
    if (!c.Access.OIDC)
      return Fail(auth::Refuse("oidc_unconfigured", "no rule source or JWKS cache"));
    return c.Access.OIDC->Verify(ctx, home.Text(), token, opts);
  }

  std::optional<protocol::HomeApprovalPolicy> policy;
  if (carried) {
    // The policy exists only after the statement has passed a check. If none has run in this
    // request, the ask is put now for these two orgs and the policy read again; the status word
    // itself isn't needed.
    policy = carriedPolicy(ctx, *home_id);
    if (!policy && ask) {
      HomeAsk a = *ask;
      a.Org = org.ID();
      a.Home = home_id;
      (void)carriedStatus(c, ctx, a);
      policy = carriedPolicy(ctx, *home_id);
    }
    if (!policy) {
      CarriedOutcome v = CarriedVerdict(ctx);
      // The recorded refusal says why the statement failed, so it goes before the general message
      // below.
      if (v.Refusal) return std::unexpected(*v.Refusal);
    }
  } else {
    // Texts not of an org's form hold no policy, as the hook's refusal of
    // them held none.
    if (org.ID() && home_id) policy = homePolicy(c, ctx, *org.ID(), *home_id);
    const ports::SignedHomes* homes = c.Home->Signed();
    if (!policy && ask && homes) {
      HomeAsk a = *ask;
      a.Org = org.ID();
      a.Home = home_id;
      // With no policy at hand the home is asked anew, with Fresh set and Quick cleared. A failed
      // answer is dropped here and ends in the refusal below.
      a.Fresh = true;
      a.Quick = false;
      Result<HomeAnswer> got = homes->HomeApproval(ctx, a);
      if (got) policy = got->Policy;
    }
  }
  if (!policy || policy->sso.empty())
    return Fail(
        Refusef("no current word from your home org {} on its sign-in issuers: try again shortly",
                home.Text()));

  Duration max_age{0};
  // Empty and "0" both leave the limit at zero. Any other text must give a positive duration: "0s"
  // or "-5m" fails the sign-in instead of passing as no limit.
  if (!policy->sso_max_auth_age.empty() && policy->sso_max_auth_age != "0") {
    Result<Duration> d = ParseDuration(policy->sso_max_auth_age);
    if (!d || *d <= Duration{0})
      return Fail(fmt::format("your home org {}'s max auth age {} can't be read", home.Text(),
                              Quote(policy->sso_max_auth_age)));
    max_age = *d;
  }
  auth::OrgOIDCPolicy rules{.MaxAuthAge = max_age};
  for (const protocol::HomeIssuer& iss : policy->sso)
    rules.Rules.push_back(auth::Rule{.issuer = iss.iss, .client_id = iss.client_id});
  auth::OIDC v = KORVEL_TRY(verifierWith(
      c,
      [rules](const Context&, std::string_view) -> Result<auth::OrgOIDCPolicy> { return rules; }));
  // The org text is empty because the replaced rule source ignores it and answers with the home's
  // issuers.
  return v.Verify(ctx, "", token, opts);
}

Result<std::vector<VisitorProvider>> visitorProviders(const Context& ctx, store::Tx& tx,
                                                      const OrgID& org, const OrgID& home) {
  std::vector<db::OidcTrustRule> rules = KORVEL_TRY(db::ListOIDCRules(ctx, tx, org));
  std::vector<VisitorProvider> out;
  for (const db::OidcTrustRule& r : rules) {
    // Rules without a home org, or for another home, are not offered to this visitor.
    if (!r.home_org || *r.home_org != home.Text()) continue;
    // Several rules may share an issuer and client, and the sign-in choice needs each pair once.
    // Rules (i1, c1), (i1, c1), (i1, c2) give two entries, in the order the rules were listed.
    bool seen = std::ranges::any_of(out, [&](const VisitorProvider& p) {
      return p.Issuer == r.issuer && p.ClientID == r.client_id;
    });
    if (!seen)
      out.push_back({.Issuer = r.issuer,
                     .ClientID = r.client_id,
                     .Scope = fmt::format("api://{}/.default", r.client_id)});
  }
  return out;
}

}  // namespace korvel::core
