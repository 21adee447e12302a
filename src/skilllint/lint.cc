/*
 * Searches a text with a table of compiled patterns and reports hits as the rule's words followed
 * by the quoted match. The constructor writes the table, two settings included, and compiles it
 * once; Find then walks the rules in table order and leaves them unchanged. PublicText builds its
 * one Scanner on the first call and shares it between later ones.
 */
#include "skilllint/lint.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "base/gotext.h"

namespace korvel::skilllint {

// words points at a literal in the constructor's table, so it outlives the scanner.
struct Scanner::Rule {
  std::string_view words;
  std::unique_ptr<RE2> re;  // null: the rule's setting is empty and it finds nothing
  bool strict_only = false;
};

namespace lint {

std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, o);
  // The patterns are fixed; one that doesn't compile is a fault of this
  // build, caught by the tests.
  return re->ok() ? std::move(re) : nullptr;
}

// A deployment's word as a whole, case-sensitive word; "" when unset.
std::string wholeWord(std::string_view w) {
  return w.empty() ? "" : "\\b" + RE2::QuoteMeta(std::string(w)) + "\\b";
}

std::string upper(std::string_view w) {
  std::string out(w);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

// Standard names that the lane-ID rule would otherwise catch.
constexpr std::array<std::string_view, 9> kAllowed = {
    "NAT64", "DNS64", "SHA256", "SHA512", "AES256", "RFC1918", "RFC4193", "RFC6052", "UTF8"};

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace lint

Scanner::Scanner(std::string_view person_word, std::string_view process_word) {
  const std::string person = lint::wholeWord(person_word);
  const std::string process = lint::wholeWord(lint::upper(process_word));
  // The (?i:...) group keeps case-insensitivity to this phrase; joined to it by "|", the process
  // word still matches in upper case only. An empty process word is left out of the join, since an
  // empty alternative would match at each position before the lane phrase is tried.
  const std::string lane = "(?i:\\bthe [a-z]+ lane\\b)";
  struct Spec {
    std::string_view words;
    std::string pattern;
    bool strict_only;
  };
  const Spec specs[] = {
      {"a decision row", R"((?i)\b(decisions?|rows?|ADR)[ -]?[0-9]+)", false},
      {"an internal spec or plan", R"((?i)\b[a-z0-9-]+-(spec|plan|adr)\.md\b|§)", false},
      {"a goal ID", R"(\bI[0-9]{1,3}\b)", false},
      {"a decision row in brackets", R"(\([0-9]{2,4}[,)])", false},
      {"a person's name", person, false},
      {"a pull request", R"((?i)\b(PR|pull request) ?#?[0-9]+|#[0-9]{2,}\b)", false},
      {"a lane or session ID", R"(\b[A-Z]{3,}[0-9]+[a-z]?\b)", false},
      {"an internal lane", process.empty() ? lane : process + "|" + lane, false},
      {"a client's name", R"((?i)\bZindu\b)", false},
      {"a never-claim (the cipher)", R"((?i)\bChaCha20)", false},
      {"a never-claim (open source)", R"((?i)\bopen[ -]source\b)", false},
      {"a never-claim (built on Dadaze)", R"(\bDadaze\b)", false},
      {"the old v0 system", R"((?i)\bv0\b)", true},
      {"the skill's own lists", R"(skill/EXCLUDED|\[(owner|never|help|later|migration|plumbing)\])",
       true},
  };
  for (const Spec& s : specs)
    rules_.push_back(
        {s.words, s.pattern.empty() ? nullptr : lint::compile(s.pattern), s.strict_only});
}

// Defined here because destroying rules_ needs Rule complete, and the header only declares it.
Scanner::~Scanner() = default;

std::vector<std::string> Scanner::Find(std::string_view text, bool strict) const {
  std::vector<std::string> findings;
  for (const Rule& r : rules_) {
    if (!r.re || (r.strict_only && !strict)) continue;
    size_t pos = 0;
    re2::StringPiece m;
    // The whole text is passed with a start offset, so \b at pos still sees the byte before it. In
    // "ABC12 then decision 7" the decision match covers bytes 11 to 20 and the next search starts
    // at 21, the text's end.
    while (pos <= text.size() && r.re->Match(re2::StringPiece(text.data(), text.size()), pos,
                                             text.size(), RE2::UNANCHORED, &m, 1)) {
      std::string_view got(m.data(), m.size());
      size_t end = static_cast<size_t>(got.data() - text.data()) + got.size();
      // An empty match would leave pos where it is; the extra byte lets the loop end.
      pos = got.empty() ? end + 1 : end;
      // The exact match is compared, under every rule: SHA256 is dropped, SHA384 is reported as a
      // lane ID.
      if (got.empty() || std::ranges::find(lint::kAllowed, got) != lint::kAllowed.end()) continue;
      findings.push_back(std::string(r.words) + " (" + Quote(lint::trimSpace(got)) + ")");
    }
  }
  return findings;
}

std::vector<std::string> PublicText(std::string_view text, bool strict) {
  static const Scanner scanner(KORVEL_LINT_PERSON, KORVEL_LINT_PROCESS);
  return scanner.Find(text, strict);
}

}  // namespace korvel::skilllint
