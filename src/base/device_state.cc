#include "base/device_state.h"

#include <array>
#include <boost/json/value.hpp>
#include <string>

#include "base/gotext.h"
#include "base/json.h"

namespace korvel {
namespace {

// In the order of the enumerators; made on first use, so a caller's static
// initialiser may use them.
const std::array<std::string, 8>& statusTexts() {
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

template <class E, size_t N>
Result<E> parse(const std::array<std::string, N>& texts, std::string_view s, const Error& unknown) {
  for (size_t i = 0; i < N; ++i)
    if (texts[i] == s) return static_cast<E>(i);
  return Fail(Error::Wrap(unknown, Quote(s)));
}

template <class E, size_t N>
Status readJson(const std::array<std::string, N>& texts, const boost::json::value& v, E& out,
                const Error& unknown) {
  if (!v.is_string()) return Fail(Error::Wrap(unknown, "not a JSON string"));
  Result<E> e = parse<E>(texts, std::string_view(v.get_string()), unknown);
  if (!e) return Fail(e.error());
  out = *e;
  return Ok();
}

}  // namespace

const std::string& Text(DeviceStatus s) { return statusTexts().at(static_cast<size_t>(s)); }
const std::string& Text(DeviceKind k) { return kindTexts().at(static_cast<size_t>(k)); }

Result<DeviceStatus> ParseDeviceStatus(std::string_view s) {
  return parse<DeviceStatus>(statusTexts(), s, kErrUnknownDeviceStatus);
}
Result<DeviceKind> ParseDeviceKind(std::string_view s) {
  return parse<DeviceKind>(kindTexts(), s, kErrUnknownDeviceKind);
}

void JsonWrite(json::Writer& w, DeviceStatus s) { w.String(Text(s)); }
void JsonWrite(json::Writer& w, DeviceKind k) { w.String(Text(k)); }
Status JsonRead(const boost::json::value& v, DeviceStatus& s) {
  return readJson(statusTexts(), v, s, kErrUnknownDeviceStatus);
}
Status JsonRead(const boost::json::value& v, DeviceKind& k) {
  return readJson(kindTexts(), v, k, kErrUnknownDeviceKind);
}

}  // namespace korvel
