// The join_codes table's kind column (text) as base/join_code_kind.h's enum:
// bound as the stored text, read through the one parse, so a row with a text
// outside the list is an error where it is scanned.
#pragma once

#include "base/join_code_kind.h"
#include "store/db/enum_text_codec.h"
