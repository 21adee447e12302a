/*
 * Turns device statuses and kinds into their stored texts and back, for plain strings and for
 * JSON. One table of strings per enum serves both directions: Text indexes it by the enumerator's
 * number, and the readers search the same table through the shared enum helpers, each with its own
 * unknown-text error.
 */
#include "base/device_state.h"

#include <array>
#include <boost/json/value.hpp>
#include <string>

#include "base/enum_text.h"
#include "base/json.h"

namespace korvel {
namespace {

// In the order of the enumerators; made on first use, so a caller's static
// initialiser may use them.
const std::array<std::string, 8>& statusTexts() {
  // Position is meaning: kDormant is 2 and so takes the third text. A new enumerator needs its
  // text at the same place and a larger array size.
  static const std::array<std::string, 8> texts = {"pending",   "active",   "dormant",
                                                   "suspended", "revoked",  "decommissioned",
                                                   "moved",     "forgotten"};
  return texts;
}
const std::array<std::string, 8>& kindTexts() {
  static const std::array<std::string, 8> texts = {"endpoint",      "mobile",  "lighthouse",
                                                   "fedlighthouse", "relay",   "gateway",
                                                   "splash",        "edgehost"};
  return texts;
}

}  // namespace

// The reference points into a static table, so callers may keep it. at() throws for a number
// outside the table, such as a cast 8.
const std::string& Text(DeviceStatus s) { return statusTexts().at(static_cast<size_t>(s)); }
const std::string& Text(DeviceKind k) { return kindTexts().at(static_cast<size_t>(k)); }

Result<DeviceStatus> ParseDeviceStatus(std::string_view s) {
  return ParseEnumText<DeviceStatus>(statusTexts(), s, kErrUnknownDeviceStatus);
}
Result<DeviceKind> ParseDeviceKind(std::string_view s) {
  return ParseEnumText<DeviceKind>(kindTexts(), s, kErrUnknownDeviceKind);
}

void JsonWrite(json::Writer& w, DeviceStatus s) { w.String(Text(s)); }
void JsonWrite(json::Writer& w, DeviceKind k) { w.String(Text(k)); }
Status JsonRead(const boost::json::value& v, DeviceStatus& s) {
  return ReadEnumJson(statusTexts(), v, s, kErrUnknownDeviceStatus);
}
Status JsonRead(const boost::json::value& v, DeviceKind& k) {
  return ReadEnumJson(kindTexts(), v, k, kErrUnknownDeviceKind);
}

}  // namespace korvel
