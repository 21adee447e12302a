// Test-only: one-line summaries of verifier outcomes, so that a table of
// cases can compare refusal codes and details exactly. Pure functions.
#pragma once

#include <string>

#include "auth/refusal.h"
#include "base/error.h"

namespace korvel::auth::testing {

// "ok", "<code>: <detail>" for a refusal of this package (checked to wrap
// kErrRefused and to read "auth refused: <code>: <detail>"), or
// "error: <text>" for any other error.
inline std::string Outcome(const Error& err) {
  if (const Refusal* r = AsRefusal(err)) {
    if (!Is(err, kErrRefused) || err.text() != "auth refused: " + r->Code + ": " + r->Detail)
      return "malformed refusal: " + err.text();
    return r->Code + ": " + r->Detail;
  }
  return "error: " + err.text();
}
template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? "ok" : Outcome(r.error());
}

}  // namespace korvel::auth::testing
