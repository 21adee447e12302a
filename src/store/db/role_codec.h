// The role columns (text) as base/role.h's Role: bound as the stored text,
// read through the one parse, so a row with any other text is an error where
// it is scanned.
#pragma once

#include "base/role.h"
#include "store/db/enum_text_codec.h"
