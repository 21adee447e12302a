#include "redact/value.h"

#include <fmt/format.h>

#include <cstdint>

namespace korvel::redact {
namespace value {

class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  Result<Value> value(int depth) {
    ws();
    if (depth > 10000) return Fail("exceeded max depth");
    if (i_ >= s_.size()) return Fail("unexpected end of JSON input");
    char c = s_[i_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto s = string();
      if (!s) return Fail(s.error());
      return Value(std::move(*s));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (word("true")) return Value(true);
    if (word("false")) return Value(false);
    if (word("null")) return Value(nullptr);
    return bad("looking for beginning of value");
  }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  size_t pos() const { return i_; }

 private:
  std::unexpected<Error> bad(std::string_view what) {
    if (i_ >= s_.size()) return Fail("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c))
                                              : fmt::format("'\\x{:02x}'", c);
    return Fail(fmt::format("invalid character {} {}", shown, what));
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  Result<Value> object(int depth) {
    ++i_;
    Object o;
    ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Value(std::move(o));
    }
    for (;;) {
      ws();
      if (i_ >= s_.size() || s_[i_] != '"')
        return bad("looking for beginning of object key string");
      auto k = string();
      if (!k) return Fail(k.error());
      ws();
      if (i_ >= s_.size() || s_[i_] != ':') return bad("after object key");
      ++i_;
      auto v = value(depth + 1);
      if (!v) return v;
      o.insert_or_assign(std::move(*k), std::move(*v));
      ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return Value(std::move(o));
      }
      return bad("after object key:value pair");
    }
  }

  Result<Value> array(int depth) {
    ++i_;
    Array a;
    ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Value(std::move(a));
    }
    for (;;) {
      auto v = value(depth + 1);
      if (!v) return v;
      a.push_back(std::move(*v));
      ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return Value(std::move(a));
      }
      return bad("after array element");
    }
  }

  Result<Value> number() {
    size_t start = i_;
    auto digits = [&] {
      size_t b = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > b;
    };
    if (s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return bad("in numeric literal");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return bad("after decimal point in numeric literal");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return bad("in exponent of numeric literal");
    }
    return Value(Number{std::string(s_.substr(start, i_ - start))});
  }

  int hex4() {
    if (i_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }

  Result<std::string> string() {
    ++i_;
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return Fail("unexpected end of JSON input");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) return bad("in string literal");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return Fail("unexpected end of JSON input");
      char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'u': {
          int r = hex4();
          if (r < 0) return bad("in \\u hexadecimal character escape");
          if (r >= 0xD800 && r < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            int lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              AppendUTF8(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
              break;
            }
            i_ = save;
          }
          AppendUTF8(out, r >= 0xD800 && r < 0xE000 ? 0xFFFD : static_cast<uint32_t>(r));
          break;
        }
        default:
          if (char c = ShortEscape(e)) {
            out += c;
            break;
          }
          --i_;
          return bad("in string escape code");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace value

char ShortEscape(char e) {
  switch (e) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

void AppendUTF8(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

Result<Value> ParseFirst(std::string_view text, size_t* end) {
  value::parser p(text);
  auto v = p.value(0);
  if (!v) return v;
  p.ws();
  if (end) *end = p.pos();
  return v;
}

Result<Value> Parse(std::string_view text) {
  size_t end = 0;
  auto v = ParseFirst(text, &end);
  if (!v) return v;
  if (end != text.size()) {
    unsigned char c = static_cast<unsigned char>(text[end]);
    return Fail(
        c >= 0x20 && c < 0x7f
            ? fmt::format("invalid character '{}' after top-level value", static_cast<char>(c))
            : fmt::format("invalid character '\\x{:02x}' after top-level value", c));
  }
  return v;
}

std::string Marshal(const Value& v) {
  json::Writer w;
  JsonWrite(w, v);
  return w.Take();
}

void JsonWrite(json::Writer& w, const Value& v) {
  if (v.IsNull()) {
    w.Null();
  } else if (const bool* b = std::get_if<bool>(&v.v)) {
    w.Bool(*b);
  } else if (const Number* n = std::get_if<Number>(&v.v)) {
    w.Raw(n->text);
  } else if (const std::string* s = v.Str()) {
    w.String(*s);
  } else if (const Array* a = v.Arr()) {
    w.BeginArray();
    for (const Value& e : *a) JsonWrite(w, e);
    w.EndArray();
  } else if (const Object* o = v.Obj()) {
    w.BeginObject();
    for (const auto& [k, e] : *o) {
      w.Key(k);
      JsonWrite(w, e);
    }
    w.EndObject();
  }
}

}  // namespace korvel::redact
