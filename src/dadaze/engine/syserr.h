// The text of a failed system call, "op: reason", for this module's errors.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace korvel::dadaze::engine {

inline std::string SysErr(std::string_view op, int err = errno) {
  return fmt::format("{}: {}", op, std::strerror(err));
}

}  // namespace korvel::dadaze::engine
