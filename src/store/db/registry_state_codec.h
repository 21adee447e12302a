// The orgs table's registry_state column (text) as base/registry_state.h's
// enum: bound as the stored text, read through the one parse, so a row with
// a text outside the list is an error where it is scanned.
#pragma once

#include "base/registry_state.h"
#include "store/db/enum_text_codec.h"
