// The refusal of the egress resolvers: an error whose text is its message,
// shown to people as it stands. Values are immutable: safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace korvel::policy::egress {

struct Refusal {
  std::string Msg;
};

namespace detail {
// The error carrying Refusal{msg}; read it back with As<Refusal>.
Error refuse(std::string msg);
}  // namespace detail

}  // namespace korvel::policy::egress
