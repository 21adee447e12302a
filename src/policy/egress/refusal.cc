#include "policy/egress/refusal.h"

namespace korvel::policy::egress::detail {

Error refuse(std::string msg) {
  std::string text = msg;
  return Error::Typed(std::move(text), Refusal{std::move(msg)});
}

}  // namespace korvel::policy::egress::detail
