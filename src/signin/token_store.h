// The store of the SSO refresh token beside a profile, and the rule that a
// client file is readable by its user alone. This platform has no per-user
// sealing facility, so the token itself is never stored here: saving and
// loading answer kErrNoTokenStore, which the callers take as "no stored
// token". Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::signin {

inline const Error kErrNoTokenStore = NewError("signin: no protected token store here");

// kErrNoTokenStore; nothing is written.
Status SaveRefresh(const std::string& path, std::string_view token);
// kErrNoTokenStore; nothing is read.
Result<std::string> LoadRefresh(const std::string& path);

// Makes an existing file readable and writable by its owner alone (mode
// 0600). "signin: restrict <path>: <system error>" on failure.
Status RestrictToUser(const std::string& path);

}  // namespace korvel::signin
