// The passkey step-up that tech connect (a tech device's registration and
// each tech certificate mint) needs on every call, with the SSO re-check
// for the purpose "tech"; and the refusal that names where a person from
// another org can get the SSO token their home asks for. Safe from any
// thread; each call runs its own short transactions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/identity/access.h"
#include "protocol/answers.h"
#include "protocol/records.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// A refusal that a fresh SSO sign-in is needed: the payload of an error
// whose text is Reason and which matches kErrRefused (SSORequired). The
// device API reports it with the code "sso_required" and these providers.
struct SSORequiredError {
  std::string Reason;
  std::vector<protocol::SSOProvider> HomeSSO;
};
Error SSORequired(SSORequiredError e);

// One provider per distinct issuer and client id of the trust rules of the
// transaction's org (whatever home they name), in rule-id order.
Result<std::vector<protocol::SSOProvider>> homeSSOProviders(const Context& ctx, store::Tx& tx);

// Checks a tech connect proof (user_auth, as the request sent it) over the
// request's nonce: only kind "passkey"; the person's roles and kept rules come from the SSO
// re-check. A person with a home org refused for want of a fresh token gets SSORequired listing
// their home's providers (for a home on another controller, this org's rules that name it). org
// as the request named it: the kind is refused first, and the step-up's read of the person's roles
// in the org is where the store refuses one not of its form.
Result<Proof> TechProof(Core& c, const Context& ctx, const NamedOrg& org, std::string_view nonce,
                        const protocol::UserAuth& user_auth);

}  // namespace korvel::core
