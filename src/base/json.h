// JSON for described records. One writer that keeps member order and
// escapes as the system's peers expect; one lenient decoder. All functions
// are pure; a Writer is one caller's scratch object (not shared).
//
// Writer rules: compact, members in declaration order; "<", ">", "&" as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd;
// other bytes below 0x20 as \u00XX except \n \r \t; Bytes
// (std::vector<uint8_t>) as padded standard base64; Time as RFC 3339 in UTC
// with nanosecond fraction; std::optional empty as null; std::map and
// std::unordered_map with keys sorted; an empty vector as []; RawJson with
// its whitespace removed (empty, or not one valid JSON value, as null);
// boost::json::value re-written with these rules; IPAddr/IPPrefix as their
// text ("" when invalid); integers in decimal; doubles in the shortest form
// that round-trips, without exponent for 1e-6 <= |x| < 1e21 and as "1e+21",
// "1e-7" otherwise; NaN and infinities as null (Marshal cannot fail).
// A field listed in the record's `kJsonOmitEmpty` is left out when empty
// (empty text/list/map/bytes, zero number, false, empty optional); listing a
// field that can never be empty (a record, a Time) does not compile.
// A field's JSON key is its name with one trailing underscore dropped, so a
// field `default_` is written as "default"; a record may map field names to
// keys that are not identifiers with
//   static constexpr std::array<std::pair<std::string_view, std::string_view>, N>
//       kJsonKeys{{{"splash_tls", "splash-tls"}}};
// Described bases (BOOST_DESCRIBE_STRUCT(D, (Base), (...))) are written
// first, as embedded members, each under its own kJsonOmitEmpty/kJsonKeys.
//
// Decoder rules (lenient): unknown members ignored, absent or null members
// leave the field unchanged (except std::optional, which null empties), a
// value of the wrong JSON type is an error, a fraction or exponent for an
// integer field is an error. Member names match exactly (case-sensitive).
// Arrays replace a vector; objects are merged into a map. Integers keep
// their full int64/uint64 range. After a type error decoding goes on and the
// first error is returned; a custom JsonRead, a Time or an IP that fails
// stops at once. RawJson receives the member's text verbatim.
// Type errors read, with the innermost record's name and the keys from the
// top:  json: cannot unmarshal string into field CheckinReq.pv of type int
//       json: cannot unmarshal number 1.5 into field Have.have.trust of type int64
//       json: cannot unmarshal array into value of type protocol.Envelope
// Bytes that are not padded standard base64: illegal base64 data at input byte N.
//
// The templates are in base/json_impl.h, which only the units that compile
// a codec include: a record's codecs are declared beside it with
// `extern template` and compiled once, in its folder's json_codecs.cc, so a
// unit that only passes a record on, or calls its codec, pays nothing for it.
//
// Records opt in with BOOST_DESCRIBE_STRUCT; other types may provide, found
// by argument-dependent lookup (a null never reaches JsonRead):
//   void JsonWrite(korvel::json::Writer&, const T&);
//   korvel::Status JsonRead(const boost::json::value&, T&);
// or, to quote a refused value as the source writes it (a parsed number
// keeps no text: 80.0 would come back as 80),
//   korvel::Status JsonRead(const boost::json::value&, T&, const korvel::json::AsWritten&);
#pragma once

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

// The mark of a declared codec (see KORVEL_JSON_EXTERN below). In the
// global namespace, so that argument-dependent lookup finds a mark made
// there as well as one made in the type's own namespace.
namespace korvel::json::detail {
enum class Entry;
}
template <korvel::json::detail::Entry e, class T>
struct KorvelJsonCodec {};

namespace korvel {
class IPAddr;    // base/ip.h
class IPPrefix;  // base/ip.h
}  // namespace korvel

namespace korvel::json {

// A JSON text carried verbatim (Go's json.RawMessage).
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

namespace detail {
class DecodeState;
}

// The JSON text of the value a custom JsonRead is given, as the source
// writes it (re-written compactly when decoding a parsed value). Finding it
// scans the source, so ask only when refusing the value.
class AsWritten {
 public:
  AsWritten(detail::DecodeState& ds, const boost::json::value& v) : ds_(&ds), v_(&v) {}
  std::string operator()() const;

 private:
  detail::DecodeState* ds_;
  const boost::json::value* v_;
};

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);  // shortest form of the float itself, not of its double
  void Bool(bool v);
  void Null();
  void Raw(std::string_view json);  // must be one valid JSON value
  // One JSON text with whitespace between tokens removed and "<" ">" "&"
  // U+2028 U+2029 in strings escaped; null when empty or not one valid value.
  void Compact(std::string_view json);
  void Base64(std::span<const uint8_t> b);  // padded standard base64 string
  void Timestamp(Time t);                   // RFC 3339 with fraction, "Z"
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// A valid JSON text laid out with one member or element per line, each
// level indented by `indent`, a blank after each colon, and empty objects
// and arrays kept as {} and [] (the layout of Go's json.Indent).
std::string Indent(std::string_view compact, std::string_view indent);

// Appends s as a JSON string literal with the escaping above.
void AppendQuoted(std::string& out, std::string_view s);

// Parses any JSON text (lenient: duplicates keep the last, invalid UTF-8 in
// strings becomes U+FFFD). Integers without fraction or exponent are int64,
// or uint64 above its range; other numbers are double (±inf when too large).
// Errors read like "unexpected end of JSON input" or "invalid character 'x'
// looking for beginning of value".
Result<boost::json::value> Parse(std::string_view text);

// The member of o named key: its exact spelling when there is one (the last
// such), else the last member whose name equals key up to ASCII letter
// case; null when none. For files people write by hand, whose readers match
// names that way.
const boost::json::value* FoldedMember(const boost::json::object& o, std::string_view key);
boost::json::value* FoldedMember(boost::json::object& o, std::string_view key);

namespace detail {

// The public entry points below, each a codec compiled once per type.
enum class Entry { kMarshal, kWrite, kUnmarshal, kUnmarshalStrict, kFromValue };

// True iff the codec of T for entry e is declared where this unit sees it:
// by KORVEL_JSON_EXTERN beside the type, or by KORVEL_JSON_LOCAL in a unit
// that compiles it. Found by argument-dependent lookup, so a mark made in
// the global namespace or in T's own namespace counts, and a mark may be
// repeated (a unit of several files may hold the same one twice).
template <Entry e, class T>
concept CodecDeclared = requires {
  KorvelJsonDeclared(::KorvelJsonCodec<e, T>{});
};

// The codecs themselves, defined in base/json_impl.h.
template <class T>
std::string MarshalCodec(const T& v);
template <class T>
void WriteCodec(Writer& w, const T& v);
template <class T>
Status UnmarshalCodec(std::string_view text, T* out);
template <class T>
Status UnmarshalStrictCodec(std::string_view text, T* out);
template <class T>
Status FromValueCodec(const boost::json::value& v, T* out);

}  // namespace detail

// Each entry point below refuses, at compile time, a type whose codec this
// unit does not see declared: without the declaration the call would name a
// codec no unit compiles, and the link would fail only in a build whose
// units happen not to compile it by chance.
#define KORVEL_JSON_UNDECLARED_TEXT                                                        \
  "this type's JSON codec is not declared in this unit: add KORVEL_JSON_EXTERN(<entry>, "  \
  "T) at global scope in the header that defines T, and KORVEL_JSON_INSTANTIATE(<entry>, " \
  "T) in the json_codecs.cc of its folder; or, where this unit compiles the codec itself " \
  "(it includes base/json_impl.h), KORVEL_JSON_LOCAL(T) beside T or at global scope"

// Encodes v (a described record, or any supported type).
template <class T>
std::string Marshal(const T& v) {
  static_assert(detail::CodecDeclared<detail::Entry::kMarshal, T>, KORVEL_JSON_UNDECLARED_TEXT);
  return detail::MarshalCodec(v);
}
// Writes v as one value into w; for custom JsonWrite functions.
template <class T>
void Write(Writer& w, const T& v) {
  static_assert(detail::CodecDeclared<detail::Entry::kWrite, T>, KORVEL_JSON_UNDECLARED_TEXT);
  detail::WriteCodec(w, v);
}
// Decodes text into *out under the lenient rules; *out keeps what is absent.
// Type errors read: json: cannot unmarshal <kind> into field <path> of type <type>.
template <class T>
Status Unmarshal(std::string_view text, T* out) {
  static_assert(detail::CodecDeclared<detail::Entry::kUnmarshal, T>, KORVEL_JSON_UNDECLARED_TEXT);
  return detail::UnmarshalCodec(text, out);
}
// The same, except that a member no field names fails with
// `json: unknown field "k"` (at any depth of records).
template <class T>
Status UnmarshalStrict(std::string_view text, T* out) {
  static_assert(detail::CodecDeclared<detail::Entry::kUnmarshalStrict, T>,
                KORVEL_JSON_UNDECLARED_TEXT);
  return detail::UnmarshalStrictCodec(text, out);
}
// Where the first JSON value of text ends (after its leading white space and
// the value itself; text.size() when it runs to the end or does not close).
// Only delimits: the value is not checked.
size_t FirstValueEnd(std::string_view text);
// The same from a parsed value (a number's text in errors is then its value
// re-written, and RawJson receives the value re-written compactly).
template <class T>
Status FromValue(const boost::json::value& v, T* out) {
  static_assert(detail::CodecDeclared<detail::Entry::kFromValue, T>, KORVEL_JSON_UNDECLARED_TEXT);
  return detail::FromValueCodec(v, out);
}
#undef KORVEL_JSON_UNDECLARED_TEXT

}  // namespace korvel::json

// KORVEL_JSON_EXTERN(<entry>, T) declares T's codec for one entry point
// (Marshal, Write, Unmarshal, UnmarshalStrict or FromValue) as compiled in
// another unit, and marks it declared, so that the entry point takes T. It
// goes at global scope in the header that defines T (T fully qualified),
// and KORVEL_JSON_INSTANTIATE(<entry>, T) in the json_codecs.cc of that
// folder compiles it. A unit that includes base/json_impl.h and compiles a
// codec itself says so with KORVEL_JSON_LOCAL (defined there).
#define KORVEL_JSON_EXTERN(entry, ...)                                          \
  void KorvelJsonDeclared(                                                      \
      ::KorvelJsonCodec<::korvel::json::detail::Entry::k##entry, __VA_ARGS__>); \
  extern KORVEL_JSON_DETAIL_##entry(__VA_ARGS__)
#define KORVEL_JSON_INSTANTIATE(entry, ...) KORVEL_JSON_DETAIL_##entry(__VA_ARGS__)
#define KORVEL_JSON_DETAIL_Marshal(...) \
  template std::string korvel::json::detail::MarshalCodec<__VA_ARGS__>(__VA_ARGS__ const&)
#define KORVEL_JSON_DETAIL_Write(...)                                                \
  template void korvel::json::detail::WriteCodec<__VA_ARGS__>(korvel::json::Writer&, \
                                                              __VA_ARGS__ const&)
#define KORVEL_JSON_DETAIL_Unmarshal(...)                                                     \
  template korvel::Status korvel::json::detail::UnmarshalCodec<__VA_ARGS__>(std::string_view, \
                                                                            __VA_ARGS__*)
#define KORVEL_JSON_DETAIL_UnmarshalStrict(...)                                    \
  template korvel::Status korvel::json::detail::UnmarshalStrictCodec<__VA_ARGS__>( \
      std::string_view, __VA_ARGS__*)
#define KORVEL_JSON_DETAIL_FromValue(...)                                    \
  template korvel::Status korvel::json::detail::FromValueCodec<__VA_ARGS__>( \
      boost::json::value const&, __VA_ARGS__*)

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, std::map<std::string, korvel::json::RawJson, std::less<void>>);
KORVEL_JSON_EXTERN(Marshal, bool);
KORVEL_JSON_EXTERN(Marshal, boost::json::value);
KORVEL_JSON_EXTERN(Marshal, std::map<std::string, boost::json::value>);
KORVEL_JSON_EXTERN(Marshal, std::map<std::string, korvel::json::RawJson, std::less<void>>);
KORVEL_JSON_EXTERN(Marshal, std::map<std::string, std::string>);
KORVEL_JSON_EXTERN(Marshal, std::string);
KORVEL_JSON_EXTERN(Marshal, std::string_view);
KORVEL_JSON_EXTERN(Marshal, std::vector<unsigned char>);
KORVEL_JSON_EXTERN(Write, boost::json::value);
KORVEL_JSON_EXTERN(Marshal, std::map<std::string, std::vector<std::string>>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::json::RawJson>);
KORVEL_JSON_EXTERN(Marshal, std::vector<std::vector<std::vector<unsigned char>>>);
KORVEL_JSON_EXTERN(Marshal, korvel::json::RawJson);
KORVEL_JSON_EXTERN(Marshal, long);
KORVEL_JSON_EXTERN(Marshal, std::map<std::string, long>);
KORVEL_JSON_EXTERN(Unmarshal, std::map<std::string, std::vector<std::string>>);
KORVEL_JSON_EXTERN(Unmarshal, std::string);
KORVEL_JSON_EXTERN(FromValue, std::vector<korvel::json::RawJson>);
KORVEL_JSON_EXTERN(Marshal, std::map<std::string, korvel::json::RawJson>);
KORVEL_JSON_EXTERN(Marshal, std::vector<long>);
KORVEL_JSON_EXTERN(Marshal, std::vector<std::string>);
KORVEL_JSON_EXTERN(Unmarshal, std::optional<std::vector<std::string>>);
KORVEL_JSON_EXTERN(Unmarshal, long);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<std::string>);
KORVEL_JSON_EXTERN(Marshal, korvel::Time);
KORVEL_JSON_EXTERN(Unmarshal, std::map<std::string, korvel::json::RawJson>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::IPPrefix>);
KORVEL_JSON_EXTERN(Marshal, std::map<std::string, int>);
KORVEL_JSON_EXTERN(Marshal, std::optional<int>);
KORVEL_JSON_EXTERN(Marshal, std::vector<int>);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<unsigned char>);
KORVEL_JSON_EXTERN(Marshal, std::map<std::string, std::vector<korvel::IPAddr>>);
