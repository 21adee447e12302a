// Refusal: the coded refusal every verifier of this package returns, as an
// error value. Its text is "auth refused: <code>: <detail>" and it wraps
// kErrRefused, so callers can match any refusal of the package at once.
// Values are immutable and safe to share between threads.
#pragma once

#include <string>

#include "base/error.h"

namespace korvel::auth {

// "auth: refused": the identity every Refusal wraps.
extern const Error kErrRefused;

struct Refusal {
  std::string Code;    // "passkey_counter", "oidc_expired", ...
  std::string Detail;  // one lower-case sentence for people
};

// The error carrying Refusal{code, detail}.
Error Refuse(std::string code, std::string detail);

// The Refusal inside err, or null when err is no refusal of this package.
inline const Refusal* AsRefusal(const Error& err) { return As<Refusal>(err); }

}  // namespace korvel::auth
