// Test-only: one-line summaries of verifier outcomes, so that a table of
// cases can compare refusal codes and details exactly. Pure functions.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// A JSON object of raw member texts in order, with `overrides` replacing
// members of the same name or appended; an override of "-" drops the member.
using RawMembers = std::vector<std::pair<std::string, std::string>>;
inline std::string ObjectJson(RawMembers base, const RawMembers& overrides) {
  for (const auto& [k, v] : overrides) {
    auto it = std::find_if(base.begin(), base.end(), [&](const auto& m) { return m.first == k; });
    if (it == base.end())
      base.emplace_back(k, v);
    else
      it->second = v;
  }
  std::string out = "{";
  for (const auto& [k, v] : base)
    if (v != "-") out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":") + v;
  return out + "}";
}

}  // namespace korvel::auth::testing
