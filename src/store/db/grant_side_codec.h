// The grants table's my_role column (text) as base/grant_side.h's enum:
// bound as the stored text, read through the one parse, so a row with a
// text outside the list is an error where it is scanned.
#pragma once

#include "base/grant_side.h"
#include "store/db/enum_text_codec.h"
