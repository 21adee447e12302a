// The step-up prover a profile makes for itself: every step-up ticket is
// answered with a passkey assertion over its challenge (the pinned passkey
// alone when the profile pins one) and, when the ticket asks for single
// sign-on, an access token of the org's identity provider, silently from
// the kept refresh token where it can and through the browser where it
// must. It shows nothing itself: the caller's hooks do. It reads the
// profile at each call and keeps no state between tickets.
#pragma once

#include <functional>
#include <string>

#include "adminclient/client.h"
#include "base/context.h"
#include "cliprofile/profile.h"

namespace korvel::cliprofile {

// The caller's hooks, each optional.
struct Prompt {
  // Shown the whole ticket before anything else; an error ends the step-up.
  std::function<Status(const Context&, const adminclient::StepUpTicket&)> Confirm;
  // The issuer, just before the browser opens.
  std::function<void(const std::string& issuer)> Browser;
  // The profile's org, just before a dialog that lists every passkey.
  std::function<void(const std::string& org)> Choose;
};

inline constexpr std::string_view kStepUpNeedsSSO =
    "the step-up needs your organization's SSO, which the profile doesn't know (korvel profile "
    "init again)";

// The prover of the profile p (held by reference: p must outlive it) whose
// file is at path.
adminclient::Prover Prover(const Profile& p, const std::string& path, const Prompt& prompt);

// An access token of the org's identity provider from the kept refresh
// token, or "": never fails, never opens a browser.
std::string SilentAccessToken(const Profile& p, const Context& ctx, const std::string& path);

}  // namespace korvel::cliprofile
