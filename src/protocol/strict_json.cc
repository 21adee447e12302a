/*
 * Reads JSON text token by token, without building values, to check that a body is one object with
 * no repeated member name, or to find where the first value of a text ends. The Tokenizer keeps
 * the grammar: one state, plus a stack of the states around each open container. StrictChecker
 * runs its own stack of frames over the tokens to tell names from values and to find duplicates.
 * Token text and unescaped names are views into the input, so the input must outlive both.
 */
#include "protocol/strict_json.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_set>

#include "base/gotext.h"

namespace korvel::protocol {
namespace detail {
namespace {

// For input that stops inside a value. Where the first-value readers find no value at all, they
// report "EOF" instead.
const Error kErrUnexpectedEOF = NewError("unexpected EOF");

constexpr bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
constexpr int HexVal(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the plain run of a string: the quote, the backslash and
// the control characters.
constexpr std::array<bool, 256> kStringStop = [] {
  // Bytes from 0x80 up don't stop the run, so ReadString passes them through without checking that
  // they form UTF-8.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

Error Invalid(uint8_t c, std::string_view context) {
  return Error::New(fmt::format("invalid character {} {}", QuoteChar(c), context));
}

// Counts open containers and holds in value mode only: the 10000th is accepted, the next one
// faults.
constexpr size_t kMaxValueDepth = 10000;

using ::korvel::detail::DecodeRune;

// Writes one code point as UTF-8: U+20AC becomes E2 82 AC. Surrogates aren't filtered here, so a
// caller has to replace them first, as Unquote does.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

// The four hex digits of a \u escape at s[i] ("\uXXXX"), or -1.
int GetU4(std::string_view s, size_t i) {
  // The length test comes first to keep the reads in range. Unquote calls this with i at the very
  // end of the text when a high surrogate is the last escape.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int v = HexVal(uint8_t(s[k]));
    if (v < 0) return -1;
    r = r * 16 + v;
  }
  return r;
}

}  // namespace

// Quotes one byte for an error message. A byte from 0x80 up is shown as the code point of that
// value, so 0xE9 is written as C3 A9 and the message stays valid UTF-8 even if the byte was part
// of a longer character. Control bytes without a short escape come out in hex, as '\x01'.
std::string QuoteChar(uint8_t c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  switch (c) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else if (c < 0x80) {
        out.push_back(char(c));
      } else if (c < 0xA0 || c == 0xA0 || c == 0xAD) {
        // The byte stands for the code point of the same value; these are
        // not printable.
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        AppendRune(out, c);
      }
  }
  out += "'";
  return out;
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the common case of JSON text.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // The mask tests the top bit of all eight bytes at once, so the byte order of the machine
      // doesn't matter. A hit leaves i where it is, and the slower path below finds the exact
      // byte.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The fast loop can stop exactly at the end, where p[i] would be out of range.
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s, i);
    // A genuine U+FFFD in the text is three bytes long, so only the length of 1 marks a malformed
    // sequence.
    if (r == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

// Expects the text between the quotes of a string that ReadString has accepted. The result can be
// longer than the input, since a malformed byte turns into the three bytes of U+FFFD; the reserve
// is only a first guess.
std::string Unquote(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    uint8_t c = uint8_t(raw[i]);
    if (c == '\\' && i + 1 < raw.size()) {
      char e = raw[i + 1];
      switch (e) {
        case 'b':
          out.push_back('\b');
          i += 2;
          continue;
        case 'f':
          out.push_back('\f');
          i += 2;
          continue;
        case 'n':
          out.push_back('\n');
          i += 2;
          continue;
        case 'r':
          out.push_back('\r');
          i += 2;
          continue;
        case 't':
          out.push_back('\t');
          i += 2;
          continue;
        case 'u': {
          int r = GetU4(raw, i);
          if (r < 0) {  // cannot happen for a token; keep the text as it is
            out.push_back(char(c));
            ++i;
            continue;
          }
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            int r2 = GetU4(raw, i);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              AppendRune(out, 0x10000 + ((char32_t(r) - 0xD800) << 10) + (char32_t(r2) - 0xDC00));
              i += 6;
              continue;
            }
            r = 0xFFFD;
          }
          AppendRune(out, char32_t(r));
          continue;
        }
        default:  // \" \\ \/
          out.push_back(e);
          i += 2;
          continue;
      }
    }
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(raw, i);
    if (r == 0xFFFD && len == 1)
      AppendRune(out, 0xFFFD);
    else
      out.append(raw.substr(i, len));
    i += len;
  }
  return out;
}

Tokenizer::Tokenizer(std::string_view in, Mode mode) : in_(in), mode_(mode) {}

bool Tokenizer::ValueAllowed() const {
  switch (state_) {
    case kTopValue:
    case kArrayStart:
    case kArrayValue:
    case kObjectValue:
      return true;
    default:
      return false;
  }
}

// Moves on once a value is complete, whether a scalar or a closed container. At the top level the
// state stays as it is, so a second value still tokenizes; refusing it is left to
// StrictChecker::Run.
void Tokenizer::ValueEnd() {
  switch (state_) {
    case kArrayStart:
    case kArrayValue:
      state_ = kArrayComma;
      break;
    case kObjectValue:
      state_ = kObjectComma;
      break;
    default:
      break;
  }
}

// Words the fault by what the grammar wanted at this point: in {"a" 1} the 1 is an "invalid
// character '1' after object key". The contexts carry their own leading blank because one case may
// leave the context empty.
Error Tokenizer::TokenError(uint8_t c) const {
  std::string_view context;
  switch (state_) {
    case kTopValue:
    case kArrayStart:
    case kArrayValue:
    case kObjectValue:
      context = " looking for beginning of value";
      break;
    case kArrayComma:
      context = " after array element";
      break;
    case kObjectKey:
      context = " looking for beginning of object key string";
      break;
    case kObjectColon:
      context = " after object key";
      break;
    case kObjectComma:
      context = " after object key:value pair";
      break;
    case kObjectStart:
      // The token reader names no context here; the value reader does.
      if (mode_ == Mode::kValue) context = " looking for beginning of object key string";
      break;
  }
  return Error::New(fmt::format("invalid character {}{}", QuoteChar(c), context));
}

// Keeps the error and returns false, so a reader can fail with a single return statement.
bool Tokenizer::Fault(Error e) {
  err_ = std::move(e);
  return false;
}

// Starts with pos_ on the opening quote. The token gets the text between the quotes with its
// escapes checked but not resolved; the escaped flag tells the caller whether Unquote is needed.
bool Tokenizer::ReadString(bool key, Token* out) {
  const size_t start = pos_ + 1;
  size_t i = start;
  const size_t n = in_.size();
  const auto* p = reinterpret_cast<const uint8_t*>(in_.data());
  bool escaped = false;
  for (;;) {
    while (i < n && !kStringStop[p[i]]) ++i;
    if (i >= n) return Fault(kErrUnexpectedEOF);
    const uint8_t c = p[i];
    if (c == '"') {
      pos_ = i + 1;
      *out = Token{Tok::kString, in_.substr(start, i - start), key, escaped};
      return true;
    }
    // The table stops only at a quote, a backslash or a control character, so what is left here is
    // a raw control character, which JSON forbids in strings.
    if (c != '\\') return Fault(Invalid(c, "in string literal"));
    escaped = true;
    if (i + 1 >= n) return Fault(kErrUnexpectedEOF);
    const uint8_t e = p[i + 1];
    switch (e) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"':
        i += 2;
        continue;
      case 'u':
        for (size_t k = i + 2; k < i + 6; ++k) {
          // Tested for each digit, so input cut off within the escape reports an unexpected end,
          // and a bad digit before the cut is still named.
          if (k >= n) return Fault(kErrUnexpectedEOF);
          if (HexVal(p[k]) < 0) return Fault(Invalid(p[k], "in \\u hexadecimal character escape"));
        }
        i += 6;
        continue;
      default:
        return Fault(Invalid(e, "in string escape code"));
    }
  }
}

// Starts with pos_ on a minus sign or a digit, which Read has checked. pos_ moves only once the
// whole number has been accepted.
bool Tokenizer::ReadNumber(Token* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(in_.data());
  const size_t n = in_.size();
  size_t i = pos_;
  auto digits = [&] {
    while (i < n && IsDigit(p[i])) ++i;
  };
  // The byte after a sign, point or exponent mark must be a digit.
  auto need_digit = [&](std::string_view context) {
    if (i >= n) return Fault(kErrUnexpectedEOF);
    if (!IsDigit(p[i])) return Fault(Invalid(p[i], context));
    return true;
  };
  if (p[i] == '-') {
    ++i;
    if (!need_digit("in numeric literal")) return false;
  }
  // Nothing may follow a leading zero but a point or an exponent. In [01] the token is 0, and the
  // 1 then faults as a character after an array element.
  if (p[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < n && p[i] == '.') {
    ++i;
    if (!need_digit("after decimal point in numeric literal")) return false;
    digits();
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (!need_digit("in exponent of numeric literal")) return false;
    digits();
  }
  *out = Token{Tok::kNumber, in_.substr(pos_, i - pos_)};
  pos_ = i;
  return true;
}

bool Tokenizer::ReadLiteral(Tok kind, std::string_view word, Token* out) {
  // Read chose the word by its first letter, so the comparison starts at the second. What follows
  // the word isn't looked at here: in [truex] the x faults on the next Read.
  for (size_t k = 1; k < word.size(); ++k) {
    const size_t i = pos_ + k;
    if (i >= in_.size()) return Fault(kErrUnexpectedEOF);
    if (in_[i] != word[k])
      return Fault(
          Invalid(uint8_t(in_[i]), fmt::format("in literal {} (expecting '{}')", word, word[k])));
  }
  *out = Token{kind, in_.substr(pos_, word.size())};
  pos_ += word.size();
  return true;
}

// Delivers one token per call. Commas and colons only change the state and go round the loop
// again, so callers never see them.
bool Tokenizer::Read(Token* out) {
  const size_t n = in_.size();
  const char* p = in_.data();
  for (;;) {
    while (pos_ < n && IsSpace(uint8_t(p[pos_]))) ++pos_;
    // The end is reported at any depth and isn't a fault here; the caller has to decide whether
    // the value was complete.
    if (pos_ >= n) {
      *out = Token{Tok::kEnd};
      return true;
    }
    const uint8_t c = uint8_t(p[pos_]);
    switch (c) {
      case '"':
        if (state_ == kObjectStart || state_ == kObjectKey) {
          if (!ReadString(true, out)) return false;
          state_ = kObjectColon;
          return true;
        }
        if (!ValueAllowed()) return Fault(TokenError(c));
        if (!ReadString(false, out)) return false;
        ValueEnd();
        return true;
      case ':':
        if (state_ != kObjectColon) return Fault(TokenError(c));
        ++pos_;
        state_ = kObjectValue;
        continue;
      case ',':
        if (state_ == kArrayComma) {
          // This state differs from kArrayStart in that it doesn't accept a closing bracket, which
          // is how [1,] is refused. kObjectKey does the same for objects.
          state_ = kArrayValue;
        } else if (state_ == kObjectComma) {
          state_ = kObjectKey;
        } else {
          return Fault(TokenError(c));
        }
        ++pos_;
        continue;
      case '[':
      case '{':
        if (!ValueAllowed()) return Fault(TokenError(c));
        if (mode_ == Mode::kValue && stack_.size() + 1 > kMaxValueDepth)
          return Fault(Invalid(c, "exceeded max depth"));
        ++pos_;
        // Saves the state the container stands in. Closing restores it and calls ValueEnd, so the
        // container then counts as one finished value of its parent.
        stack_.push_back(state_);
        state_ = c == '[' ? kArrayStart : kObjectStart;
        *out = Token{c == '[' ? Tok::kBeginArray : Tok::kBeginObject};
        return true;
      case ']':
      case '}': {
        const bool ok = c == ']' ? (state_ == kArrayStart || state_ == kArrayComma)
                                 : (state_ == kObjectStart || state_ == kObjectComma);
        // These states occur only inside an open container, so passing this test also guarantees
        // that the stack isn't empty below.
        if (!ok) return Fault(TokenError(c));
        ++pos_;
        state_ = stack_.back();
        stack_.pop_back();
        ValueEnd();
        *out = Token{c == ']' ? Tok::kEndArray : Tok::kEndObject};
        return true;
      }
      default:
        break;
    }
    if (!ValueAllowed()) return Fault(TokenError(c));
    bool ok;
    switch (c) {
      case 't':
        ok = ReadLiteral(Tok::kTrue, "true", out);
        break;
      case 'f':
        ok = ReadLiteral(Tok::kFalse, "false", out);
        break;
      case 'n':
        ok = ReadLiteral(Tok::kNull, "null", out);
        break;
      default:
        if (c != '-' && !IsDigit(c)) return Fault(Invalid(c, "looking for beginning of value"));
        ok = ReadNumber(out);
    }
    if (ok) ValueEnd();
    return ok;
  }
}

// Follows the nesting only, without looking at names. A scalar at the top ends the scan at once,
// while member names arrive at depth 1 or more and can't end it. The depth can't drop below zero,
// because the tokenizer refuses an unmatched closing bracket.
Result<size_t> FirstValueLength(std::string_view data) {
  Tokenizer tz(data, Tokenizer::Mode::kValue);
  size_t depth = 0;
  bool first = true;
  for (;;) {
    Token t = KORVEL_TRY(tz.Next());
    switch (t.kind) {
      case Tok::kEnd:
        return Fail(first ? Error::New("EOF") : detail::kErrUnexpectedEOF);
      case Tok::kBeginObject:
      case Tok::kBeginArray:
        ++depth;
        break;
      case Tok::kEndObject:
      case Tok::kEndArray:
        --depth;
        break;
      default:
        break;
    }
    first = false;
    if (depth == 0) return tz.Offset();
  }
}

}  // namespace detail

namespace {

using detail::Tok;

// One open container of the check.
struct Frame {
  // While this object is the innermost one, its names run from here to the end of the list.
  uint32_t keys_begin;  // index of this object's first name in `keys`
  bool obj;
  bool expect;  // the object wants a member name or its closing brace next
};

// Member names are compared in a short list while an object is small and
// through a hash set once it has many, so a body of many members stays
// linear.
constexpr size_t kLinearKeys = 16;

// Checks a single text. After a fault the open frames and names stay behind, so each text needs a
// checker of its own.
class StrictChecker {
 public:
  // first_value: the predecessor files' reading: any value at the top, read
  // in value mode, ending after the first value (Offset), its faults bare.
  explicit StrictChecker(bool first_value = false) : first_value_(first_value) {}

  Status Run(std::string_view data) {
    detail::Tokenizer tz(
        data, first_value_ ? detail::Tokenizer::Mode::kValue : detail::Tokenizer::Mode::kTokens);
    bool first = true;
    detail::Token t;
    for (;;) {
      if (!tz.Read(&t)) return Fail(Fault(tz.error().text()));
      if (t.kind == Tok::kEnd) {
        // In this mode Run returns as soon as the first value closes, so reaching the end means
        // the input was empty or was cut off.
        if (first_value_) return Fail(first ? Error::New("EOF") : detail::kErrUnexpectedEOF);
        if (!first && frames_.empty()) return Ok();
        return Fail(Fault("incomplete"));
      }
      if (first) {
        if (!first_value_ && t.kind != Tok::kBeginObject)
          return Fail(Fault("the top level must be an object"));
        first = false;
      } else if (frames_.empty()) {
        return Fail(Fault("trailing data after the object"));
      }
      // The tokenizer reports names and string values as the same kind of token; the frame's
      // expect flag tells them apart.
      if (!frames_.empty() && frames_.back().obj && frames_.back().expect) {
        if (t.kind == Tok::kEndObject) {
          Pop();
          if (Done()) return Finish(tz);
          continue;
        }
        if (t.kind != Tok::kString) return Fail(Fault("object key isn't a string"));
        KORVEL_TRY(AddKey(t));
        frames_.back().expect = false;
        continue;
      }
      switch (t.kind) {
        case Tok::kBeginArray:
          frames_.push_back(Frame{uint32_t(keys_.size()), false, false});
          break;
        case Tok::kBeginObject:
          frames_.push_back(Frame{uint32_t(keys_.size()), true, true});
          break;
        case Tok::kEndArray:
          Pop();
          break;
        case Tok::kEndObject:
          return Fail(Fault("unbalanced object"));
        default:
          // A scalar is complete at once. A container reports to its parent later, through Pop.
          MarkValueDone();
      }
      if (Done()) return Finish(tz);
    }
  }
  // Bytes of the first value (first-value mode, after Run succeeded).
  size_t Length() const { return length_; }

 private:
  bool Done() const { return first_value_ && frames_.empty(); }
  Status Finish(const detail::Tokenizer& tz) {
    length_ = tz.Offset();
    return Ok();
  }
  Error Fault(std::string_view text) const {
    // In strict mode every fault wraps kErrNotStrictJSON, so callers can recognise the kind of
    // error whatever the text says.
    return first_value_ ? Error::New(std::string(text)) : Error::Wrap(kErrNotStrictJSON, text);
  }

  void MarkValueDone() {
    if (!frames_.empty() && frames_.back().obj) frames_.back().expect = true;
  }

  void Pop() {
    const Frame& f = frames_.back();
    // AddKey fills a set when the 16th name arrives, so at this count the set is known to exist.
    // It has to be emptied before the next object at this depth uses it, and before the resize
    // below, which discards the names the count is taken from.
    if (f.obj && keys_.size() - f.keys_begin >= kLinearKeys) sets_[frames_.size() - 1]->clear();
    keys_.resize(f.keys_begin);
    frames_.pop_back();
    MarkValueDone();
  }

  Status AddKey(const detail::Token& t) {
    std::string_view name = t.raw;
    if (t.escaped) {
      unquoted_.push_back(detail::Unquote(t.raw));
      name = unquoted_.back();
    }
    const Frame& f = frames_.back();
    const size_t have = keys_.size() - f.keys_begin;
    if (have < kLinearKeys) {
      for (size_t i = f.keys_begin; i < keys_.size(); ++i)
        if (keys_[i] == name) return Duplicate(name);
      // The 16th name is still compared by the linear scan, then goes into the set with the 15
      // before it. From the 17th on, the set alone decides.
      if (have + 1 == kLinearKeys) {
        auto& set = SetAt(frames_.size() - 1);
        for (size_t i = f.keys_begin; i < keys_.size(); ++i) set.insert(keys_[i]);
        set.insert(name);
      }
    } else if (!SetAt(frames_.size() - 1).insert(name).second) {
      return Duplicate(name);
    }
    // Needed even when the set holds the name, since both AddKey and Pop count an object's names
    // from this list.
    keys_.push_back(name);
    return Ok();
  }

  Status Duplicate(std::string_view name) const {
    return Fail(Fault("duplicate key " + Quote(name)));
  }

  // Creates the set for a depth on first use, so nesting with small objects allocates none. Later
  // objects at the same depth reuse it.
  std::unordered_set<std::string_view>& SetAt(size_t depth) {
    if (sets_.size() <= depth) sets_.resize(depth + 1);
    if (!sets_[depth]) sets_[depth] = std::make_unique<std::unordered_set<std::string_view>>();
    return *sets_[depth];
  }

  std::vector<Frame> frames_;
  std::vector<std::string_view> keys_;  // names of every open object, in order
  std::deque<std::string> unquoted_;    // names that held escapes, resolved
  std::vector<std::unique_ptr<std::unordered_set<std::string_view>>> sets_;  // by depth
  bool first_value_ = false;
  size_t length_ = 0;
};

}  // namespace

// A text of exactly the limit passes. The size test comes first, so an oversized body is refused
// without being read, and UTF-8 is checked here because the tokenizer doesn't do it.
Status CheckStrict(std::string_view data, size_t limit) {
  if (data.size() > limit)
    return Fail(Error::Wrap(kErrNotStrictJSON,
                            fmt::format("{} bytes over the {} limit", data.size(), limit)));
  if (!detail::ValidUTF8(data)) return Fail(Error::Wrap(kErrNotStrictJSON, "not UTF-8"));
  StrictChecker c;
  return c.Run(data);
}

namespace detail {

// Finds the end of the first value as FirstValueLength does, but also refuses duplicate names
// within it.
Result<size_t> StrictFirstValue(std::string_view data) {
  StrictChecker c(true);
  KORVEL_TRY(c.Run(data));
  return c.Length();
}

// An empty rest passes, as does one made up only of JSON's four whitespace characters.
Status TrailingData(std::string_view rest) {
  for (char ch : rest)
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') return Fail("trailing data");
  return Ok();
}

}  // namespace detail
}  // namespace korvel::protocol
