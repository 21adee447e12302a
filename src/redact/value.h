// A JSON-like value whose numbers keep their exact text, with a strict
// parser (duplicate members keep the last) and the system's compact
// writer (members in byte order, "<" ">" "&" escaped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace korvel::redact {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// A number as written in the text it came from.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

struct Value {
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(Number n) : v(std::move(n)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v); }
  const std::string* Str() const { return std::get_if<std::string>(&v); }
  const Array* Arr() const { return std::get_if<Array>(&v); }
  Array* Arr() { return std::get_if<Array>(&v); }
  const Object* Obj() const { return std::get_if<Object>(&v); }
  Object* Obj() { return std::get_if<Object>(&v); }
  bool operator==(const Value&) const = default;
};

// Parses the first JSON value of text; *end (when given) is the offset just
// past it and any white space after it. Errors read like the standard
// decoder's: "unexpected end of JSON input", "invalid character 'x' looking
// for beginning of value".
Result<Value> ParseFirst(std::string_view text, size_t* end = nullptr);
// One JSON value and nothing after it but white space.
Result<Value> Parse(std::string_view text);

// The character of a one-letter escape (\b \f \n \r \t), or 0.
char ShortEscape(char e);
// Appends r in UTF-8 (a surrogate or an out-of-range value as U+FFFD).
void AppendUTF8(std::string& out, uint32_t r);

// The compact JSON text of v.
std::string Marshal(const Value& v);

}  // namespace korvel::redact

namespace korvel::redact {
// The writer hook of base/json.h, so records may hold a Value.
void JsonWrite(json::Writer& w, const Value& v);
}  // namespace korvel::redact
