// The shared shape of an enum stored as text. An enum opts in by
// specialising EnumTexts with one list of its enumerators, each beside its
// stored text, in the order they are declared, and the error any other text
// is:
//   template <>
//   struct EnumTexts<DeviceStatus> {
//     static constexpr auto kList = std::to_array<EnumText<DeviceStatus>>({
//         {DeviceStatus::kPending, "pending"}, ...});
//     static const Error& Unknown() { return kErrUnknownDeviceStatus; }
//   };
// The list is checked when the program is compiled: every entry names the
// enumerator of its place (from the first, none skipped or repeated) and the
// texts are distinct and non-empty, so a text can never read back as another
// enumerator. From here the enum has: Text (the stored text), ParseEnum<E>
// (the value of a text; any other text is the enum's error wrapped with the
// quoted text), FindEnum<E> (the same, none for any other text),
// StoredTexts<E> (every stored text, in order), JsonWrite/
// JsonRead (the stored text as a JSON string; a value that may be none as
// "" for none) and the fmt formatter (the stored text, as messages and
// audit details always have; "" for none). The store's
// column codec is store/db/enum_text_codec.h. Values; safe from any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/gotext.h"

namespace korvel {

namespace json {
class Writer;
}  // namespace json

template <class E>
struct EnumTexts;  // kList and Unknown(), as above

// One entry of an enum's list: an enumerator and its stored text.
template <class E>
struct EnumText {
  E value;
  std::string_view text;
};

template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
  { EnumTexts<E>::kList.size() } -> std::convertible_to<size_t>;
  { EnumTexts<E>::kList[0] } -> std::convertible_to<EnumText<E>>;
  { EnumTexts<E>::Unknown() } -> std::convertible_to<const Error&>;
};

namespace enum_text_detail {

template <class E, size_t N>
consteval bool InOrder(const std::array<EnumText<E>, N>& list) {
  for (size_t i = 0; i < N; ++i)
    if (static_cast<size_t>(std::to_underlying(list[i].value)) != i) return false;
  return N > 0;
}

template <class E, size_t N>
consteval bool Distinct(const std::array<EnumText<E>, N>& list) {
  for (size_t i = 0; i < N; ++i) {
    if (list[i].text.empty()) return false;
    for (size_t j = 0; j < i; ++j)
      if (list[i].text == list[j].text) return false;
  }
  return true;
}

template <TextEnum E>
consteval auto CheckedTexts() {
  constexpr auto& list = EnumTexts<E>::kList;
  static_assert(InOrder(list),
                "an enum's text list names its enumerators in declared order, from the first");
  static_assert(Distinct(list), "an enum's stored texts are non-empty and distinct");
  std::array<std::string_view, list.size()> out{};
  for (size_t i = 0; i < list.size(); ++i) out[i] = list[i].text;
  return out;
}

template <TextEnum E>
inline constexpr auto kTexts = CheckedTexts<E>();

// The stored texts as strings, made on first use so that a caller's static
// initialiser may use them; they live as long as the program.
template <TextEnum E>
const auto& Strings() {
  static const auto strings = [] {
    constexpr auto& views = kTexts<E>;
    std::array<std::string, views.size()> out;
    for (size_t i = 0; i < views.size(); ++i) out[i] = std::string(views[i]);
    return out;
  }();
  return strings;
}

void WriteText(json::Writer& w, const std::string& text);

}  // namespace enum_text_detail

// Every stored text, in the order of the enumerators.
template <TextEnum E>
constexpr const auto& StoredTexts() {
  return enum_text_detail::kTexts<E>;
}

template <TextEnum E>
const std::string& Text(E v) {
  return enum_text_detail::Strings<E>().at(static_cast<size_t>(v));
}

// The value of a stored text, none for any other: for a text that may
// name no enumerator (a caller's argument), where that is no error.
template <TextEnum E>
constexpr std::optional<E> FindEnum(std::string_view s) {
  constexpr auto& texts = enum_text_detail::kTexts<E>;
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

template <TextEnum E>
Result<E> ParseEnum(std::string_view s) {
  if (std::optional<E> e = FindEnum<E>(s)) return *e;
  return Fail(Error::Wrap(EnumTexts<E>::Unknown(), Quote(s)));
}

// The stored text of a value, "" for none (a nullable column read as empty).
template <TextEnum E>
std::string TextOrEmpty(const std::optional<E>& v) {
  return v ? Text(*v) : std::string();
}
// Whether a text (a shown, a caller's) is the value's stored text, ""
// standing for none: a text of no enumerator is no value's, none's either.
template <TextEnum E>
bool TextIs(std::string_view text, const std::optional<E>& v) {
  return v ? text == Text(*v) : text.empty();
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

// A value that may be none, in a record: written, its stored text or ""
// for none (the bytes a text member wrote); read, null and "" are none and
// any other value is read as the enum's.
template <TextEnum E>
void JsonWrite(json::Writer& w, const std::optional<E>& v) {
  if (v)
    JsonWrite(w, *v);
  else
    enum_text_detail::WriteText(w, std::string());
}

template <TextEnum E>
Status JsonRead(const boost::json::value& v, std::optional<E>& out) {
  if (v.is_string() && v.get_string().empty()) {
    out.reset();
    return Ok();
  }
  E e{};
  KORVEL_TRY(JsonRead(v, e));
  out = e;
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

// A value that may be none in fmt's texts: its stored text, or "" for none,
// as an optional id formats (base/ids.h).
template <korvel::TextEnum E>
struct fmt::formatter<std::optional<E>> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const std::optional<E>& v, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(v ? std::string_view(korvel::Text(*v)) : "",
                                                    ctx);
  }
};
