// The refusals of the egress resolvers: errors whose text is their message,
// shown to people as it stands. Each carries Refusal{"", msg} (base/refusal.h:
// no machine code, the message as the detail) and wraps kErrEgressRefused.
// Values are immutable: safe from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "base/refusal.h"

namespace korvel::policy::egress {

// "egress: refused": every refusal of the egress resolvers wraps it.
extern const Error kErrEgressRefused;

namespace detail {
// The error carrying Refusal{"", msg}; read it back with As<Refusal>.
Error refuse(std::string msg);
}  // namespace detail

}  // namespace korvel::policy::egress
