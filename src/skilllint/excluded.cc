/*
 * Reads the list of excluded commands and decides from it whether a command belongs in the public
 * reference. ParseExcluded turns a data line into an entry, either for one command, with a class,
 * or for a rule on roles or wording, and gathers the problems of all lines into one error.
 * PublicCommand then tries a command against the entries through `matches`: a rule entry excludes
 * outright, while a command entry excludes or not according to its class in kClasses.
 */
#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/file.h"
#include "skilllint/lint.h"

namespace korvel::skilllint {

// The last value is `kept`: a command listed under such a class stays public, so "later" leaves it
// in and "migration" takes it out. classNamed returns pointers into this array.
const std::array<Class, 6> kClasses = {{
    {"owner", "an Owner's own act: the Owner guide names it in words", true},
    {"never", "never on an AI's idea, whoever is signed in", false},
    {"help", "safe to look up: left to the CLI's own help", true},
    {"later", "no guide yet: a candidate for a later release", true},
    {"migration", "a migration lane's command, not an org's everyday one", false},
    {"plumbing", "done for the person by something else", false},
}};

namespace excluded {

// A fixed ASCII set, so the result doesn't depend on the locale and no byte of a multi-byte UTF-8
// character counts as a blank.
bool isSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The words of s joined by single blanks.
std::string words(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) i++;
    size_t b = i;
    while (i < s.size() && !isSpace(s[i])) i++;
    if (i > b) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(b, i - b));
    }
  }
  return out;
}

const Class* classNamed(std::string_view name) {
  auto it = std::ranges::find(kClasses, name, &Class::name);
  return it == kClasses.end() ? nullptr : &*it;
}

std::string classList() {
  std::vector<std::string_view> names;
  for (const Class& c : kClasses) names.push_back(c.name);
  std::ranges::sort(names);
  // The outermost brackets are left to the caller's format string, which makes it "[help],
  // [later], [migration]" and so on.
  return fmt::format("{}", fmt::join(names, "], ["));
}

// A letter or a digit of any script.
bool isWordRune(UChar32 c) { return c >= 0 && (u_isalpha(c) || u_isdigit(c)); }

// Whether w occurs in text with neither a letter nor a digit right before
// or after it, trying every occurrence from the left.
bool hasWords(std::string_view text, std::string_view w) {
  if (w.empty()) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  // After a refused hit the search moves on by one byte: "sign" in "design, sign" is refused at 2,
  // after an "e", and accepted at 8.
  for (size_t at = text.find(w); at != std::string_view::npos; at = text.find(w, at + 1)) {
    int32_t b = static_cast<int32_t>(at), e = static_cast<int32_t>(at + w.size());
    // -1 stands for the start or end of the text. The ICU macros also give a negative value for
    // malformed UTF-8, and isWordRune takes both for a word boundary.
    UChar32 before = -1, after = -1;
    if (b > 0) U8_PREV(s, 0, b, before);
    if (e < len) U8_NEXT(s, e, len, after);
    if (!isWordRune(before) && !isWordRune(after)) return true;
  }
  return false;
}

// The trimmed lines that aren't comments, with their numbers from 1.
std::vector<std::pair<int, std::string_view>> dataLines(std::string_view text) {
  std::vector<std::pair<int, std::string_view>> out;
  int n = 0;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = trim(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // Blank and comment lines are counted too, so that the numbers in messages fit the file.
    n++;
    if (!line.empty() && line.front() != '#') out.emplace_back(n, line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace excluded

std::string Command::Name() const { return std::string(excluded::trim(Noun + " " + Verb)); }

// An entry without a rule must equal the command's full name, so "org" doesn't match "org
// standup".
bool matches(const Exclusion& e, const Command& c) {
  if (e.Rule == "role") return c.Role == e.Value;
  if (e.Rule == "person_acts") return excluded::hasWords(c.PersonActs, e.Value);
  return e.Rule.empty() && c.Name() == e.Value;
}

Excluded ParseExcluded(std::string_view text, const std::string& label) {
  static const RE2 reason(R"(^\[([a-z]+)\] +(\S.*)$)");
  Excluded out;
  std::vector<Error> problems;
  for (const auto& [n, line] : excluded::dataLines(text)) {
    // The first " : " splits the line, so a reason may contain another one. As the line is
    // trimmed, "org list :" has no separator and is reported, and past this point neither side is
    // empty.
    size_t cut = line.find(" : ");
    if (cut == std::string_view::npos) {
      problems.push_back(Error::New(fmt::format(
          R"({}:{}: want "<command> : <reason>" or "@<rule> <value> : <reason>")", label, n)));
      continue;
    }
    std::string value = excluded::words(line.substr(0, cut));
    std::string why(excluded::trim(line.substr(cut + 3)));
    // "@role   admin" has become "@role admin" by now, so the first blank divides the rule from
    // its value, and a value of several words stays whole.
    if (value.starts_with('@')) {
      std::string_view rest = std::string_view(value).substr(1);
      size_t sp = rest.find(' ');
      std::string_view rule = rest.substr(0, sp);
      std::string_view v = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
      // A rule entry has no class, and its reason isn't checked for one.
      if ((rule == "role" || rule == "person_acts") && !v.empty())
        out.list.push_back({.N = n,
                            .Rule = std::string(rule),
                            .Value = std::string(v),
                            .Reason = std::move(why),
                            .File = label});
      else
        problems.push_back(Error::New(
            fmt::format("{}:{}: the rules are @role <role> and @person_acts <words>", label, n)));
      continue;
    }
    std::string cls, rest;
    // The pattern takes any lower-case ASCII word in brackets; classNamed then refuses one that
    // isn't in kClasses.
    if (RE2::FullMatch(why, reason, &cls, &rest) && excluded::classNamed(cls))
      out.list.push_back({.N = n,
                          .Value = std::move(value),
                          .Class = std::move(cls),
                          .Reason = std::move(rest),
                          .File = label});
    else
      problems.push_back(Error::New(
          fmt::format("{}:{}: a command's reason starts with its class in brackets: [{}]", label, n,
                      excluded::classList())));
  }
  // The good entries stay in the list beside the error, so a caller that needs the whole list must
  // look at `error` first.
  if (!problems.empty()) out.error = Error::Join(std::move(problems));
  return out;
}

Excluded ReadExcluded(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  // The list is empty in this case, and an empty list excludes operator commands alone, so callers
  // must not ignore the error.
  if (!text) return {.error = text.error()};
  size_t slash = path.find_last_of('/');
  // Messages name the file by its last part, as in "skill/EXCLUDED:3: ...", wherever its folder
  // lies.
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return ParseExcluded(*text, "skill/" + base);
}

bool PublicCommand(const std::vector<Exclusion>& exclusions, const Command& c) {
  if (c.Role == "operator") return false;
  for (const Exclusion& e : exclusions) {
    if (!matches(e, c)) continue;
    if (!e.Rule.empty()) return false;
    const Class* cls = excluded::classNamed(e.Class);
    // A kept class doesn't settle the answer, because a later entry may still exclude the command.
    // An unknown class excludes it, which matters for a list that ParseExcluded didn't build.
    if (!cls || !cls->kept) return false;
  }
  return true;
}

}  // namespace korvel::skilllint
