/*
 * Walks a parsed YAML tree and the expected map side by side and stops at the first difference,
 * which it returns with its path, such as "$.firewall.inbound[0].port: integer". Besides the
 * values it checks scalar style through yaml-cpp's tags: "?" marks a plain scalar and "!" a quoted
 * one.
 */
#include "render/dadaze/test_readback.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace korvel::render::dadaze::testing {

namespace {

// Whether a plain scalar would be read as something other than text.
bool ResolvesAsNonText(const YAML::Node& n) {
  if (n.IsNull()) return true;
  bool b;
  // yaml-cpp reads words such as yes, no, on and off as booleans, so a text with that spelling
  // needs quotes too.
  if (YAML::convert<bool>::decode(n, b)) return true;
  double d;
  if (YAML::convert<double>::decode(n, d)) return true;
  long long i;
  return YAML::convert<long long>::decode(n, i);
}

std::string Diff(const YAML::Node& n, const Value& v, const std::string& path) {
  auto bad = [&](std::string_view why) { return fmt::format("{}: {}", path, why); };
  if (const M* m = v.as<M>()) {
    if (!n.IsMap()) return bad("not a map");
    // Equal sizes are settled first, so the index into m->e below stays in range.
    if (n.size() != m->size()) return bad(fmt::format("{} keys, want {}", n.size(), m->size()));
    size_t i = 0;
    for (auto it = n.begin(); it != n.end(); ++it, ++i) {
      const KV& kv = m->e[i];
      if (it->first.Scalar() != kv.K) return bad("key " + it->first.Scalar() + " want " + kv.K);
      // For keys only these four words must be quoted; a number-like key such as 443 may stay
      // plain.
      if (it->first.Tag() == "?" && ResolvesAsNonText(it->first) &&
          (kv.K == "true" || kv.K == "false" || kv.K == "null" || kv.K == "~"))
        return bad("key " + kv.K + " left plain");
      if (std::string d = Diff(it->second, kv.V, path + "." + kv.K); !d.empty()) return d;
    }
    return {};
  }
  if (const List* l = v.as<List>()) {
    if (!n.IsSequence()) return bad("not a list");
    if (n.size() != l->size()) return bad("list length");
    for (size_t i = 0; i < l->size(); ++i)
      if (std::string d = Diff(n[i], (*l)[i], fmt::format("{}[{}]", path, i)); !d.empty()) return d;
    return {};
  }
  if (v.as<std::monostate>()) return n.IsNull() ? "" : bad("not null");
  if (!n.IsScalar()) return bad("not a scalar");
  if (const auto* s = v.as<std::string>()) {
    if (n.Scalar() != *s) return bad("text " + n.Scalar() + " want " + *s);
    if (n.Tag() == "?" && ResolvesAsNonText(n)) return bad("text " + *s + " left plain");
    return {};
  }
  // Quotes are required here even where the text would read as text without them.
  if (const auto* q = v.as<Quoted>()) {
    if (n.Scalar() != q->s) return bad("quoted text differs");
    return n.Tag() == "!" ? "" : bad("quoted text not quoted");
  }
  // Compares spelling, not just value: for 443, neither 443.0 nor "443" passes.
  if (const auto* i = v.as<int64_t>())
    return n.Tag() == "?" && n.Scalar() == fmt::format("{}", *i) ? "" : bad("integer");
  if (const auto* b = v.as<bool>())
    return n.Tag() == "?" && n.Scalar() == (*b ? "true" : "false") ? "" : bad("boolean");
  // A kind that no branch above handles counts as a difference, so it can't pass unnoticed.
  return bad("unexpected value kind");
}

}  // namespace

std::string ReadBackDiff(const std::string& text, const M& m) {
  try {
    // A parse error becomes the returned difference, so a caller that expects "" fails with the
    // parser's message.
    return Diff(YAML::Load(text), m, "$");
  } catch (const std::exception& e) {
    return std::string("yaml-cpp: ") + e.what();
  }
}

}  // namespace korvel::render::dadaze::testing
