// The coded refusals every verifier of this package returns, as error
// values. Their text is "auth refused: <code>: <detail>"; each carries
// Refusal{code, detail} (base/refusal.h, read with AsRefusal) and wraps
// kErrRefused, so callers can match any refusal of the package at once.
// Values are immutable and safe to share between threads.
#pragma once

#include <string>

#include "base/error.h"
#include "base/refusal.h"

namespace korvel::auth {

// "auth: refused": the identity every refusal of the package wraps.
extern const Error kErrRefused;

// The error carrying Refusal{code, detail}; codes read "passkey_counter",
// "oidc_expired", ...; the detail is one lower-case sentence for people.
Error Refuse(std::string code, std::string detail);

}  // namespace korvel::auth
