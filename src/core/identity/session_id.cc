/*
 * Hashes a token with no salt or other input, so equal tokens give equal ids.
 */
#include "core/identity/session_id.h"

#include "base/sha256.h"

namespace korvel::core {

std::string SessionID(std::string_view token) { return Sha256Hex(token); }

}  // namespace korvel::core
