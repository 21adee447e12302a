#include "base/refusal.h"

#include <utility>

namespace korvel {

Error Refuse(const Error& family, std::string text, Refusal refusal, std::vector<Error> also) {
  std::vector<Error> wraps;
  wraps.reserve(1 + also.size());
  wraps.push_back(family);
  for (Error& e : also) wraps.push_back(std::move(e));
  return Error::Typed(std::move(text), std::move(refusal), std::move(wraps));
}

}  // namespace korvel
