// A text column read as an enum: bound as the enum's stored text (its
// Text()), read through the enum's one parse, so a row whose text is none of
// the enum's is an error where it is scanned. Each enum's codec header
// specialises PgCodec from this.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/value.h"

namespace korvel::store {

template <class E, Result<E> (*Parse)(std::string_view)>
struct EnumTextCodec {
  static void Encode(E v, Param& p) { p.SetText(Text(v)); }
  static Status Decode(const Field& f, E* out) {
    std::string text;  // every stored text fits the string's own buffer
    KORVEL_TRY(PgCodec<std::string>::Decode(f, &text));
    Result<E> e = Parse(text);
    if (!e) return Fail(e.error());
    *out = *e;
    return Ok();
  }
};

}  // namespace korvel::store
