// The fixed errors of the passkey layer, matched by identity wherever a
// passkey failure is advised on.
#pragma once

#include "base/error.h"

namespace korvel::signin {

inline const Error kErrNoPlatform = NewError("signin: no platform passkey authenticator here");
inline const Error kErrPromptCancelled =
    NewError("signin: the passkey prompt was cancelled or timed out");
inline const Error kErrPasskeyNotSaved = NewError(
    "your passkey wasn't saved. If you use Bitwarden or another passkey manager, unlock it (under "
    "a company policy, personal vaults must be allowed for passkeys), or pick this computer's own "
    "Windows Hello");
inline const Error kErrNoDelete =
    NewError("signin: this Windows can't delete a passkey for Korvel");
inline const Error kErrNoPromptOwner = NewError(
    "no window can own the passkey prompt (no console or foreground window that is visible, not "
    "minimized, not cloaked and not a Windows app's window like Settings); run korvel from an open "
    "terminal and keep it in front");

}  // namespace korvel::signin
