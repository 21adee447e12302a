/*
 * Builds a refusal around one shared error, copying the message first because it serves as both
 * text and detail.
 */
#include "policy/egress/refusal.h"

namespace korvel::policy::egress {

const Error kErrEgressRefused = NewError("egress: refused");

namespace detail {

Error refuse(std::string msg) {
  std::string text = msg;
  return Refuse(kErrEgressRefused, std::move(text), {"", std::move(msg)});
}

}  // namespace detail
}  // namespace korvel::policy::egress
