// The shared shape of an enum stored as text. An enum opts in by
// specialising EnumTexts with its stored texts in the order of its
// enumerators and the error any other text is:
//   template <>
//   struct EnumTexts<DeviceStatus> {
//     static constexpr std::array<std::string_view, 8> kTexts{"pending", ...};
//     static const Error& Unknown() { return kErrUnknownDeviceStatus; }
//   };
// and then has, from here: Text (the stored text), ParseEnum<E> (the value
// of a text; any other text is the enum's error wrapped with the quoted
// text), JsonWrite/JsonRead (the stored text as a JSON string) and the fmt
// formatter (the stored text, as messages and audit details always have).
// The store's column codec is store/db/enum_text_codec.h. Values; safe from
// any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/gotext.h"

namespace korvel {

namespace json {
class Writer;
}  // namespace json

template <class E>
struct EnumTexts;  // kTexts and Unknown(), as above

template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
  { EnumTexts<E>::kTexts.size() } -> std::convertible_to<size_t>;
  { EnumTexts<E>::Unknown() } -> std::convertible_to<const Error&>;
};

namespace enum_text_detail {

// The stored texts as strings, made on first use so that a caller's static
// initialiser may use them; they live as long as the program.
template <TextEnum E>
const auto& Strings() {
  static const auto strings = [] {
    constexpr auto& views = EnumTexts<E>::kTexts;
    std::array<std::string, views.size()> out;
    for (size_t i = 0; i < views.size(); ++i) out[i] = std::string(views[i]);
    return out;
  }();
  return strings;
}

void WriteText(json::Writer& w, const std::string& text);

}  // namespace enum_text_detail

template <TextEnum E>
const std::string& Text(E v) {
  return enum_text_detail::Strings<E>().at(static_cast<size_t>(v));
}

template <TextEnum E>
Result<E> ParseEnum(std::string_view s) {
  constexpr auto& texts = EnumTexts<E>::kTexts;
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == s) return static_cast<E>(i);
  return Fail(Error::Wrap(EnumTexts<E>::Unknown(), Quote(s)));
}

template <TextEnum E>
void JsonWrite(json::Writer& w, E v) {
  enum_text_detail::WriteText(w, Text(v));
}

// A JSON value that is not a string is the enum's error too.
template <TextEnum E>
Status JsonRead(const boost::json::value& v, E& out) {
  if (!v.is_string()) return Fail(Error::Wrap(EnumTexts<E>::Unknown(), "not a JSON string"));
  Result<E> e = ParseEnum<E>(std::string_view(v.get_string()));
  if (!e) return Fail(e.error());
  out = *e;
  return Ok();
}

}  // namespace korvel

template <korvel::TextEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(E v, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(korvel::Text(v), ctx);
  }
};
