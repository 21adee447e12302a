#include "base/admin_device_state.h"

#include <array>
#include <boost/json/value.hpp>
#include <string>

#include "base/enum_text.h"
#include "base/json.h"

namespace korvel {
namespace {

// In the order of the enumerators; made on first use, so a caller's static
// initialiser may use them.
const std::array<std::string, 3>& adminDeviceStatusTexts() {
  static const std::array<std::string, 3> texts = {"pending", "approved", "revoked"};
  return texts;
}

}  // namespace

const std::string& Text(AdminDeviceStatus s) {
  return adminDeviceStatusTexts().at(static_cast<size_t>(s));
}

Result<AdminDeviceStatus> ParseAdminDeviceStatus(std::string_view s) {
  return ParseEnumText<AdminDeviceStatus>(adminDeviceStatusTexts(), s,
                                          kErrUnknownAdminDeviceStatus);
}

void JsonWrite(json::Writer& w, AdminDeviceStatus s) { w.String(Text(s)); }
Status JsonRead(const boost::json::value& v, AdminDeviceStatus& s) {
  return ReadEnumJson(adminDeviceStatusTexts(), v, s, kErrUnknownAdminDeviceStatus);
}

}  // namespace korvel
