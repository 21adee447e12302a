#include "auth/refusal.h"

namespace korvel::auth {

const Error kErrRefused = NewError("auth: refused");

Error Refuse(std::string code, std::string detail) {
  std::string text = "auth refused: " + code + ": " + detail;
  return Error::Typed(std::move(text), Refusal{std::move(code), std::move(detail)}, {kErrRefused});
}

}  // namespace korvel::auth
