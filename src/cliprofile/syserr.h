// The failed system call of a profile-file step as an error: "op path:
// reason" ("op from to: reason" for a rename), carrying base/file.h's
// SysError so that IsNotExist and the busy test see it.
#pragma once

#include <string>

#include "base/error.h"

namespace korvel::cliprofile {

Error SysErr(const std::string& op, const std::string& path, int errnum,
             const std::string& to = "");

}  // namespace korvel::cliprofile
