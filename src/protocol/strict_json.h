// Strict JSON: the one pre-check run over the raw bytes of every signed or
// security-relevant JSON before it is decoded. It refuses what the lenient
// decoder would let through: oversize input, invalid UTF-8, a top level that
// is not one object, trailing data and member names repeated in an object.
// DecodeStrict is the check followed by the ordinary lenient decode (member
// names matched exactly). Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "protocol/errors.h"

namespace korvel::protocol {

// Ok, or an error wrapping kErrNotStrictJSON with the first fault found.
Status CheckStrict(std::string_view data, size_t limit);
inline Status CheckStrict(std::span<const uint8_t> data, size_t limit) {
  return CheckStrict(AsText(data), limit);
}

// CheckStrict (its error returned unchanged), then the lenient decode into
// *target; a decode failure reads "protocol: not strict JSON: <decoder error>".
template <class T>
Status DecodeStrict(std::string_view data, size_t limit, T* target) {
  KORVEL_TRY(CheckStrict(data, limit));
  if (Status st = json::Unmarshal(data, target); !st)
    return Fail(Error::Wrap(kErrNotStrictJSON, st.error().text()));
  return Ok();
}
template <class T>
Status DecodeStrict(std::span<const uint8_t> data, size_t limit, T* target) {
  return DecodeStrict(AsText(data), limit, target);
}

namespace detail {
// The first value's length after checking it for repeated member names at
// any depth (bare "duplicate key %q", or the reader's syntax error; "EOF"
// for no value at all).
Result<size_t> StrictFirstValue(std::string_view data);
// "trailing data" unless rest is white space only.
Status TrailingData(std::string_view rest);
}  // namespace detail

// The reading of the predecessor's files: exactly one JSON value of any kind,
// no member name twice in one object at any depth, decoded leniently into
// *target (a RawJson member keeps a number as written), then nothing but
// white space ("trailing data"). Faults are bare: the caller names the file.
template <class T>
Status StrictJSON(std::string_view data, T* target) {
  size_t n = KORVEL_TRY(detail::StrictFirstValue(data));
  KORVEL_TRY(json::Unmarshal(data.substr(0, n), target));
  return detail::TrailingData(data.substr(n));
}

namespace detail {

// A JSON tokenizer over an in-memory text whose syntax errors read as the
// standard streaming decoder's do ("invalid character 'x' after object key",
// "unexpected EOF"). Not thread-safe; one per input.
enum class Tok : uint8_t {
  kEnd,  // end of input (not an error: the caller judges completeness)
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kString,  // raw: the text between the quotes, escapes unresolved
  kNumber,  // raw: the number's text
  kTrue,
  kFalse,
  kNull,
};

struct Token {
  Tok kind = Tok::kEnd;
  std::string_view raw;
  bool key = false;      // a string read where a member name is due
  bool escaped = false;  // a string holding at least one escape
};

class Tokenizer {
 public:
  // Token mode reads a stream of tokens as the streaming decoder's Token()
  // does; value mode reads exactly one value as its Decode() does (its error
  // texts differ in two places, and it refuses nesting over 10000 levels).
  enum class Mode : uint8_t { kTokens, kValue };
  explicit Tokenizer(std::string_view in, Mode mode = Mode::kTokens);

  // Reads the next token into *out; false on a syntax error, then error()
  // tells it. The hot path of the strict check.
  bool Read(Token* out);
  const Error& error() const { return err_; }
  Result<Token> Next() {
    Token t;
    if (!Read(&t)) return Fail(err_);
    return t;
  }
  // Bytes consumed so far.
  size_t Offset() const { return pos_; }

 private:
  enum State : uint8_t {
    kTopValue,
    kArrayStart,
    kArrayValue,
    kArrayComma,
    kObjectStart,
    kObjectKey,
    kObjectColon,
    kObjectValue,
    kObjectComma,
  };
  bool ValueAllowed() const;
  void ValueEnd();
  Error TokenError(uint8_t c) const;
  bool Fault(Error e);
  bool ReadString(bool key, Token* out);
  bool ReadNumber(Token* out);
  bool ReadLiteral(Tok kind, std::string_view word, Token* out);

  std::string_view in_;
  size_t pos_ = 0;
  Mode mode_;
  State state_ = kTopValue;
  std::vector<State> stack_;
  Error err_ = Error::New("");  // the last syntax error
};

// Resolves the escapes of a string token as the standard decoder does: a
// lone or mismatched surrogate escape and each invalid UTF-8 byte become
// U+FFFD. raw must come from a kString token.
std::string Unquote(std::string_view raw);

// Go's quoting of one offending byte in syntax errors ('x', '\n', '"').
std::string QuoteChar(uint8_t c);

// True iff s is valid UTF-8 (no surrogates, no overlong forms, <= U+10FFFF).
bool ValidUTF8(std::string_view s);

// Reads the first JSON value of data and returns its length; text after it
// is not examined. Errors: "EOF" for no value at all, else the decoder's
// syntax errors.
Result<size_t> FirstValueLength(std::string_view data);

}  // namespace detail
}  // namespace korvel::protocol
