#pragma once
// The access set-up of Core: the defaults of its session and invite
// lifetimes, the two verifiers every sign-in and proof uses, built over
// the store (core/identity/oidc_rules.h) when the control role hasn't given
// its own, and home statements at home.

namespace korvel::core {

struct Core;

// Fills SessionTTL and IdleTTL (16 h) and InviteTTL (7 days) when zero, and
// makes the OIDC verifier (rules from the store, Core's clock) and the
// passkey store (credentials from the store) when absent; installs home
// statements at home and the built-in same-TPM check when Core still holds
// the defaults (one already installed, by a test or the control role, is
// kept). Call once, before any request task starts.
void InitAccess(Core& c);

}  // namespace korvel::core
