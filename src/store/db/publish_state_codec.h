// The names table's publish_state column (text) as base/publish_state.h's
// enum: bound as the stored text, read through the one parse, so a row with
// a text outside the list is an error where it is scanned.
#pragma once

#include "base/publish_state.h"
#include "store/db/enum_text_codec.h"
