/*
 * Splits a compact token into its three parts and decodes header and claims into member maps.
 * ObjectScanner finds where each top-level name and value begins and ends, gives each piece to the
 * JSON reader, and refuses repeated names, which a plain parse into a map could hide. The Members
 * accessors then read values leniently, treating a wrong type like an absent member. Nothing here
 * checks a signature, so the claims returned are still unproven.
 */
#include "auth/jwt.h"

#include <cmath>

#include "auth/refusal.h"
#include "base/gotext.h"
#include "base/json.h"

namespace korvel::auth {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks the top level of one object, finding each member's extent; values
// are not validated here but by the JSON reader, which also supplies the
// text of any syntax error.
class ObjectScanner {
 public:
  explicit ObjectScanner(std::string_view s) : s_(s) {}

  // Expects names, colons and values in turn. After a comma the loop needs another name, so
  // {"a":1,} fails at the brace.
  Result<Members> Run() {
    SkipSpace();
    if (i_ >= s_.size() || s_[i_] != '{') return Fail("not an object");
    ++i_;
    Members out;
    SkipSpace();
    if (Peek() == '}') {
      ++i_;
      return Finish(std::move(out));
    }
    for (;;) {
      SkipSpace();
      if (Peek() != '"') return SyntaxError();
      const size_t name_start = i_;
      if (!SkipString()) return SyntaxError();
      auto name = json::Parse(s_.substr(name_start, i_ - name_start));
      if (!name || !name->is_string()) return SyntaxError();
      std::string key(name->get_string());
      if (out.Has(key)) return Fail("duplicate key " + Quote(key));
      SkipSpace();
      if (Peek() != ':') return SyntaxError();
      ++i_;
      SkipSpace();
      const size_t value_start = i_;
      if (!SkipValue()) return SyntaxError();
      auto value = json::Parse(s_.substr(value_start, i_ - value_start));
      if (!value) return SyntaxError();
      out.map().emplace(std::move(key), std::move(*value));
      SkipSpace();
      if (Peek() == ',') {
        ++i_;
        continue;
      }
      if (Peek() == '}') {
        ++i_;
        return Finish(std::move(out));
      }
      return SyntaxError();
    }
  }

 private:
  // The zero byte stands for the end of the text and matches none of the characters tested for.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool SkipString() {  // at the opening quote
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        // Steps over the escaped character, so \" doesn't end the string. If the text stops after
        // a backslash, i_ ends up one past the size; the false result then leads to SyntaxError,
        // which doesn't use i_.
        ++i_;
      } else if (s_[i_] == '"') {
        ++i_;
        return true;
      }
    }
    return false;
  }
  bool SkipValue() {
    const char c = Peek();
    if (c == '"') return SkipString();
    if (c == '{' || c == '[') {
      // Counts both bracket kinds together, so [1} also ends at depth 0; the JSON reader then
      // refuses that piece. Strings are skipped whole, since brackets inside them don't count.
      size_t depth = 0;
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if (d == '"') {
          if (!SkipString()) return false;
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    // A number or literal runs up to a space, comma or closing bracket. An empty run, as in
    // {"a":,}, is an error.
    const size_t start = i_;
    while (i_ < s_.size() && !IsSpace(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']')
      ++i_;
    return i_ > start;
  }
  Result<Members> Finish(Members out) {
    SkipSpace();
    if (i_ != s_.size()) return Fail("trailing data");
    return out;
  }
  // Everything before the fault was well formed, so the reader's first
  // complaint about the whole text is about this very place.
  std::unexpected<Error> SyntaxError() const {
    auto whole = json::Parse(s_);
    if (!whole) return Fail(whole.error());
    // Reached when the reader accepts the whole text although the scan didn't.
    return Fail("invalid JSON object");
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

const boost::json::value* Members::Get(std::string_view name) const {
  auto it = m_.find(name);
  return it == m_.end() ? nullptr : &it->second;
}

std::string Members::Str(std::string_view name) const {
  const auto* v = Get(name);
  if (!v || !v->is_string()) return "";
  return std::string(v->get_string());
}

std::optional<double> Members::Num(std::string_view name) const {
  const auto* v = Get(name);
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case boost::json::kind::int64:
      // Whole numbers beyond 2^53 may be rounded here.
      return static_cast<double>(v->get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v->get_uint64());
    case boost::json::kind::double_:
      return v->get_double();
    default:
      return std::nullopt;
  }
}

std::vector<std::string> Members::Strs(std::string_view name) const {
  const auto* v = Get(name);
  if (!v) return {};
  if (v->is_string()) return {std::string(v->get_string())};
  if (!v->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : v->get_array()) {
    // One item of another type empties the whole list, so callers never see part of it.
    if (!e.is_string()) return {};
    out.emplace_back(e.get_string());
  }
  return out;
}

Result<Members> DecodeNoDup(std::string_view json) { return ObjectScanner(json).Run(); }

Result<JWS> ParseJWT(std::string_view token) {
  const size_t d1 = token.find('.');
  // For "aa.bb.cc", d1 is 2 and d2 is 5: the claims are the 2 characters from 3, the signature
  // starts at 6, and the signing input is the first 5.
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Fail(Refuse("oidc_malformed", "not a compact JWS"));
  auto header = B64UrlDecode(token.substr(0, d1));
  auto claims = B64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = B64UrlDecode(token.substr(d2 + 1));
  if (!header || !claims || !sig) return Fail(Refuse("oidc_malformed", "bad base64url"));
  JWS out;
  auto h = DecodeNoDup(AsText(*header));
  if (!h) return Fail(Refuse("oidc_malformed", "header: " + h.error().text()));
  auto c = DecodeNoDup(AsText(*claims));
  if (!c) return Fail(Refuse("oidc_malformed", "claims: " + c.error().text()));
  out.token.Header = std::move(*h);
  out.token.Claims = std::move(*c);
  // Kept as received, because the signature covers the encoded text and encoding the parsed JSON
  // anew could give other bytes.
  out.signing_input = std::string(token.substr(0, d2));
  out.signature = std::move(*sig);
  return out;
}

int64_t ClaimSeconds(double v) {
  constexpr double kMin = -62135596800.0;  // 0001-01-01T00:00:00Z
  constexpr double kMax = 253402300799.0;  // 9999-12-31T23:59:59Z
  v = std::trunc(v);
  // Written as a negation so that NaN, which fails every comparison, also lands on kMin. Clamping
  // comes before the cast because converting an out-of-range double to an integer is undefined;
  // 1e300 becomes kMax.
  if (!(v >= kMin)) return static_cast<int64_t>(kMin);
  if (v > kMax) return static_cast<int64_t>(kMax);
  return static_cast<int64_t>(v);
}

}  // namespace korvel::auth
