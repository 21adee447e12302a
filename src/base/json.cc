// The writer, the parser and the non-template half of the decoder. The
// scanner below is the one grammar check: Parse builds values from its
// events, Compact uses it to validate, and the decoder re-runs it to find a
// value's source text. Error texts follow Go's encoding/json.
#include "base/json.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/gotext.h"
#include "base/json_impl.h"

namespace korvel::json {
namespace {

constexpr char kJsonHex[] = "0123456789abcdef";
constexpr size_t kMaxDepth = 10000;  // nesting, as Go's decoder allows
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isJsonDigit(int c) { return c >= '0' && c <= '9'; }
int HexVal(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The valid UTF-8 sequence at s[i]: its length, or 0 when none starts there
// (cut, over-long, surrogate or past U+10FFFF).
size_t Utf8Len(std::string_view s, size_t i, char32_t* rune) {
  auto [r, n] = ::korvel::detail::DecodeRune(s, i);
  *rune = r;
  return n == 1 && r == 0xFFFD ? 0 : n;
}

void AppendRune(std::string& out, char32_t r) {
  char buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(r));
  out.append(buf, n);
}

// A byte as Go's scanner quotes it in errors: the byte read as a code point
// in Go's %q form between single quotes ('x', '\n', '\x01', '\u0080', 'ÿ').
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  AppendRune(rune, c);
  std::string q = Quote(rune);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// Appends the text of a JSON string literal's inside (already scanned) with
// escapes resolved; lone surrogates and invalid UTF-8 bytes become U+FFFD.
void AppendUnquoted(std::string& out, std::string_view raw) {
  auto hex4 = [&](size_t at) -> int32_t {
    if (at + 4 > raw.size()) return -1;
    int32_t r = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = HexVal(raw[at + k]);
      if (h < 0) return -1;
      r = r * 16 + h;
    }
    return r;
  };
  size_t i = 0;
  while (i < raw.size()) {
    unsigned char c = raw[i];
    if (c == '\\') {
      char e = raw[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t r = static_cast<char32_t>(hex4(i));
          i += 4;
          if (r >= 0xD800 && r <= 0xDFFF) {
            int32_t r2 = -1;
            if (i + 1 < raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') r2 = hex4(i + 2);
            if (r <= 0xDBFF && r2 >= 0xDC00 && r2 <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          }
          AppendRune(out, r);
          break;
        }
        default:
          out.push_back(e);  // " \ /
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t r;
    size_t n = Utf8Len(raw, i, &r);
    if (n == 0) {
      AppendRune(out, 0xFFFD);
      ++i;
    } else {
      out.append(raw.substr(i, n));
      i += n;
    }
  }
}

enum class Scalar { kString, kInteger, kNumber, kTrue, kFalse, kNull };

// Scans one JSON text (a single value with optional white space around it)
// and reports its tokens to h in order:
//   h.Begin(bool obj, size_t pos)            '{' or '[' at pos
//   h.End(bool obj, size_t end, size_t n)    closed just before end, n members
//   h.Key(size_t pos, size_t end, bool plain)            a member name token
//   h.Value(Scalar k, size_t pos, size_t end, bool plain) a scalar token
// `plain` marks a string token without escapes or bytes above 0x7F, whose
// inside is its value as it stands. Returns an error text, or nothing.
template <class H>
std::optional<std::string> Scan(std::string_view s, H& h) {
  struct Frame {
    bool obj;
    size_t n;
  };
  std::vector<Frame> stack;
  const size_t len = s.size();
  size_t i = 0;
  auto ch = [&](size_t k) -> unsigned char { return static_cast<unsigned char>(s[k]); };
  // Go's scanner sees a blank at the end of input, so a token cut short
  // reports ' ' where a whole value is cut short reports the end.
  auto at_or_blank = [&](size_t k) -> unsigned char { return k < len ? ch(k) : ' '; };
  auto invalid = [](unsigned char c, std::string_view context) {
    std::string e = "invalid character ";
    e += QuoteChar(c);
    e += ' ';
    e += context;
    return e;
  };
  auto skip_space = [&] {
    while (i < len && IsSpace(ch(i))) ++i;
  };
  // A string token starting at s[i] == '"'.
  auto scan_string = [&](bool* plain) -> std::optional<std::string> {
    ++i;
    *plain = true;
    for (;;) {
      // Eight plain bytes at a time (no quote, backslash, control byte or
      // byte above 0x7F): long strings are most of a large document.
      while (i + 8 <= len) {
        uint64_t v;
        std::memcpy(&v, s.data() + i, 8);
        constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
        auto zero_byte = [&](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
        if ((v & kHigh) || ((v - kOnes * 0x20) & ~v & kHigh) || zero_byte(v ^ (kOnes * '"')) ||
            zero_byte(v ^ (kOnes * '\\')))
          break;
        i += 8;
      }
      if (i >= len) return std::string(kUnexpectedEnd);
      unsigned char c = ch(i);
      if (c == '"') {
        ++i;
        return std::nullopt;
      }
      if (c < 0x20) return invalid(c, "in string literal");
      if (c == '\\') {
        *plain = false;
        unsigned char e = at_or_blank(i + 1);
        if (e == 'u') {
          for (size_t k = 0; k < 4; ++k) {
            unsigned char x = at_or_blank(i + 2 + k);
            if (HexVal(x) < 0) return invalid(x, "in \\u hexadecimal character escape");
          }
          i += 6;
        } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != 0) {
          i += 2;
        } else {
          return invalid(e, "in string escape code");
        }
        continue;
      }
      if (c >= 0x80) *plain = false;
      ++i;
    }
  };
  auto scan_number = [&](bool* integer) -> std::optional<std::string> {
    if (ch(i) == '-') {
      ++i;
      if (!isJsonDigit(at_or_blank(i))) return invalid(at_or_blank(i), "in numeric literal");
    }
    if (ch(i) == '0') {
      ++i;
    } else {
      while (i < len && isJsonDigit(ch(i))) ++i;
    }
    *integer = true;
    if (i < len && ch(i) == '.') {
      *integer = false;
      ++i;
      if (!isJsonDigit(at_or_blank(i)))
        return invalid(at_or_blank(i), "after decimal point in numeric literal");
      while (i < len && isJsonDigit(ch(i))) ++i;
    }
    if (i < len && (ch(i) == 'e' || ch(i) == 'E')) {
      *integer = false;
      ++i;
      if (i < len && (ch(i) == '+' || ch(i) == '-')) ++i;
      if (!isJsonDigit(at_or_blank(i)))
        return invalid(at_or_blank(i), "in exponent of numeric literal");
      while (i < len && isJsonDigit(ch(i))) ++i;
    }
    return std::nullopt;
  };
  auto scan_literal = [&](std::string_view word) -> std::optional<std::string> {
    for (size_t k = 1; k < word.size(); ++k) {
      unsigned char c = at_or_blank(i + k);
      if (c != word[k]) {
        std::string ctx = "in literal ";
        ctx += word;
        ctx += " (expecting '";
        ctx += word[k];
        ctx += "')";
        return invalid(c, ctx);
      }
    }
    i += word.size();
    return std::nullopt;
  };

  enum { kValue, kKey, kAfter } state = kValue;
  for (;;) {
    if (state == kValue) {
      skip_space();
      if (i >= len) return std::string(kUnexpectedEnd);
      unsigned char c = ch(i);
      size_t start = i;
      if (c == '{' || c == '[') {
        bool obj = c == '{';
        if (stack.size() >= kMaxDepth) return invalid(c, "exceeded max depth");
        h.Begin(obj, start);
        stack.push_back(Frame{obj, 0});
        ++i;
        skip_space();
        if (i >= len) return std::string(kUnexpectedEnd);
        if (ch(i) == (obj ? '}' : ']')) {
          ++i;
          stack.pop_back();
          h.End(obj, i, 0);
          state = kAfter;
        } else {
          state = obj ? kKey : kValue;
        }
        continue;
      }
      std::optional<std::string> err;
      Scalar kind;
      bool plain = false;
      if (c == '"') {
        err = scan_string(&plain);
        kind = Scalar::kString;
      } else if (c == '-' || isJsonDigit(c)) {
        bool integer = false;
        err = scan_number(&integer);
        kind = integer ? Scalar::kInteger : Scalar::kNumber;
      } else if (c == 't') {
        err = scan_literal("true");
        kind = Scalar::kTrue;
      } else if (c == 'f') {
        err = scan_literal("false");
        kind = Scalar::kFalse;
      } else if (c == 'n') {
        err = scan_literal("null");
        kind = Scalar::kNull;
      } else {
        return invalid(c, "looking for beginning of value");
      }
      if (err) return err;
      h.Value(kind, start, i, plain);
      state = kAfter;
    } else if (state == kKey) {
      skip_space();
      if (i >= len) return std::string(kUnexpectedEnd);
      if (ch(i) != '"') return invalid(ch(i), "looking for beginning of object key string");
      size_t start = i;
      bool plain = false;
      if (auto err = scan_string(&plain)) return err;
      h.Key(start, i, plain);
      skip_space();
      if (i >= len) return std::string(kUnexpectedEnd);
      if (ch(i) != ':') return invalid(ch(i), "after object key");
      ++i;
      state = kValue;
    } else {  // kAfter: a value just ended
      if (stack.empty()) {
        skip_space();
        if (i < len) return invalid(ch(i), "after top-level value");
        return std::nullopt;
      }
      Frame& f = stack.back();
      ++f.n;
      skip_space();
      if (i >= len) return std::string(kUnexpectedEnd);
      unsigned char c = ch(i);
      if (c == ',') {
        ++i;
        state = f.obj ? kKey : kValue;
      } else if (c == (f.obj ? '}' : ']')) {
        ++i;
        Frame done = f;
        stack.pop_back();
        h.End(done.obj, i, done.n);
        state = kAfter;
      } else {
        return invalid(c, f.obj ? "after object key:value pair" : "after array element");
      }
    }
  }
}

// Validation only.
struct NullHandler {
  void Begin(bool, size_t) {}
  void End(bool, size_t, size_t) {}
  void Key(size_t, size_t, bool) {}
  void Value(Scalar, size_t, size_t, bool) {}
};

// Builds a boost::json::value.
class Builder {
 public:
  // Values are allocated from sp; the builder's own scratch space starts in
  // temp (when given) and spills to sp.
  Builder(std::string_view s, boost::json::storage_ptr sp, unsigned char* temp = nullptr,
          size_t temp_size = 0)
      : s_(s), st_(sp, temp, temp_size) {
    st_.reset(std::move(sp));
  }
  void Begin(bool, size_t) {}
  void End(bool obj, size_t, size_t n) {
    if (obj)
      st_.push_object(n);
    else
      st_.push_array(n);
  }
  void Key(size_t pos, size_t end, bool plain) { st_.push_key(Inside(pos, end, plain)); }
  void Value(Scalar k, size_t pos, size_t end, bool plain) {
    std::string_view t = s_.substr(pos, end - pos);
    switch (k) {
      case Scalar::kString:
        st_.push_string(Inside(pos, end, plain));
        break;
      case Scalar::kTrue:
        st_.push_bool(true);
        break;
      case Scalar::kFalse:
        st_.push_bool(false);
        break;
      case Scalar::kNull:
        st_.push_null();
        break;
      case Scalar::kInteger: {
        int64_t i;
        if (std::from_chars(t.data(), t.data() + t.size(), i).ec == std::errc()) {
          st_.push_int64(i);
          return;
        }
        uint64_t u;
        if (t[0] != '-' && std::from_chars(t.data(), t.data() + t.size(), u).ec == std::errc()) {
          st_.push_uint64(u);
          return;
        }
        st_.push_double(ToDouble(t));
        break;
      }
      case Scalar::kNumber:
        st_.push_double(ToDouble(t));
        break;
    }
  }
  boost::json::value Release() { return st_.release(); }

 private:
  std::string_view Inside(size_t pos, size_t end, bool plain) {
    std::string_view raw = s_.substr(pos + 1, end - pos - 2);
    if (plain) return raw;
    buf_.clear();
    AppendUnquoted(buf_, raw);
    return buf_;
  }
  static double ToDouble(std::string_view t) {
    double d;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec == std::errc()) return d;
    // Out of range: strtod gives ±inf for too large and 0 or a subnormal
    // for too small, as the number's nearest value.
    std::string z(t);
    return std::strtod(z.c_str(), nullptr);
  }
  std::string_view s_;
  boost::json::value_stack st_;
  std::string buf_;
};

// Finds, in a valid text, the last value at a path and records the source
// text of each of its members or elements (keys resolved).
class Locator {
 public:
  Locator(std::string_view s, std::span<const detail::PathElem> path) : s_(s), path_(path) {}
  std::vector<detail::ChildText> children;

  void Begin(bool obj, size_t pos) {
    Role r = Enter();
    open_.push_back(Open{obj, 0, r, pos, {}});
  }
  void End(bool, size_t end, size_t) {
    Open o = std::move(open_.back());
    open_.pop_back();
    Leave(o.role, o.start, end);
  }
  void Key(size_t pos, size_t end, bool plain) {
    Open& o = open_.back();
    if (o.role != kOnPath && o.role != kTarget) return;
    o.key.clear();
    std::string_view raw = s_.substr(pos + 1, end - pos - 2);
    if (plain)
      o.key.assign(raw);
    else
      AppendUnquoted(o.key, raw);
  }
  void Value(Scalar, size_t pos, size_t end, bool) { Leave(Enter(), pos, end); }

 private:
  enum Role { kOff, kOnPath, kTarget, kChild };
  struct Open {
    bool obj;
    size_t count;
    Role role;
    size_t start;
    std::string key;  // the current member's name (on the path only)
  };
  // The role of a value that starts now.
  Role Enter() {
    size_t depth = open_.size();
    Role r;
    if (depth == 0) {
      r = path_.empty() ? kTarget : kOnPath;
    } else {
      const Open& p = open_.back();
      if (p.role == kTarget) {
        r = kChild;
      } else if (p.role != kOnPath) {
        r = kOff;
      } else {
        const detail::PathElem& e = path_[depth - 1];
        bool match = p.obj ? !e.is_index && p.key == e.key : e.is_index && p.count == e.index;
        r = !match ? kOff : depth == path_.size() ? kTarget : kOnPath;
      }
    }
    if (r == kTarget) children.clear();  // a later duplicate member wins
    return r;
  }
  void Leave(Role r, size_t start, size_t end) {
    if (open_.empty()) return;
    Open& p = open_.back();
    if (r == kChild)
      children.push_back({p.obj ? p.key : std::string(), s_.substr(start, end - start)});
    ++p.count;
  }
  std::string_view s_;
  std::span<const detail::PathElem> path_;
  std::vector<Open> open_;
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Go's float encoding: shortest round-trip digits, exponent form outside
// [1e-6, 1e21) with a one-digit negative exponent kept short ("1e-7"). The
// plain form is built from the shortest digits too, so 1e21-ish values get
// zeros where printf would print the binary value's exact digits.
template <class F>
void AppendFloat(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // "-d.ddde+XX"
  size_t e_at = sci.find('e');
  int exp10 = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);
  F a = std::fabs(v);
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    out.append(sci.substr(0, e_at + 2));  // mantissa, 'e', sign
    std::string_view digits = sci.substr(e_at + 2);
    if (digits.size() == 2 && digits[0] == '0' && sci[e_at + 1] == '-') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  if (sci[0] == '-') out.push_back('-');
  char dbuf[32];
  size_t nd = 0;
  for (char c : sci.substr(0, e_at))
    if (c >= '0' && c <= '9') dbuf[nd++] = c;
  std::string_view digits(dbuf, nd);
  if (a == 0) {
    out.push_back('0');
  } else if (exp10 >= 0) {
    size_t whole = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= whole) {
      out.append(digits);
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits.substr(0, whole));
      out.push_back('.');
      out.append(digits.substr(whole));
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits);
  }
}

// Appends a checked JSON text without white space between tokens and with
// the writer's HTML-safe escapes inside strings; other bytes stay as written.
void AppendCompacted(std::string& out, std::string_view s) {
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '\\') {
      out.push_back('\\');
      out.push_back(s[++i]);
    } else if (c == '"') {
      in_string = false;
      out.push_back('"');
    } else if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kJsonHex[c >> 4];
      out += kJsonHex[c & 15];
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & ~1u) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Val(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// ---- Writer -------------------------------------------------------------

void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

void Writer::BeginObject() {
  Sep();
  out_.push_back('{');
  first_.push_back(true);
}
void Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}
void Writer::BeginArray() {
  Sep();
  out_.push_back('[');
  first_.push_back(true);
}
void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}
void Writer::Key(std::string_view k) {
  Sep();
  AppendQuoted(out_, k);
  out_.push_back(':');
  after_key_ = true;
}
void Writer::String(std::string_view s) {
  Sep();
  AppendQuoted(out_, s);
}
void Writer::Int(int64_t v) {
  Sep();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
void Writer::Double(double v) {
  Sep();
  AppendFloat(out_, v);
}
void Writer::Float(float v) {
  Sep();
  AppendFloat(out_, v);
}
void Writer::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
}
void Writer::Null() {
  Sep();
  out_ += "null";
}
void Writer::Raw(std::string_view json) {
  Sep();
  out_ += json;
}
void Writer::Compact(std::string_view json) {
  NullHandler h;
  if (json.empty() || Scan(json, h)) return Null();
  Sep();
  AppendCompacted(out_, json);
}
void Writer::Base64(std::span<const uint8_t> b) {
  Sep();
  out_.push_back('"');
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out_ += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t v = (b[i] << 16) | (rest == 2 ? b[i + 1] << 8 : 0);
    out_ += {kB64[v >> 18], kB64[(v >> 12) & 63], rest == 2 ? kB64[(v >> 6) & 63] : '=', '='};
  }
  out_.push_back('"');
}
void Writer::Timestamp(Time t) {
  Sep();
  out_.push_back('"');
  out_ += FormatRFC3339Nano(t);  // digits, '-', ':', 'T', '.', 'Z': nothing to escape
  out_.push_back('"');
}

void AppendQuoted(std::string& out, std::string_view s) {
  // Bytes below 0x80 that are written as they are.
  static constexpr auto kSafe = [] {
    std::array<bool, 128> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
    return t;
  }();
  out.push_back('"');
  size_t start = 0, i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          out += "\\u00";
          out += kJsonHex[c >> 4];
          out += kJsonHex[c & 15];
      }
      start = ++i;
      continue;
    }
    char32_t r;
    size_t n = Utf8Len(s, i, &r);
    if (n == 0 || r == 0x2028 || r == 0x2029) {
      flush();
      out += n == 0 ? "\\ufffd" : r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n == 0 ? 1 : n;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

Result<boost::json::value> Parse(std::string_view text) {
  try {
    Builder b(text, {});
    if (auto err = Scan(text, b)) return Fail(std::move(*err));
    return b.Release();
  } catch (const std::exception& e) {  // allocation limits of the value types
    return Fail(std::string("json: ") + e.what());
  }
}

const boost::json::value* FoldedMember(const boost::json::object& o, std::string_view key) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  auto folds = [&](std::string_view name) {
    return name.size() == key.size() &&
           std::equal(name.begin(), name.end(), key.begin(),
                      [&](char a, char b) { return lower(a) == lower(b); });
  };
  const boost::json::value* exact = nullptr;
  const boost::json::value* folded = nullptr;
  for (const auto& kv : o) {
    if (kv.key() == key)
      exact = &kv.value();
    else if (folds(kv.key()))
      folded = &kv.value();
  }
  return exact ? exact : folded;
}

boost::json::value* FoldedMember(boost::json::object& o, std::string_view key) {
  return const_cast<boost::json::value*>(
      FoldedMember(static_cast<const boost::json::object&>(o), key));
}

// ---- Decoder support ----------------------------------------------------

namespace detail {

void WriteBoost(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.Null();
      break;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      w.Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      w.Double(v.get_double());
      break;
    case boost::json::kind::string:
      w.String(v.get_string());
      break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteBoost(w, e);
      w.EndArray();
      break;
    case boost::json::kind::object:
      w.BeginObject();
      for (const auto& kv : v.get_object()) {
        w.Key(kv.key());
        WriteBoost(w, kv.value());
      }
      w.EndObject();
      break;
  }
}

Error UnknownField(std::string_view key) { return Error::New("json: unknown field " + Quote(key)); }

Status DecodeText(std::string_view text, DecodeFn decode, void* out, bool strict) {
  // The parsed tree lives only for this call: take it from an arena that
  // starts on the stack, so a small record costs no heap allocation for it.
  alignas(std::max_align_t) unsigned char arena[4096];
  alignas(std::max_align_t) unsigned char scratch[2048];
  boost::json::monotonic_resource mr(arena, sizeof arena);
  try {
    Builder b(text, &mr, scratch, sizeof scratch);
    if (auto err = Scan(text, b)) return Fail(std::move(*err));
    boost::json::value v = b.Release();
    DecodeState ds(text);
    ds.strict = strict;
    Status st = decode(ds, v, out);
    if (!st) return st;
    return ds.Finish();
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

std::string QualifiedName(std::string_view cxx) {
  std::vector<std::string_view> parts;
  size_t depth = 0, start = 0;
  for (size_t i = 0; i < cxx.size(); ++i) {  // split on "::" outside template arguments
    if (cxx[i] == '<') ++depth;
    if (cxx[i] == '>') --depth;
    if (depth == 0 && cxx.compare(i, 2, "::") == 0) {
      parts.push_back(cxx.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(cxx.substr(start));
  std::erase(parts, std::string_view("{anonymous}"));
  if (parts.size() == 1) return std::string(parts[0]);
  std::string q(parts[parts.size() - 2]);
  q += '.';
  q += parts.back();
  return q;
}

std::string IntegerTypeName(bool is_signed, size_t size) {
  std::string n = is_signed ? "int" : "uint";
  if (size != 4) n += std::to_string(size * 8);  // a 32-bit int reads as Go's int
  return n;
}

namespace {
const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    default:
      return "number";
  }
}
}  // namespace

void DecodeState::SaveTypeError(std::string what, const std::string& type) {
  if (first_) return;
  std::string e = "json: cannot unmarshal " + what;
  std::string fields;
  for (const PathElem& p : path_) {
    if (!p.is_field) continue;
    if (!fields.empty()) fields += '.';
    fields += p.key;
  }
  if (record.empty() && fields.empty()) {
    e += " into value";
  } else {
    e += " into field ";
    e += record;
    e += '.';
    e += fields;
  }
  e += " of type " + type;
  first_ = Error::New(std::move(e));
}

void DecodeState::TypeError(const boost::json::value& v, const std::string& type) {
  SaveTypeError(KindName(v), type);
}

void DecodeState::NumberError(const boost::json::value& v, const std::string& type) {
  if (first_) return;
  std::string text;
  if (auto src = SourceText()) {
    text.assign(*src);
  } else {
    Writer w;
    WriteBoost(w, v);
    text = w.Take();
  }
  SaveTypeError("number " + text, type);
}

std::string DecodeState::RawText(const boost::json::value& v) {
  if (auto src = SourceText()) return std::string(*src);
  Writer w;
  WriteBoost(w, v);
  return w.Take();
}

}  // namespace detail

std::string AsWritten::operator()() const { return ds_->RawText(*v_); }

namespace detail {

std::optional<std::string_view> DecodeState::SourceText() {
  if (text_.empty()) return std::nullopt;
  if (path_.empty()) return TrimSpace(text_);
  const PathElem& last = path_.back();
  if (cached_parent_ != last.parent) {
    Locator loc(text_, std::span(path_.data(), path_.size() - 1));
    if (Scan(text_, loc)) return std::nullopt;
    children_ = std::move(loc.children);
    cached_parent_ = last.parent;
  }
  if (last.is_index) {
    if (last.index < children_.size()) return children_[last.index].text;
    return std::nullopt;
  }
  for (size_t k = children_.size(); k-- > 0;)  // the last duplicate is the value kept
    if (children_[k].key == last.key) return children_[k].text;
  return std::nullopt;
}

// Go's padded standard base64 decoding, quantum by quantum, with its error
// positions; CR and LF are skipped, leftover bits are not checked.
Result<Bytes> DecodeStdBase64(std::string_view s) {
  auto corrupt = [](size_t at) {
    return Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  size_t si = 0;
  const size_t n = s.size();
  auto skip_newlines = [&] {
    while (si < n && (s[si] == '\n' || s[si] == '\r')) ++si;
  };
  while (si < n) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    for (size_t j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return out;
        return corrupt(si - j);  // padding required
      }
      unsigned char in = s[si++];
      int v = B64Val(in);
      if (v >= 0) {
        dbuf[j] = static_cast<uint8_t>(v);
        continue;
      }
      if (in == '\n' || in == '\r') {
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      if (j < 2) return corrupt(si - 1);  // padding too early
      if (j == 2) {                       // "==" expected: the first is read
        skip_newlines();
        if (si == n) return corrupt(n);
        if (s[si] != '=') return corrupt(si - 1);
        ++si;
      }
      skip_newlines();
      if (si < n) return corrupt(si);  // data after the padding
      dlen = j;
      break;
    }
    uint32_t val = (dbuf[0] << 18) | (dbuf[1] << 12) | (dbuf[2] << 6) | dbuf[3];
    out.push_back(static_cast<uint8_t>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<uint8_t>(val >> 8));
    if (dlen == 4) out.push_back(static_cast<uint8_t>(val));
  }
  return out;
}

}  // namespace detail
size_t FirstValueEnd(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0, n = text.size();
  while (i < n && space(text[i])) ++i;
  if (i == n) return n;
  auto skip_string = [&] {  // text[i] == '"'
    for (++i; i < n; ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        ++i;
        return;
      }
    }
  };
  if (text[i] == '"') {
    skip_string();
    return std::min(i, n);
  }
  if (text[i] != '{' && text[i] != '[') {
    while (i < n && !space(text[i]) && std::strchr(",:]}{[\"", text[i]) == nullptr) ++i;
    return i;
  }
  size_t depth = 0;
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      skip_string();
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      ++i;
      if (--depth == 0) return i;
      continue;
    }
    ++i;
  }
  return n;
}

}  // namespace korvel::json
