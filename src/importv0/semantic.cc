/*
 * Loads YAML texts into typed YValue trees and compares two of them. The walk over yaml-cpp nodes
 * types each plain scalar by hand-written matchers and sorts every map by key text, an order that
 * lookup by binary search and map equality both need. Two trees are first tested for equality, and
 * only when they differ does a second, recursive walk build the text of the first difference. A
 * YAML exception raised while loading or converting becomes a failed Result.
 */
#include "importv0/semantic.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace korvel::importv0 {
namespace semantic_cc {

using Kind = YValue::Kind;

// The core schema's scalar forms, matched by hand: a regex per scalar made
// comparing large files slow.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Advances i over a run of characters the predicate takes; false when empty.
template <class P>
bool run(std::string_view s, size_t& i, P take) {
  const size_t from = i;
  while (i < s.size() && take(s[i])) ++i;
  return i > from;
}

// The bool converts to 0 or 1, so the result serves directly as the index where the digits start.
size_t signLen(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+'); }

// [-+]?[0-9]+
bool isDecimal(std::string_view s) {
  size_t i = signLen(s);
  return run(s, i, isDigit) && i == s.size();
}

// The prefix followed by one or more digits of the base's set.
template <class P>
bool isPrefixed(std::string_view s, std::string_view prefix, P digit) {
  // No sign is taken before a prefix, so -0x10 matches no number form and ends as text.
  if (!s.starts_with(prefix)) return false;
  size_t i = prefix.size();
  return run(s, i, digit) && i == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloat(std::string_view s) {
  size_t i = signLen(s);
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!run(s, i, isDigit)) return false;
  } else {
    if (!run(s, i, isDigit)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is dropped on purpose: digits after the dot are optional here, so "1." is a
      // float, while the branch above refuses a lone ".".
      run(s, i, isDigit);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    i += signLen(s.substr(i));
    if (!run(s, i, isDigit)) return false;
  }
  return i == s.size();
}

// [-+]?\.(inf|Inf|INF)
bool isInf(std::string_view s) {
  std::string_view r = s.substr(signLen(s));
  return r == ".inf" || r == ".Inf" || r == ".INF";
}

bool isNaN(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

// A plain scalar by the core schema's tag resolution.
YValue plain(const std::string& s) {
  // Starts as null, so the empty scalar and the null spellings return it untouched.
  YValue v;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return v;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = Kind::kBool;
    v.b = s[0] == 't' || s[0] == 'T';
    return v;
  }
  // Changes v only on success, so a refused value can still be tried as a float or kept as text.
  // from_chars reads no sign into an unsigned and no base prefix, hence the callers strip both.
  auto asInt = [&](std::string_view digits, int base, bool neg) {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec != std::errc() || p != digits.data() + digits.size()) return false;
    // The negative side reaches one further: 9223372036854775808 is accepted after a minus and
    // gives the smallest int64_t, but is refused without one.
    if (neg ? u > uint64_t(std::numeric_limits<int64_t>::max()) + 1
            : u > uint64_t(std::numeric_limits<int64_t>::max()))
      return false;
    v.kind = Kind::kInt;
    // Negating in unsigned arithmetic wraps instead of overflowing, which the smallest int64_t
    // needs.
    v.i = neg ? int64_t(0 - u) : int64_t(u);
    return true;
  };
  if (isDecimal(s)) {
    bool neg = s[0] == '-';
    std::string_view d = s;
    if (s[0] == '-' || s[0] == '+') d.remove_prefix(1);
    // A decimal too large for int64_t falls through to isFloat, which also matches plain digits,
    // so 9223372036854775808 becomes a float.
    if (asInt(d, 10, neg)) return v;
  } else if (isPrefixed(s, "0o", [](char c) { return c >= '0' && c <= '7'; })) {
    if (asInt(std::string_view(s).substr(2), 8, false)) return v;
  } else if (isPrefixed(s, "0x",
                        [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    // Hex or octal beyond int64_t has no float form to fall back on and ends as text.
    if (asInt(std::string_view(s).substr(2), 16, false)) return v;
  }
  if (isFloat(s)) {
    v.kind = Kind::kFloat;
    v.f = std::strtod(s.c_str(), nullptr);
    return v;
  }
  if (isInf(s)) {
    v.kind = Kind::kFloat;
    v.f = s[0] == '-' ? -INFINITY : INFINITY;
    return v;
  }
  if (isNaN(s)) {
    v.kind = Kind::kFloat;
    v.f = NAN;
    return v;
  }
  v.kind = Kind::kText;
  v.s = s;
  return v;
}

YValue convert(const YAML::Node& n) {
  YValue v;
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      // yaml-cpp gives a quoted scalar the tag "!", so "1" stays text. Tags other than these two
      // are not consulted, and the text alone decides the type.
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") {
        v.kind = Kind::kText;
        v.s = n.Scalar();
        return v;
      }
      return plain(n.Scalar());
    case YAML::NodeType::Sequence:
      v.kind = Kind::kList;
      for (const YAML::Node& el : n) v.list.push_back(convert(el));
      return v;
    case YAML::NodeType::Map:
      v.kind = Kind::kMap;
      for (const auto& kv : n) {
        // The key is typed before it is printed: 0x10 becomes the key "16", and a plain 1 meets a
        // quoted "1".
        YValue k = convert(kv.first);
        // Keys other than texts are normalised by their printed form.
        v.map.push_back({k.kind == Kind::kText ? k.s : printed(k), convert(kv.second)});
      }
      // Stable, so entries whose keys print alike keep their document order, and find returns the
      // first of them.
      std::stable_sort(v.map.begin(), v.map.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      return v;
    default:
      return v;
  }
}

// Needs the sorted order convert leaves. The pointer leads into m and is null only for a missing
// key; a key holding a null value still gives a pointer.
const YValue* find(const YValue& m, const std::string& key) {
  auto it = std::lower_bound(m.map.begin(), m.map.end(), key,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  return it != m.map.end() && it->first == key ? &it->second : nullptr;
}

std::string typeName(const YValue& v) {
  switch (v.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kText:
      return "text";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "";
}

}  // namespace semantic_cc

using namespace semantic_cc;

// Kinds are compared first, so int 1 and float 1.0 differ. Maps compare entry by entry in
// position, which ignores key order only because both sides are sorted.
bool YValue::operator==(const YValue& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return b == o.b;
    case Kind::kInt:
      return i == o.i;
    case Kind::kFloat:
      return f == o.f;
    case Kind::kText:
      return s == o.s;
    case Kind::kList:
      return list == o.list;
    case Kind::kMap:
      return map == o.map;
  }
  return false;
}

std::string printed(const YValue& v) {
  switch (v.kind) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return v.b ? "true" : "false";
    case Kind::kInt:
      return std::to_string(v.i);
    case Kind::kFloat:
      // A whole float prints without a fraction, so 1.0 reads the same as the int 1.
      return fmt::format("{}", v.f);
    case Kind::kText:
      return v.s;
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < v.list.size(); ++i) out += (i ? " " : "") + printed(v.list[i]);
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      for (size_t i = 0; i < v.map.size(); ++i)
        out += (i ? " " : "") + v.map[i].first + ":" + printed(v.map[i].second);
      return out + "]";
    }
  }
  return "";
}

YValue normalize(YValue v) {
  // Conversion already keys every map by text; values are normalised as
  // they are converted.
  return v;
}

Result<YValue> Semantic(std::string_view yaml) {
  try {
    YAML::Node n = YAML::Load(std::string(yaml));
    return normalize(convert(n));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

Result<SemanticResult> SemanticEqual(std::string_view a, std::string_view b) {
  YValue x = KORVEL_TRY(Semantic(a));
  YValue y = KORVEL_TRY(Semantic(b));
  if (x == y) return SemanticResult{.equal = true};
  return SemanticResult{.equal = false, .diff = firstDiff("", x, y)};
}

// Depth first; an empty result means no difference, so each level returns the first non-empty text
// from below. SemanticEqual starts with an empty path, which is why a mismatch at the root reads
// ": map vs null".
std::string firstDiff(const std::string& path, const YValue& a, const YValue& b) {
  if (a.kind == Kind::kMap) {
    if (b.kind != Kind::kMap) return path + ": map vs " + typeName(b);
    for (const auto& [k, v] : a.map) {
      const YValue* other = find(b, k);
      if (!other) return path + "." + k + ": only in the first";
      if (std::string d = firstDiff(path + "." + k, v, *other); !d.empty()) return d;
    }
    // Reached only when every key of a has an equal value in b. {b: 1} against {a: 1, b: 2}
    // therefore reports .b, although .a sorts earlier.
    for (const auto& [k, v] : b.map)
      if (!find(a, k)) return path + "." + k + ": only in the second";
    return "";
  }
  if (a.kind == Kind::kList) {
    if (b.kind != Kind::kList) return path + ": list vs " + typeName(b);
    // Lengths are settled before items, so the loop below can index both lists: [1, 2] against [3]
    // gives "2 items vs 1".
    if (a.list.size() != b.list.size())
      return fmt::format("{}: {} items vs {}", path, a.list.size(), b.list.size());
    for (size_t i = 0; i < a.list.size(); ++i)
      if (std::string d = firstDiff(fmt::format("{}[{}]", path, i), a.list[i], b.list[i]);
          !d.empty())
        return d;
    return "";
  }
  if (a == b) return "";
  return fmt::format("{}: {} vs {}", path, printed(a), printed(b));
}

}  // namespace korvel::importv0
