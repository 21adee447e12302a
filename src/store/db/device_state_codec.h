// The devices table's status and kind columns (text) as the enums of
// base/device_state.h: bound as the stored text, read through the one parse,
// so a row with a text of neither list is an error where it is scanned.
#pragma once

#include "base/device_state.h"
#include "store/db/enum_text_codec.h"
