/*
 * Checks characters against fixed ASCII ranges, so the locale plays no part. Version syntax is
 * left to Version::Parse, and only limits on length and characters are added here.
 */
#include "core/bugs/forms.h"

#include "base/semver.h"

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
  std::optional<Version> v = Version::Parse(s);
  if (!v) return false;
  for (int i = 0; i < 3; ++i)
    if (v->Number(i).size() > 6) return false;
  std::string_view rest = v->Tag();
  if (rest.size() > 40) return false;
  // '+' isn't allowed inside the suffix, so "1.4.0-beta.1+x" fails while "1.4.0+build-7" passes.
  for (char ch : rest)
    if (!digit(ch) && !lower(ch) && !upper(ch) && ch != '.' && ch != '-') return false;
  return true;
}

bool IsBugCode(std::string_view s, size_t max_tail) {
  // The first letter doesn't count towards max_tail: with 3, "abcd" passes and "abcde" fails.
  if (s.empty() || s.size() > max_tail + 1 || !lower(s[0])) return false;
  for (char ch : s.substr(1))
    if (!lower(ch) && !digit(ch) && ch != '_') return false;
  return true;
}

}  // namespace korvel::core
