// JSON for described records. One writer that keeps member order and
// escapes as the system's peers expect; one lenient decoder.
//
// Writer rules: compact, members in declaration order; "<", ">", "&" as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd;
// Bytes (std::vector<uint8_t>) as padded standard base64; Time as RFC 3339
// with nanosecond fraction; std::optional empty as null; std::map with keys
// sorted; RawJson verbatim (empty as null); integers in decimal; doubles in
// the shortest form that round-trips, without exponent for 1e-6 <= |x| < 1e21.
// A field listed in the record's `kJsonOmitEmpty` is left out when empty
// (empty text/list/map/bytes, zero number, false, empty optional).
// A field's JSON key is its name with one trailing underscore dropped, so a
// field `default_` is written as "default".
//
// Decoder rules (lenient): unknown members ignored, absent or null members
// leave the field unchanged, a value of the wrong JSON type is an error, a
// fraction or exponent for an integer field is an error. Member names match
// exactly (case-sensitive).
//
// Records opt in with BOOST_DESCRIBE_STRUCT; other types may provide, found
// by argument-dependent lookup:
//   void JsonWrite(korvel::json::Writer&, const T&);
//   korvel::Status JsonRead(const boost::json::value&, T&);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::json {

// A JSON text carried verbatim (Go's json.RawMessage).
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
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
  void Bool(bool v);
  void Null();
  void Raw(std::string_view json);  // must be one valid JSON value
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Appends s as a JSON string literal with the escaping above.
void AppendQuoted(std::string& out, std::string_view s);

// Parses any JSON text (lenient: duplicates keep the last). Errors read like
// "unexpected end of JSON input" or "invalid character 'x' looking for
// beginning of value".
Result<boost::json::value> Parse(std::string_view text);

// Encodes v (a described record, or any supported type).
template <class T>
std::string Marshal(const T& v);
// Decodes text into *out under the lenient rules; *out keeps what is absent.
// Type errors read: json: cannot unmarshal <kind> into field <path> of type <type>.
template <class T>
Status Unmarshal(std::string_view text, T* out);
// The same from a parsed value.
template <class T>
Status FromValue(const boost::json::value& v, T* out);

}  // namespace korvel::json

#include "base/json_impl.h"  // the templates
