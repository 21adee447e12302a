// An org's identity-provider trust rules ("SSO rules"): adding one, with
// the partner org it may name as its people's home, and removing one with
// the role bindings it gave. Safe from any thread; each change is one org
// transaction, its notice sent after the commit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/oidc.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::core {

struct Core;

struct TrustRuleReq {
  OrgID Org;
  std::string Issuer;
  std::string ClientID;
  std::string Claim;  // empty: "groups"
  std::string Value;
  std::string Role;  // "admin", "tech", "requester" or "viewer"
  auth::MfaClaims MFA;
  bool AutoApprove = false;
  NamedOrg HomeOrg;  // an org id or a registry handle, as the caller gave it; empty: none
  std::string Actor;
};

// Checks and stores a rule; its id ("idp_..."). A home-org rule is announced
// to the org through the Notify hook after the commit.
Result<std::string> AddTrustRule(Core& c, const Context& ctx, const TrustRuleReq& req);

// The org id that a rule's home (an org id or a registry handle) names, when
// that org is a partner elsewhere that this instance can ask, for a rule of
// org (none when the caller's text isn't of its form: the store refuses it
// later). Text: a handle is no id.
Result<std::string> visitHome(Core& c, const Context& ctx, const std::optional<OrgID>& org,
                              std::string_view home_or_handle);

// Removes the rule and every role binding it gave. owner is true for the
// instance operator or an Owner of the org: only they remove a rule granting
// admin or naming a home org.
Status RemoveTrustRule(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                       std::string_view actor, bool owner);

}  // namespace korvel::core
