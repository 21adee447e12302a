/*
 * Builds the package's coded refusal errors, composing the text before both strings are moved into
 * the payload.
 */
#include "auth/refusal.h"

namespace korvel::auth {

const Error kErrRefused = NewError("auth: refused");

Error Refuse(std::string code, std::string detail) {
  std::string text = "auth refused: " + code + ": " + detail;
  return korvel::Refuse(kErrRefused, std::move(text), {std::move(code), std::move(detail)});
}

}  // namespace korvel::auth
