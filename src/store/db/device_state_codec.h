// The devices table's status and kind columns (text) as the enums of
// base/device_state.h: bound as the stored text, read through the one parse,
// so a row with a text of neither list is an error where it is scanned.
#pragma once

#include <string>

#include "base/device_state.h"
#include "store/value.h"

namespace korvel::store {

namespace detail {
template <class E, Result<E> (*Parse)(std::string_view)>
Status DecodeEnumText(const Field& f, E* out) {
  std::string text;  // every stored text fits the string's own buffer
  KORVEL_TRY(PgCodec<std::string>::Decode(f, &text));
  Result<E> e = Parse(text);
  if (!e) return Fail(e.error());
  *out = *e;
  return Ok();
}
}  // namespace detail

template <>
struct PgCodec<DeviceStatus> {
  static void Encode(DeviceStatus v, Param& p) { p.SetText(Text(v)); }
  static Status Decode(const Field& f, DeviceStatus* out) {
    return detail::DecodeEnumText<DeviceStatus, ParseDeviceStatus>(f, out);
  }
};
template <>
struct PgCodec<DeviceKind> {
  static void Encode(DeviceKind v, Param& p) { p.SetText(Text(v)); }
  static Status Decode(const Field& f, DeviceKind* out) {
    return detail::DecodeEnumText<DeviceKind, ParseDeviceKind>(f, out);
  }
};

}  // namespace korvel::store
