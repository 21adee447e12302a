/*
 * Reads stored JSON values through their registry rows and compares the results. Parse turns a
 * value into one normal display text, and Show, Looser and PastCeiling work on such texts, so
 * different JSON spellings of a value behave alike. Looser ranks enum and boolean texts by their
 * place in Values, and counts and durations by number. Registry builds the table once on first
 * use, and Lookup finds rows through an index over that same table.
 */
#include "settings/registry.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "base/gotext.h"
#include "base/json.h"
#include "settings/registry_table.h"

namespace korvel::settings {
namespace {

std::optional<boost::json::value> Decode(std::string_view stored) {
  // The parser's own error is dropped; Parse answers with a text that suits the setting's kind.
  Result<boost::json::value> v = json::Parse(stored);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A JSON number as a double; nullopt for any other value.
std::optional<double> NumberOf(const boost::json::value& v) {
  // Integers beyond 2^53 may be rounded here. That is good enough for range checks, but not for
  // printing.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// A whole, finite double in decimal without a fraction.
std::string WholeText(double d) {
  // 2^63 is exact as a double; below it the cast is defined.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d > -kTwo63 && d < kTwo63) return std::to_string(static_cast<int64_t>(d));
  return fmt::format("{:.0f}", d);
}

// The shortest fixed-point text that reads back as d.
std::string ShortestFixed(double d) {
  char buf[400];
  // Even the smallest double needs fewer than 400 characters in fixed form, so the buffer is large
  // enough.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

std::optional<double> ParseDecimal(std::string_view s) {
  // One leading sign of either kind reads; from_chars itself takes only "-".
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be used up: 5 reads, 5x does not.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i];
  }
  return out;
}

const char kDurationError[] = "a positive duration in quotes, e.g. \"720h\"";

bool IsMember(const std::vector<std::string>& values, std::string_view s) {
  for (const std::string& v : values)
    if (v == s) return true;
  return false;
}

// The position doubles as a rank, since Values runs from strictest to loosest; -1 means the text
// is not listed.
int PositionOf(const std::vector<std::string>& values, std::string_view s) {
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] == s) return static_cast<int>(i);
  return -1;
}

}  // namespace

Result<std::string> Setting::Parse(std::string_view stored) const {
  if (Kind == SettingKind::kBool) {
    std::optional<boost::json::value> v = Decode(stored);
    if (!v || !v->is_bool()) return Fail("true or false");
    return std::string(v->get_bool() ? "true" : "false");
  }
  if (Kind == SettingKind::kEnum) {
    std::optional<boost::json::value> v = Decode(stored);
    if (v && v->is_string() && IsMember(Values, std::string_view(v->get_string())))
      return std::string(v->get_string());
    return Fail("one of " + JoinComma(Values));
  }
  if (Kind == SettingKind::kList) {
    std::optional<boost::json::value> v = Decode(stored);
    if (!v || !v->is_array()) return Fail("a JSON list of names");
    json::Writer w;
    w.BeginArray();
    for (const boost::json::value& e : v->get_array()) {
      // One bad element rejects the whole list. An empty list is accepted and reads as [].
      if (!e.is_string() || e.get_string().empty()) return Fail("a JSON list of names");
      w.String(e.get_string());
    }
    w.EndArray();
    return w.Take();
  }
  if (Kind == SettingKind::kCount) {
    std::optional<boost::json::value> v = Decode(stored);
    std::optional<double> n = v ? NumberOf(*v) : std::nullopt;
    // A fraction, a sign, or a number too large to read is no count.
    if (!n || !std::isfinite(*n) || *n < 0 || std::trunc(*n) != *n)
      return Fail("a whole number, 0 or more");
    // An empty Min means 0. If Min does not read as a number, the check below is skipped.
    std::optional<double> min = Min.empty() ? std::optional<double>(0) : ParseDecimal(Min);
    if (min && *min > *n) return Fail("a whole number, " + Min + " or more");
    // Integers print from their own type to stay exact. Only a number held as a double, such as
    // 3.0, goes through WholeText and gives 3.
    if (v->is_uint64()) return std::to_string(v->get_uint64());
    if (v->is_int64()) return std::to_string(v->get_int64());
    return WholeText(*n);
  }
  if (Kind == SettingKind::kDuration) {
    std::optional<boost::json::value> v = Decode(stored);
    if (!v || !v->is_string() || v->get_string().empty()) return Fail(kDurationError);
    Result<Duration> d = ParseDuration(std::string_view(v->get_string()));
    if (!d || d->count() < 0) return Fail(kDurationError);
    // Zero is accepted only where the row gives it a meaning. It becomes plain 0, as
    // FormatDuration would write 0h.
    if (d->count() == 0) {
      if (ZeroMeans.empty()) return Fail(kDurationError);
      return std::string("0");
    }
    return FormatDuration(*d);
  }
  if (Kind == SettingKind::kFraction) {
    std::optional<boost::json::value> v = Decode(stored);
    std::optional<double> n = v ? NumberOf(*v) : std::nullopt;
    // Both ends are excluded, and the negated form rejects NaN as well.
    if (!n || !(*n > 0 && *n < 1)) return Fail("a number between 0 and 1");
    return ShortestFixed(*n);
  }
  return std::string(stored);
}

std::string Setting::Show(std::string_view stored, bool has_row) const {
  // The flag decides, not the text: an empty stored text with has_row set is unreadable, not
  // unset.
  if (!has_row) return Default;
  Result<std::string> text = Parse(stored);
  if (!text) return "unreadable";
  return std::move(*text);
}

std::optional<double> Setting::number(std::string_view text) const {
  if (Kind == SettingKind::kDuration) {
    Result<Duration> d = ParseDuration(text);
    if (!d) return std::nullopt;
    return static_cast<double>(d->count());
  }
  return ParseDecimal(text);
}

bool Setting::Looser(std::string_view a, std::string_view b) const {
  if (Kind == SettingKind::kEnum || Kind == SettingKind::kBool) {
    int pa = PositionOf(Values, a), pb = PositionOf(Values, b);
    // For join_require_tpm, true stands before false in Values, so false is looser than true.
    // Equal texts are not looser.
    return pa >= 0 && pb >= 0 && pa > pb;
  }
  if (Kind == SettingKind::kCount || Kind == SettingKind::kDuration) {
    std::optional<double> na = number(a), nb = number(b);
    if (!na || !nb) return false;
    if (!ZeroMeans.empty()) {
      // Zero stands for no limit at all.
      if (*na == 0 && *nb != 0) return LooserWay == "higher";
      if (*nb == 0) return false;
    }
    if (LooserWay == "lower") return *na < *nb;
    if (LooserWay == "higher") return *na > *nb;
    return false;
  }
  return false;
}

bool Setting::PastCeiling(std::string_view v) const {
  // Comes before the Looser call, which would rank a zero meaning no limit above the ceiling and
  // so have it replaced.
  if ((Kind == SettingKind::kCount || Kind == SettingKind::kDuration) && !ZeroMeans.empty()) {
    std::optional<double> n = number(v);
    if (n && *n == 0) return false;
  }
  if (Ceiling.empty()) return false;
  // A value equal to the ceiling is not looser than it, so it still counts.
  return Looser(v, Ceiling);
}

const std::vector<Setting>& Registry() {
  static const std::vector<Setting> rows = detail::BuildRegistry();
  return rows;
}

std::pair<const Setting&, bool> Lookup(std::string_view key) {
  static const Setting kEmpty;
  // The index keys are views into the rows' Key strings. They stay valid because the table lives
  // in a static that is not changed after it is built.
  static const std::unordered_map<std::string_view, size_t> index = [] {
    std::unordered_map<std::string_view, size_t> m;
    const std::vector<Setting>& rows = Registry();
    for (size_t i = 0; i < rows.size(); ++i) m.emplace(rows[i].Key, i);  // first one wins
    return m;
  }();
  auto it = index.find(key);
  // The empty row has no kind, so its Parse returns the stored text unchanged. Check the flag
  // before relying on the row.
  if (it == index.end()) return {kEmpty, false};
  return {Registry()[it->second], true};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // Hours are tried before minutes, so 120 minutes gives 2h while 90 minutes gives 90m.
  if (d % hours(1) == std::chrono::nanoseconds::zero()) return fmt::format("{}h", d / hours(1));
  if (d % minutes(1) == std::chrono::nanoseconds::zero()) return fmt::format("{}m", d / minutes(1));
  return korvel::FormatDuration(d);
}

}  // namespace korvel::settings
