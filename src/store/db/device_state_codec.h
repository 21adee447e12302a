// The devices table's status and kind columns (text) as the enums of
// base/device_state.h: bound as the stored text, read through the one parse,
// so a row with a text of neither list is an error where it is scanned.
#pragma once

#include "base/device_state.h"
#include "store/db/enum_text_codec.h"
#include "store/value.h"

namespace korvel::store {

template <>
struct PgCodec<DeviceStatus> : EnumTextCodec<DeviceStatus, ParseDeviceStatus> {};
template <>
struct PgCodec<DeviceKind> : EnumTextCodec<DeviceKind, ParseDeviceKind> {};

}  // namespace korvel::store
