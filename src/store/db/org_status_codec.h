// The orgs table's status column (and an org deletion's prev_status) as
// base/org_status.h's enum: bound as the stored text, read through the one
// parse, so a row with a text outside the list is an error where it is
// scanned.
#pragma once

#include "base/org_status.h"
#include "store/db/enum_text_codec.h"
