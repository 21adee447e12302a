// What this instance knows of a person's home org: the account's home and
// subject there, how to name an org in a message, the settings a home binds
// its people with in other orgs, and the check of such a person's SSO
// sign-in against their home's issuers. Safe from any thread; each call runs
// its own short transactions unless it takes one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oidc.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/core.h"
#include "core/org/settings.h"
#include "core/ports/home_federation.h"
#include "protocol/home_approval.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// An account's home org and subject at home, each empty when the row has
// none; the store's no-rows error when there is no such account.
struct HomeOfAccount {
  std::string Home;
  std::string Sub;
};
Result<HomeOfAccount> homeOf(Core& c, const Context& ctx, const PersonID& user_id);

// The subject that names the ask's person at home: HomeSub, else UserID.
std::string SubAtHome(const HomeAsk& ask);

// The ask with HomeSub filled for a visiting account; "<home> isn't the
// visiting account's home" when it names another home.
Result<HomeAsk> AtHome(Core& c, const Context& ctx, HomeAsk ask);

// The ask (Home, UserID, and HomeSub for a visiting account) for the account
// here of the person whom home names by subject: a live visiting account of
// home with that subject, else the account whose id is subject when its
// home is home and it has no subject at home; else the refusal "not a
// person of <home> here". A read error other than no rows is returned.
Result<HomeAsk> HomePerson(Core& c, const Context& ctx, const OrgID& home,
                           std::string_view subject);

// Whether this controller holds the org (orgHere of core/org/homenotice.h,
// for the federation side): absence is an answer, not an error.
Result<bool> OrgHere(Core& c, const Context& ctx, const OrgID& org);

// An org's display name and handle; both empty for an org neither held here
// nor in the folded registry.
struct OrgNamePair {
  std::string Name;
  std::string Handle;
};
Result<OrgNamePair> OrgNames(Core& c, const Context& ctx, const OrgID& org);

// The word naming an org in a message: its handle, else its id (also on any
// error). Never fails. A text not of the org form (none named too) labels
// itself.
std::string orgLabel(Core& c, const Context& ctx, const NamedOrg& org);

// The home's settings as they bind a person of home acting in org (raw JSON
// values): the carried policy's when a carried statement decides, the
// home's signed policy's under source "signed" or for a home elsewhere, else
// the home org's own effective settings.
Result<SettingsMap> homeSettings(Core& c, const Context& ctx, const OrgID& org, const OrgID& home);

// The home's policy from the HomePolicy hook; none without the hook or on
// its error.
std::optional<protocol::HomeApprovalPolicy> homePolicy(Core& c, const Context& ctx,
                                                       const OrgID& org, const OrgID& home);

// The settings map a home policy (or its absence: the strictest values)
// stands for.
SettingsMap policySettings(const std::optional<protocol::HomeApprovalPolicy>& policy);

// Verifies the SSO token of a person of home acting in org: with the org's
// own rules when the home's rows decide here or the person acts at home,
// else with the home's sign-in issuers from its policy (ask, when given,
// may fetch a fresh one). org and home as the request or the rule named
// them: a home not of the org form is held nowhere here, and a request org
// not of it gets the visitor path's refusal.
Result<auth::OIDCClaims> verifyHomeSSO(Core& c, const Context& ctx, const NamedOrg& org,
                                       const NamedOrg& home, std::string_view token,
                                       const auth::VerifyOpts& opts,
                                       const std::optional<HomeAsk>& ask = std::nullopt);

// One sign-in provider of a home org in the org's SSO trust rules.
struct VisitorProvider {
  std::string Issuer;
  std::string ClientID;
  std::string Scope;  // "api://<client id>/.default"
};
// The distinct (issuer, client id) pairs of the org's trust rules whose
// home_org is home, in the org's open transaction.
Result<std::vector<VisitorProvider>> visitorProviders(const Context& ctx, store::Tx& tx,
                                                      const OrgID& org, const OrgID& home);

}  // namespace korvel::core
