// The refusal every tech-mint check gives: "signer: tech mint refused: <text>".
#pragma once

#include <fmt/format.h>

#include <utility>

#include "base/error.h"
#include "signer/custody/errors.h"

namespace korvel::signer {

template <class... Args>
Error techRefuse(fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(kErrTechMintRefused, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace korvel::signer
