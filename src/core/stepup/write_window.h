// The write window: a session whose last passkey proof is recent enough
// writes without a new step-up ticket. Here: which passkey proofs may open
// a window, the stamp itself, the window's length for an org and its home,
// the check of a write against the window, ending a window, when one ends,
// and the compare-and-set change
// of the two window settings. Nothing is kept in memory: safe from any
// thread; every call runs its own short transactions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/role.h"
#include "base/timefmt.h"
#include "core/identity/write_window.h"
#include "core/org/settings.h"
#include "core/service/audit.h"

namespace korvel::core {

struct Core;

// The credential id of a passkey assertion (raw JSON, possibly wrapped in a
// JSON string) that may open a write window: none for one made on the
// console's warp origin or one that doesn't parse.
std::optional<Bytes> windowCred(const Core& c, std::string_view assertion);

// Stamps the session of token with now and the assertion's credential id,
// which opens its write window. An assertion windowCred refuses stamps
// nothing; a revoked session is left as it is. Neither is an error.
Status notePasskey(Core& c, const Context& ctx, std::string_view token, std::string_view assertion);

// One org's window length for a browser or another client (0: none).
Duration windowLength(const SettingsMap& m, bool browser);

// The acting org's length, lowered to the home org's when that is shorter
// (home empty or the acting org: read once).
Result<Duration> effectiveWindow(Core& c, const Context& ctx, const OrgID& org,
                                 const std::optional<OrgID>& home, bool browser);

// When the write window of the session of token ends in org; the zero time
// when none is open.
Result<Time> WriteWindowUntil(Core& c, const Context& ctx, std::string_view token, const OrgID& org,
                              const std::optional<OrgID>& home, bool browser);

// "step-up required: <reason>: a passkey is needed (decision 571)",
// matching kErrStepUpRequired, so the client falls back to a ticket.
Error windowNeeded(std::string_view reason);

// The title of a window class that always asks a passkey for verb (noun
// and verb joined by one blank) in org or the home org; empty when none.
Result<std::string> windowClassAsks(Core& c, const Context& ctx, std::string_view verb,
                                    const OrgID& org, const std::optional<OrgID>& home);

// Whether the person must send a fresh SSO token: they have a linked SSO
// identity and aren't a direct Owner of org.
Result<bool> needsSSO(Core& c, const Context& ctx, const OrgID& org, const PersonID& user);

// Whether the passkey with that credential id is the person's; an empty id
// or a failed read is no.
bool passkeyIsTheirs(Core& c, const Context& ctx, std::span<const uint8_t> cred,
                     const PersonID& user);

// Ends the session's window; a failure is ignored (the caller refuses
// anyway).
void resetWindow(Core& c, const Context& ctx, std::string_view token);

struct WindowPass {
  std::vector<Role> Roles;  // the person's roles in org after the SSO re-check
  Window Win;               // for WithWindow
};

// Checks a write of verb in org against the session's window, in place of
// a step-up ticket. Refusals of the window match kErrStepUpRequired (the
// SSO one is kErrWindowSSO); a passkey no longer the person's, a failed
// SSO re-check and a role gained since the last passkey also end the
// window. Session, settings and SSO failures pass through.
Result<WindowPass> VerifyWindow(Core& c, const Context& ctx, std::string_view token,
                                const KeyID& kid, const OrgID& org, std::string_view verb,
                                bool browser, std::string_view sso_token);

// Ends the session's window and writes "session.lock" in each of its orgs.
// An audit failure doesn't undo the lock: each is collected and the
// collection returned.
Status LockSession(Core& c, const Context& ctx, std::string_view token, std::string_view actor);

struct WindowChange {
  std::string before;
  std::string after;
};

// Sets w.key ("write_window" or "write_window_browser") in org to w.value
// when from is the value the caller read (and w.version, when sent, the
// settings version): a tightening or the same value always, a loosening
// only when may_loosen. Writes nothing when it refuses.
Result<WindowChange> SetWriteWindow(Core& c, const Context& ctx, const OrgID& org,
                                    const SettingWrite& w, std::string_view from,
                                    std::string_view actor, bool may_loosen);

}  // namespace korvel::core
