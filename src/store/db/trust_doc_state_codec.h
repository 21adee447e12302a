// The trust_docs table's state column (text) as base/trust_doc_state.h's
// enum: bound as the stored text, read through the one parse, so a row with
// a text outside the list is an error where it is scanned.
#pragma once

#include "base/trust_doc_state.h"
#include "store/db/enum_text_codec.h"
