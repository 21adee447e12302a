// SSO checks against issuers another org names: the ones a home org lists
// in its answer's policy, and this org's own rules written for a visitor's
// home org. Identity only; the errors are plain, the mint words them.
#pragma once

#include <optional>
#include <string_view>

#include "auth/oidc.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "protocol/home_approval.h"
#include "signer/service.h"

namespace korvel::signer {

// The access token verified against the issuers of the home's policy.
Result<auth::OIDCClaims> verifyHomeIssuer(const Service& s, const Context& ctx,
                                          const std::optional<protocol::HomeApprovalPolicy>& policy,
                                          std::string_view token);

// The access token verified against this org's rules for the home org.
Result<auth::OIDCClaims> verifyVisitorIssuer(const Service& s, const Context& ctx, const OrgID& org,
                                             std::string_view home, std::string_view token);

}  // namespace korvel::signer
