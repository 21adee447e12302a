// A standing column (text: an org role or "operator") as base/verb_role.h's
// VerbRole: bound as the stored text, read through the one parse, so a row
// with any other text is an error where it is scanned.
#pragma once

#include "base/verb_role.h"
#include "store/db/enum_text_codec.h"
