// The semantic comparison of two YAML texts: plain scalars typed by YAML
// 1.2's core schema (a quoted scalar stays text), so formatting, comments,
// quoting of texts, key order and later documents don't matter, while list
// order, scalar types and extra keys do. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel::importv0 {

// A generic YAML value. A map keeps its entries sorted by key.
struct YValue {
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kList, kMap };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<YValue> list;
  struct Entry;
  std::vector<Entry> map;
  bool operator==(const YValue& o) const;
};
struct YValue::Entry {
  std::string first;
  YValue second;
  bool operator==(const Entry&) const = default;
};

// The first document (empty input: null), normalised: every map keyed by
// its keys' printed forms.
Result<YValue> Semantic(std::string_view yaml);
YValue normalize(YValue v);

struct SemanticResult {
  bool equal = false;
  std::string diff;  // the first difference; empty when equal
};
Result<SemanticResult> SemanticEqual(std::string_view a, std::string_view b);

// The first difference under path ("" when none); map keys visited sorted.
std::string firstDiff(const std::string& path, const YValue& a, const YValue& b);

// A value's printed form (texts as they stand, lists [a b], maps map[k:v]).
std::string printed(const YValue& v);

}  // namespace korvel::importv0
