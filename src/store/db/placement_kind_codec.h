// The edge placements' kind column as base/placement_kind.h's enum: bound
// as the stored text, read through the one parse, so a row with a text
// outside the list is an error where it is scanned.
#pragma once

#include "base/placement_kind.h"
#include "store/db/enum_text_codec.h"
