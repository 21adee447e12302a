// The issued_certs' and the tech_mints' state columns (text) as
// base/cert_state.h's enums: bound as the stored text, read through the one
// parse, so a row with a text outside the list is an error where it is
// scanned.
#pragma once

#include "base/cert_state.h"
#include "store/db/enum_text_codec.h"
