// `korvel sso check` and `korvel sso consent`: an org's administrator tries
// the org's single sign-on once in the browser before people depend on it,
// or opens the provider's admin consent. Neither talks to control.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "cli/flagset.h"
#include "cliprofile/profile.h"
#include "signin/check.h"
#include "signin/consent.h"

namespace korvel::cli {

// The words after "sso".
int runSSO(const Words& args, std::FILE* out, std::FILE* err);

// The replaceable parts, set at start: the check of a flow with a group id
// (a fresh nonce and the current time), the consent's run, and the profile
// loader. Tests swap them and put the defaults back.
using SSOCheckRunner =
    std::function<signin::CheckReport(const Context&, const signin::Flow&, std::string_view)>;
using SSOConsentRunner =
    std::function<Result<signin::ConsentResult>(const Context&, const signin::Consent&)>;
using SSOProfileLoader = std::function<Result<cliprofile::Profile>(const std::string&)>;
SSOCheckRunner& ssoCheckRunner();
SSOConsentRunner& ssoConsentRunner();
SSOProfileLoader& ssoProfileLoader();
// The three defaults.
void resetSSORunners();

}  // namespace korvel::cli
