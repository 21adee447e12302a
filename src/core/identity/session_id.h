// The stored id of a session token, which every reader of sessions keys by.
// A pure function: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvel::core {

// The stored id of a session token: lower-case hex SHA-256.
std::string SessionID(std::string_view token);

}  // namespace korvel::core
