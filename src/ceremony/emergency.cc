#include "ceremony/emergency.h"

#include <cctype>

#include "base/sha256.h"

namespace korvel::ceremony {

std::string EmergencyMessage(std::string_view org, std::string_view kid, std::string_view set_id) {
  std::string set(set_id);
  for (char& ch : set) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  LengthPrefixed m("korvel/1/owner-emergency");
  m.Add(org).Add(kid).Add(set);
  return m.bytes();
}

}  // namespace korvel::ceremony
