// The egress_rows table's status column (text) as the enum of
// base/egress_status.h: bound as the stored text, read through the one
// parse, so a row with a text of none of its values is an error where it is
// scanned.
#pragma once

#include "base/egress_status.h"
#include "store/db/enum_text_codec.h"
