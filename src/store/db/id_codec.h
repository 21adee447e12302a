// A typed id of base/ids.h as a statement parameter: sent as its text, so
// that a caller holding the id hands it to the statement as it is, and no
// caller turns it back into text on the way. Every id is a parameter type
// wherever this header is included.
#pragma once

#include <string_view>

#include "base/ids.h"
#include "store/value.h"

namespace korvel::store {

template <bool (*Form)(std::string_view)>
struct PgCodec<ids::ID<Form>> {
  static void Encode(const ids::ID<Form>& v, Param& p) { p.SetText(v.Text()); }
};

}  // namespace korvel::store
