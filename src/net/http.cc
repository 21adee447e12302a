/*
 * Implements the header list, percent-decoding and the query lookup. Headers sit in a flat vector
 * that is scanned with a case-blind comparison, which keeps both order and repeated fields. One
 * decoder serves paths and form values; it reports a bad escape as nullopt, which the query lookup
 * turns into skipping that pair.
 */
#include "net/http.h"

#include <algorithm>

namespace korvel::net {

namespace {

// Explicit ranges keep this independent of the locale, and bytes above 127 pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding shared by paths and form values; `plus_is_space` selects
// the form rule.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%2" has size 2, so 0 + 2 >= 2 refuses it, while "%21" has size 3
      // and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Steps over the digits, so output is never decoded twice: "%2541" gives "%41", not "A".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string Headers::Get(std::string_view name) const {
  for (const Field& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_)
    if (EqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first means the new field goes to the end, not to the place of the old one.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

Response MakeResponse(int status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::optional<std::string> QueryParam(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped "&" or "=" is plain data. Only the first "="
    // splits: "a=b=c" gives the value "b=c".
    std::optional<std::string> key = Unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    // A pair without "=" is present with an empty value, which differs from nullopt.
    std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (value) return value;
  }
  return std::nullopt;
}

}  // namespace korvel::net
