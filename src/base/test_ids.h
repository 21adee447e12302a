// Test-only: the typed id of a text a test seeded of its form. A text not of
// the form is the test's own fault, and fails it (bad_optional_access).
#pragma once

#include <optional>
#include <string_view>

#include "base/ids.h"

namespace korvel {

inline OrgID ParsedOrg(std::string_view s) { return OrgID::Parse(s).value(); }
inline KeyID ParsedKey(std::string_view s) { return KeyID::Parse(s).value(); }
inline PersonID ParsedPerson(std::string_view s) { return PersonID::Parse(s).value(); }
inline DeviceID ParsedDevice(std::string_view s) { return DeviceID::Parse(s).value(); }
// "" for none.
inline std::optional<OrgID> ParsedHome(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return ParsedOrg(s);
}

}  // namespace korvel
