// The shared reading of an enum stored as text: a table of the stored texts
// in the order of the enumerators, one parse of a text against it (any
// other text is the enum's own error, wrapped with the quoted text) and the
// same parse of a JSON string. The headers of the enums (device_state.h,
// join_code_kind.h, ...) keep the tables; this holds only the lookups.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gotext.h"

namespace korvel {

template <class E, size_t N>
Result<E> ParseEnumText(const std::array<std::string, N>& texts, std::string_view s,
                        const Error& unknown) {
  for (size_t i = 0; i < N; ++i)
    if (texts[i] == s) return static_cast<E>(i);
  return Fail(Error::Wrap(unknown, Quote(s)));
}

template <class E, size_t N>
Status ReadEnumJson(const std::array<std::string, N>& texts, const boost::json::value& v, E& out,
                    const Error& unknown) {
  if (!v.is_string()) return Fail(Error::Wrap(unknown, "not a JSON string"));
  Result<E> e = ParseEnumText<E>(texts, std::string_view(v.get_string()), unknown);
  if (!e) return Fail(e.error());
  out = *e;
  return Ok();
}

}  // namespace korvel
