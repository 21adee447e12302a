// Refusal: a coded "no" to a caller, as an error value. Every module that
// refuses (the verifiers of auth, the issuance and egress rules, the wire
// protocol) makes its refusals with Refuse, so one As<Refusal>(err) gives any
// service the code and detail to answer with, while each module keeps its own
// family error for Is(err, family) and its own text form. Values are
// immutable: safe to share between threads.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace korvel {

struct Refusal {
  std::string Code;    // "oidc_expired", "dormant", "replay", ...; may be empty
  std::string Detail;  // for people; may be empty
  bool operator==(const Refusal&) const = default;
};

// The error whose text is `text` (each family words its own), carrying
// `refusal` for As<Refusal> and wrapping `family` for Is, then `also` (typed
// errors with a family's extra fields, read with As<T>).
Error Refuse(const Error& family, std::string text, Refusal refusal, std::vector<Error> also = {});

// The Refusal inside err (at any depth), or null when err refuses nothing.
inline const Refusal* AsRefusal(const Error& err) { return As<Refusal>(err); }

}  // namespace korvel
