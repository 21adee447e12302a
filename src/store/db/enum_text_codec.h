// A text column read as an enum stored as text (base/enum_text.h): bound as
// the enum's stored text, read through the enum's one parse, so a row whose
// text is none of the enum's is an error where it is scanned. Every such
// enum is a column type wherever this header is included.
#pragma once

#include <string>

#include "base/enum_text.h"
#include "base/error.h"
#include "store/value.h"

namespace korvel::store {

template <TextEnum E>
struct PgCodec<E> {
  static void Encode(E v, Param& p) { p.SetText(Text(v)); }
  static Status Decode(const Field& f, E* out) {
    std::string text;  // every stored text fits the string's own buffer
    KORVEL_TRY(PgCodec<std::string>::Decode(f, &text));
    Result<E> e = ParseEnum<E>(text);
    if (!e) return Fail(e.error());
    *out = *e;
    return Ok();
  }
};

}  // namespace korvel::store
