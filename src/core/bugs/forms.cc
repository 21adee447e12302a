#include "core/bugs/forms.h"

namespace korvel::core {

namespace {
bool digit(char ch) { return ch >= '0' && ch <= '9'; }
bool lower(char ch) { return ch >= 'a' && ch <= 'z'; }
bool upper(char ch) { return ch >= 'A' && ch <= 'Z'; }
}  // namespace

bool IsBugID(std::string_view s) {
  if (s.size() != 30 || !s.starts_with("bug_")) return false;
  for (char ch : s.substr(4))
    if (!digit(ch) && !upper(ch)) return false;
  return true;
}

bool IsBugVersion(std::string_view s) {
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    size_t start = i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == start || i - start > 6) return false;
    if (part < 2) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i == s.size()) return true;
  if (s[i] != '-' && s[i] != '+') return false;
  std::string_view rest = s.substr(i + 1);
  if (rest.empty() || rest.size() > 40) return false;
  for (char ch : rest)
    if (!digit(ch) && !lower(ch) && !upper(ch) && ch != '.' && ch != '-') return false;
  return true;
}

bool IsBugCode(std::string_view s, size_t max_tail) {
  if (s.empty() || s.size() > max_tail + 1 || !lower(s[0])) return false;
  for (char ch : s.substr(1))
    if (!lower(ch) && !digit(ch) && ch != '_') return false;
  return true;
}

}  // namespace korvel::core
