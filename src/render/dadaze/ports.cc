/*
 * Reduces the several shapes a port can take in JSON to one comparable form and decides which of
 * them a profile may open. JsonRead stores a value without normalising it; NormNum later folds
 * whole doubles and integer texts into int64_t. ValidProfilePort and ExpandProfiles both go
 * through NormNum first, so 443 and 443.0 are judged alike and count as one port.
 */
#include "render/dadaze/ports.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>

namespace korvel::render::dadaze {

// Reports success for every kind of value: a boolean or null becomes OtherValue, which
// ValidProfilePort refuses later, so one bad port does not fail the whole decode.
Status JsonRead(const boost::json::value& v, PortValue& out) {
  if (v.is_int64())
    out = PortValue(v.get_int64());
  else if (v.is_uint64())
    out = PortValue(static_cast<double>(v.get_uint64()));
  else if (v.is_double())
    out = PortValue(v.get_double());
  else if (v.is_string())
    out = PortValue(std::string(v.get_string()));
  else
    out = PortValue();
  return {};
}

Value PortToValue(const PortValue& pv) {
  if (const int64_t* i = std::get_if<int64_t>(&pv.v)) return *i;
  if (const double* d = std::get_if<double>(&pv.v)) return *d;
  if (const NumberText* n = std::get_if<NumberText>(&pv.v)) return n->s;
  if (const std::string* s = std::get_if<std::string>(&pv.v)) return *s;
  return {};
}

PortValue NormNum(const PortValue& v) {
  if (const double* d = std::get_if<double>(&v.v)) {
    // 2^63 itself is not representable; everything below it in magnitude is.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 &&
        *d < 9223372036854775808.0)
      return PortValue(static_cast<int64_t>(*d));
    // Fractions, NaN, infinities and values outside int64 stay doubles; casting an out-of-range
    // double would be undefined behaviour.
    return v;
  }
  if (const NumberText* n = std::get_if<NumberText>(&v.v)) {
    int64_t i = 0;
    const char* end = n->s.data() + n->s.size();
    auto [p, ec] = std::from_chars(n->s.data(), end, i, 10);
    // The p == end check refuses partial parses: for "80.0" from_chars stops at the dot with i =
    // 80, and the text is kept instead.
    if (ec == std::errc() && p == end && !n->s.empty()) return PortValue(i);
  }
  return v;
}

namespace {

// A canonical decimal port: digits only, no leading zero, 1..65535.
bool CanonicalPort(std::string_view s, int64_t& out) {
  // Five characters at most, so from_chars below cannot overflow and its result needs no check.
  if (s.empty() || s.size() > 5 || s[0] == '0') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out >= 1 && out <= 65535;
}

}  // namespace

bool ValidProfilePort(const PortValue& raw) {
  const PortValue v = NormNum(raw);
  if (const int64_t* i = std::get_if<int64_t>(&v.v)) return *i >= 1 && *i <= 65535;
  if (const std::string* s = std::get_if<std::string>(&v.v)) {
    const size_t dash = s->find('-');
    // A text without a dash, such as "443", is refused even though the number 443 is valid.
    if (dash == std::string::npos) return false;
    int64_t lo = 0, hi = 0;
    // Only the first dash splits, so "80-81-82" leaves "81-82" as the upper part, which fails the
    // digit check.
    return CanonicalPort(std::string_view(*s).substr(0, dash), lo) &&
           CanonicalPort(std::string_view(*s).substr(dash + 1), hi) && lo < hi;
  }
  return false;
}

std::vector<PortValue> ExpandProfiles(const std::vector<std::string>& names,
                                      const PortCatalog& catalog) {
  std::vector<PortValue> out;
  for (const std::string& name : names) {
    auto it = catalog.find(name);
    if (it == catalog.end()) continue;
    for (const PortValue& raw : it->second.ports) {
      PortValue v = NormNum(raw);
      if (!ValidProfilePort(v)) continue;
      // Ranges compare as whole texts, so 80 and "80-81" are both kept although they overlap.
      if (std::find(out.begin(), out.end(), v) != out.end()) continue;
      out.push_back(std::move(v));
    }
  }
  return out;
}

}  // namespace korvel::render::dadaze
