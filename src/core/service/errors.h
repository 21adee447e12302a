// The core's error values, matched by identity through any wrapping (never
// by text), the one caller-facing refusal Refusef, and the admin answer code
// of an error. Constants and pure functions: safe from any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace korvel::core {

inline const Error kErrRefused = NewError("refused by policy");
inline const Error kErrPendingApproval = NewError("pending approval");
inline const Error kErrNotFound = NewError("not found");
inline const Error kErrConflict = NewError("conflict");
inline const Error kErrEmergencyKey = NewError("emergency key");
inline const Error kErrNoHomeAnswer = NewError("no verified answer from the home org");
inline const Error kErrSignedHomeUnavailable =
    NewError("the signed home approval isn't available here");
inline const Error kErrHomeAuditFirst =
    NewError("home_approval_source signed needs a clean home-approval audit on this build first");
inline const Error kErrStatementTooOld = NewError("statement_too_old");
inline const Error kErrStatementRefused = NewError("statement_refused");
inline const Error kErrNATAllocationsOff =
    NewError("core: nat-allocation statements are off on this instance");
inline const Error kErrAuditDropped = NewError("the org's audit chain was dropped");
inline const Error kErrSessionExpired = NewError("session_expired");
inline const Error kErrSessionIdle = NewError("session_idle");
inline const Error kErrSessionRevoked = NewError("session_revoked");
inline const Error kErrDeviceRevoked = NewError("device_revoked");
inline const Error kErrNoNftDoc = NewError("core: no nft doc for this site");
inline const Error kErrRenderInput = NewError("render input doesn't decode");
inline const Error kErrStepUpRequired = NewError("step-up required");
inline const Error kErrTechPending = NewError("tech: pending approval");
inline const Error kErrNotV0Import = NewError("core: the org isn't a v0 import");

inline const Error kErrBugsOff =
    Error::Wrap(kErrRefused,
                "bug reports aren't switched on for this instance (not_enabled): save the report "
                "and send it later");
inline const Error kErrHomeUnaskable =
    Error::Wrap(kErrNoHomeAnswer,
                "the home org can't be asked (not registered, or no controller in the registry)");
inline const Error kErrNameTaken = Error::Wrap(kErrConflict, "name taken");
inline const Error kErrWindowSSO = Error::Wrap(
    kErrStepUpRequired,
    "the write window needs a fresh access token from your organization (decision 202)");

// The store's org-busy error itself (store::kErrOrgBusy), so both match
// each other: "org busy: another change in this org is still finishing;
// retry in a few seconds".
extern const Error& kErrBusy;

// An answer that also comes with an error: a step after the commit failed
// and the change stays. Each function says what its answer holds beside
// an error.
template <class T>
struct [[nodiscard]] Answered {
  T answer{};
  Status err;
};

// Refusef("{} is {}", a, b): "refused by policy: " and the formatted text
// (fmt syntax), matching kErrRefused. A text made elsewhere: Refusef("{}", t).
template <class... A>
Error Refusef(fmt::format_string<A...> f, A&&... args) {
  return Error::Wrap(kErrRefused, fmt::format(f, std::forward<A>(args)...));
}

// The identity of every NotBuilt error, for a caller that words or passes
// an unbuilt dependency's refusal apart from the dependency's own.
inline const Error kErrNotBuilt = NewError("not built in this build");

// "core: <name> isn't built in this build" (Is kErrNotBuilt): what an empty
// slot of Core or a port's default answers, before anything is written.
Error NotBuilt(std::string_view name);

// NotBuilt's text as the device API's "policy_denied" protocol error: what
// a device API step answers when the subsystem that takes it isn't built.
Error DeviceStepNotBuilt(std::string_view name);

// The code under which the admin API reports err: the first that matches of
// step_up, not_enabled, statement_too_old, statement_refused, refused,
// pending, not_found (also the database's no-rows error), name_taken,
// conflict and busy; else "error". (secret_found belongs to the bug report
// intake, which the dispatcher tests in its place between not_enabled and
// statement_too_old.)
std::string_view AdminCode(const Error& err);

}  // namespace korvel::core
