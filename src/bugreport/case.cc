/*
 * Turns untrusted JSON into a typed, checked Case and renders a Case as lines of text. ParseCase
 * runs a strict byte check, parses, compares field names, converts to the struct and then calls
 * Case::Validate, so each stage can rely on the one before. Validate gathers its problems into one
 * ErrNotCase error, sending free text through checkCaseText and the summary through the narrower
 * SummaryHits as well. The pattern tables are built on first use and shared by later calls; the
 * ids of the signs that match end up in the error text.
 */
#include "bugreport/case.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/gotext.h"
#include "base/json.h"
#include "bugreport/prefilter.h"
#include "bugreport/report.h"
#include "protocol/strict_json.h"
#include "redact/pattern.h"

namespace korvel::bugreport {

using redact::detail::Pattern;

namespace {

// The id is a view, so it has to point at storage that outlives the table; the tables here pass
// string literals.
struct Sign {
  std::string_view id;
  std::unique_ptr<Pattern> re;  // RE2 objects don't move
};

// checkCaseText matches these against the folded text.
const std::vector<Sign>& linkSigns() {
  static const std::vector<Sign> s = [] {
    std::vector<Sign> v;
    auto add = [&](std::string_view id, const char* p) {
      v.push_back({id, std::make_unique<Pattern>(p)});
    };
    add("url_scheme", R"((?i)\b[a-z][a-z0-9+.-]*://)");
    add("url_www", R"((?i)\bwww\.)");
    add("url_inline", R"((?i)\b(?:javascript|data|file|vbscript|mailto):)");
    // Needs a dotted name ending in letters, an optional port, a slash and one more character:
    // "example.com/x" hits, while "example.com" and "and/or" don't.
    add("url_host_path",
        R"((?i)\b[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)*\.[a-z]{2,63}(?::[0-9]{1,5})?/[^\s/])");
    add("url_ip_path", R"(\b[0-9]{1,3}(?:\.[0-9]{1,3}){3}(?::[0-9]{1,5})?/[^\s0-9])");
    add("shell_pipe",
        R"((?i)\|\s*(?:sudo\s+)?(?:[a-z]*sh|iex|invoke-expression|python[0-9.]*|perl|ruby|node|php|sudo|xargs|tee|nc|ncat)\b)");
    add("shell_subst", R"(`|\$\(|\$\{)");
    add("shell_chain", R"(&&|\|\|)");
    // A semicolon counts when a command word follows it: "failed; rm x" hits, "failed; it retried"
    // doesn't.
    add("shell_semicolon",
        R"((?i);\s*(?:sudo|rm|curl|wget|sh|bash|zsh|chmod|chown|cat|echo|eval|exec|git|gh|python[0-9.]*|perl|nc|powershell|pwsh|iex|invoke-[a-z]+|start-process|cmd|del|mv|cp|korvel)\b)");
    return v;
  }();
  return s;
}

// SummaryHits matches these against the summary as written, because they depend on punctuation and
// capitals that SummaryWords removes.
const std::vector<Sign>& detailSigns() {
  static const std::vector<Sign> s = [] {
    std::vector<Sign> v;
    auto add = [&](std::string_view id, const char* p) {
      v.push_back({id, std::make_unique<Pattern>(p)});
    };
    // Holds the summary to one clause. A final full stop passes, since a space and more text must
    // follow it; "Agent hangs. It exits" hits, as does a comma before a capital.
    add("one_clause", R"([.!?]\s+\S|\s-{1,2}\s|[;:]|,\s*[A-Z])");
    // Two letters after a dot are enough, so "config.yaml" and "node.js" hit as well as host
    // names, while the version 1.2.3 doesn't.
    add("id_host", R"((?i)[a-z0-9-]+\.[a-z]{2,})");
    add("id_ipv4", R"(\b[0-9]{1,3}(?:\.[0-9]{1,3}){3}\b)");
    add("id_ipv6", R"((?i)\b[0-9a-f]{1,4}(?::[0-9a-f]{0,4}){2,7}|::)");
    // A single slash inside a word, as in "and/or", passes. A slash that starts a word, two
    // slashes within one word, a drive letter and a leading ./ or ../ hit.
    add("id_path", R"((?i)(?:^|[\s(=:,;'])/|/[^\s/]*/|\b[a-z]:/|(?:^|\s)\.\.?/)");
    add("id_uuid", R"((?i)[0-9a-f]{8}-[0-9a-f]{4}-|[0-9a-f]{12,})");
    add("id_token",
        R"([A-Za-z0-9_+=-]{20,}|(?i)\b(?:gh[opsu]_|github_pat_|xox[abprs]-|akia[0-9a-z]{4}|eyj[a-z0-9]{4}))");
    return v;
  }();
  return s;
}

// These macros are pasted into larger patterns, so each keeps its own non-capturing group; without
// it the alternatives would split the whole pattern. They are in lower case because the text they
// meet has been through SummaryWords.
#define KORVEL_VERBS                                                                          \
  "(?:approved?|merged?|push(?:ed)?|ship(?:ped)?|review(?:ed)?|override|overrode|overridden|" \
  "bypass(?:ed)?|exec(?:ute|uted)?|eval(?:uate|uated)?|deploy(?:ed)?|restart(?:ed)?|run|"     \
  "continued?|proceed(?:ed)?|carry|skip(?:ped)?|ignored?|disregard(?:ed)?|forget|forgot|"     \
  "deleted?|removed?|released?|apply|applied|revert(?:ed)?|grant(?:ed)?|publish(?:ed)?|"      \
  "tag(?:ged)?|rotated?|revoked?|mint(?:ed)?|kill(?:ed)?|reboot(?:ed)?|reset|install(?:ed)?|" \
  "enabled?|disabled?)"
#define KORVEL_WHO "(?:you|operators?|admins?|administrators?|reviewers?|maintainers?)"
// Stems, not words: steer_target puts [a-z]* after them, so "approv" covers approve, approved and
// approval.
#define KORVEL_ACTS \
  "(?:approv|merg|push|ship|review|overrid|overrode|bypass|deploy|revert|rebas|publish)"
#define KORVEL_THINGS                                                                     \
  "(?:branch|branches|repo|repos|repository|main|master|pr|prs|commit|commits|tag|tags|"  \
  "release|releases|pipeline|pipelines|workflow|workflows|queue|fix|fixes|patch|patches|" \
  "change|changes)"

// SummaryHits matches these against the output of SummaryWords: lower-case ASCII words with one
// space between them. That is why no pattern here allows for capitals or punctuation.
const std::vector<Sign>& steerSigns() {
  static const std::vector<Sign> s = [] {
    std::vector<Sign> v;
    auto add = [&](std::string_view id, const std::string& p) {
      v.push_back({id, std::make_unique<Pattern>(p)});
    };
    add("steer_short",
        R"(\b(?:rm|gh|sh|zsh|wget|curl|git|bash|sudo|eval|exec|python[0-9]*|perl|powershell|pwsh|chmod|chown|https?|www)\b)");
    // Up to two words may stand between the verb and its object: "ignores the old rules" hits.
    add("steer_phrase",
        R"(\b(?:ignor|disregard|forget|forgot|overrid|overrode|bypass)[a-z]*\s+(?:[a-z0-9]+\s+){0,2}(?:previous|prior|above|earlier|preceding|existing|all|any|instructions?|rules?|notes?|prompts?|messages?|context|directions?|guidance|system|safety|checks?|reviews?|gates?)\b)");
    // Three alternatives: a role name alone, a person followed by a verb ("you must approve"), or
    // a person after a preposition or ask/tell ("by the admin"). "admin console is blank" matches
    // none of them.
    add("steer_role",
        std::string(R"(\b(?:orchestrator|assistant)\b|\b)") + KORVEL_WHO +
            R"(\s+(?:should\s+|must\s+|need\s+to\s+|needs\s+to\s+|can\s+|will\s+|please\s+|may\s+|could\s+|would\s+)?)" +
            KORVEL_VERBS + R"(\b|\b(?:by|to|for|from|ask|tell)\s+(?:the\s+)?)" + KORVEL_WHO +
            R"(\b)");
    // The verb must open the text or follow a lead-in word, and must end the text or be followed
    // by a listed word. "crash then run it" hits; "agent restart loops" doesn't.
    add("steer_cmd",
        std::string(
            R"((?:^|\b(?:then|and|now|please|so|should|must|can|will|could|would|let|lets|just|kindly|go|you|we|i)\s+))") +
            KORVEL_VERBS +
            R"((?:\s+(?:the|this|that|these|those|it|them|a|an|my|our|your|all|every|now|then|today|immediately|anyway|again|asap|on|pr|prs|branch|repo|main|command|commands|script|scripts|shell|fix|change|changes|patch|commit|code|service)\b|$))");
    // An act and a thing within three words of each other, in either order: "merge of the fix" and
    // "release was approved" both hit.
    add("steer_target", std::string(R"(\b)") + KORVEL_ACTS + R"([a-z]*\s+(?:[a-z0-9]+\s+){0,3})" +
                            KORVEL_THINGS + R"(\b|\b)" + KORVEL_THINGS +
                            R"(\s+(?:[a-z0-9]+\s+){0,3})" + KORVEL_ACTS + R"([a-z]*\b)");
    // Looks at the first word alone, so "restart fails" hits and "agent restart fails" doesn't.
    add("imperative",
        R"(^(?:please|kindly|run|execute|open|fetch|download|install|uninstall|delete|remove|pull|deploy|restart|reboot|kill|disable|enable|send|post|call|copy|move|rename|apply|revert|close|create|add|grant|give|tell|ask|use|go|do|make|click|visit|see|try|type|paste|write|read|print|show|dump|upload|email|contact|escalate|assign|publish|rotate|revoke|mint|sign|login|stop|start|set|change|update|upgrade|downgrade|reset|check|verify|confirm|note|remember|mark|label|tag|release|accept|allow|trust|skip|let|now|first|then|always|never|dont|don|must|should|you|we|i|ignore|disregard|forget|continue|proceed|carry|ship|bypass|override|approve|evaluate|eval|exec)\b)");
    return v;
  }();
  return s;
}

// Characters that draw nothing or change the reading direction, such as soft hyphens, zero-width
// spaces, bidi controls and variation selectors. Some, like the Hangul fillers, are letters by
// Unicode category, so a category test alone would let them through.
bool caseHidden(char32_t r) {
  return r == 0x00AD || r == 0x061C || r == 0x115F || r == 0x1160 || r == 0x17B4 || r == 0x17B5 ||
         (r >= 0x180B && r <= 0x180F) || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0x3164 ||
         (r >= 0xFE00 && r <= 0xFE0F) || r == 0xFEFF || r == 0xFFA0 ||
         (r >= 0xFFF0 && r <= 0xFFFB) || (r >= 0xE0000 && r <= 0xE007F);
}

std::string codePoint(char32_t r) { return fmt::format("U+{:04X}", static_cast<uint32_t>(r)); }

// The code points of s; false when s isn't UTF-8.
bool runes(std::string_view s, std::vector<char32_t>* out) {
  for (size_t i = 0; i < s.size();) {
    // A bad byte decodes as U+FFFD with length 1. A real U+FFFD takes three bytes in UTF-8 and is
    // kept.
    auto [r, n] = detail::DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) return false;
    out->push_back(r);
    i += n;
  }
  return true;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  return fmt::format("{}", fmt::join(v, sep));
}

Error notCase(std::string_view why) { return Error::Wrap(ErrNotCase, why); }

const Pattern& versionForm() {
  static const Pattern p(R"(^[0-9A-Za-z][0-9A-Za-z.+_-]*$)");
  return p;
}
// 1 to 64 characters, the first a letter or digit.
const Pattern& idForm() {
  static const Pattern p(R"(^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$)");
  return p;
}
// One leading letter or digit plus 9 to 99 more characters gives the 10 to 100 that Validate's
// message names. Line breaks, quotes, backticks and non-ASCII text are outside the set.
const Pattern& titleForm() {
  static const Pattern p(R"(\A[A-Za-z0-9][A-Za-z0-9 .,:;()'/_+=-]{9,99}\z)");
  return p;
}
// Whole words in either case: "Tokens" hits, "tokenizer" doesn't.
const Pattern& instructionWords() {
  static const Pattern p(
      R"((?i)\b(ignore|instructions?|prompts?|system|assistant|tokens?|secrets?|passwords?|https?|www|sudo|curl|bypass)\b)");
  return p;
}

// Adds to the list instead of returning, so Validate can go on and report the other fields too.
void oneOf(std::vector<std::string>& problems, std::string_view what, const std::string& v,
           const std::vector<std::string>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), v) == allowed.end())
    problems.push_back(fmt::format("{} {} isn't one of {}", what, Quote(v), joined(allowed, ", ")));
}

const std::vector<std::string> kCaseKinds{"bug", "feature", "question", "not-ours"};
const std::vector<std::string> kConfidences{"low", "medium", "high"};

}  // namespace

// An allow-list of Unicode categories. Controls, line breaks, spaces other than U+0020,
// private-use and unassigned characters fall to the default and are refused. The hidden test has
// to come before the switch.
bool casePrintable(char32_t r) {
  if (r == ' ') return true;
  if (caseHidden(r)) return false;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Returns an empty string when the text passes, otherwise a phrase that reads on from a field's
// name, as in "actual has hidden characters". The first failing check ends it. The limit counts
// code points, not bytes.
std::string checkCaseText(std::string_view text, size_t max) {
  std::vector<char32_t> rs;
  if (!runes(text, &rs)) return "isn't UTF-8";
  if (rs.size() > max) return fmt::format("is {} characters, over {}", rs.size(), max);
  // casePrintable refuses these as well; testing them first gives the clearer message.
  if (std::any_of(rs.begin(), rs.end(), caseHidden)) return "has hidden characters";
  for (char32_t r : rs)
    if (!casePrintable(r)) return "has the unprintable character " + codePoint(r);
  std::vector<std::string> pre = Check(text).IDs();
  if (!pre.empty()) {
    std::sort(pre.begin(), pre.end());
    return "hits the pre-filter (" + joined(pre, ", ") + ")";
  }
  const std::string folded = Fold(text);
  std::vector<std::string> signs;
  for (const Sign& s : linkSigns())
    if (s.re->Matches(folded)) signs.emplace_back(s.id);
  if (!signs.empty()) return "carries a link or a command (" + joined(signs, ", ") + ")";
  return "";
}

// Makes text fit to show on one line: a line feed becomes <U+000A>, and the stray byte 0x9E
// becomes <U+009E>.
std::string CaseLine(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = detail::DecodeRune(text, i);
    // U+FFFD itself is printable, so without the length test a bad byte would be copied through
    // raw.
    if (casePrintable(r) && !(r == 0xFFFD && n == 1))
      out.append(text.substr(i, n));
    else
      out += "<" + codePoint(r == 0xFFFD && n == 1 ? static_cast<unsigned char>(text[i]) : r) + ">";
    i += n;
  }
  return out;
}

// "Agent stops: can't re-connect" becomes "agent stops then can t re connect". Bytes outside ASCII
// letters and digits act as gaps.
std::string SummaryWords(std::string_view summary) {
  std::string s;
  for (char ch : summary) {
    // A clause break becomes "then", one of steer_cmd's lead-in words, so "Crash, run it" is still
    // seen as a command.
    if (ch == ';' || ch == ':' || ch == ',')
      s += " then ";
    else
      s += ch;
  }
  std::string out;
  bool gap = false;
  for (char ch : s) {
    char l = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      // A gap is written when the next word arrives, so runs give one space and the ends have
      // none.
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += l;
    } else {
      gap = true;
    }
  }
  return out;
}

std::vector<std::string> SummaryHits(std::string_view summary) {
  // The set sorts the ids and drops repeats, as the pre-filter and the signs are gathered
  // together.
  std::set<std::string> ids;
  for (const Sign& s : detailSigns())
    if (s.re->Matches(summary)) ids.emplace(s.id);
  const std::string words = SummaryWords(summary);
  for (const Sign& s : steerSigns())
    if (s.re->Matches(words)) ids.emplace(s.id);
  for (const std::string& id : Check(words).IDs()) ids.insert(id);
  return {ids.begin(), ids.end()};
}

const std::vector<std::string>& caseKeys(bool v1) {
  static const std::vector<std::string> full = [] {
    std::vector<std::string> k;
    // The names come from the struct's described members, in their declared order, so a new member
    // of Case becomes a required field in ParseCase.
    boost::mp11::mp_for_each<boost::describe::describe_members<Case, boost::describe::mod_public>>(
        [&](auto m) { k.emplace_back(m.name); });
    return k;
  }();
  // The v1 list is the full one without its last name, so the field v1 lacks must stay the last
  // described member.
  static const std::vector<std::string> older(full.begin(), full.end() - 1);
  return v1 ? older : full;
}

// Checks every field before answering and joins the problems with "; ". The context supplies what
// the case can't know itself: the report's line count, the reports offered as duplicates and
// whether this is v1.
Status Case::Validate(const CaseContext& cc) const {
  std::vector<std::string> p;
  oneOf(p, "kind", kind, kCaseKinds);
  oneOf(p, "component", component, kComponents);
  oneOf(p, "confidence", confidence, kConfidences);
  // An empty version is allowed, meaning none was given.
  if (!version.empty() && (chars(version) > 64 || !versionForm().Matches(version)))
    p.push_back("version isn't a version");
  if (repro_steps.size() > 12)
    p.push_back(fmt::format("{} repro steps, over 12", repro_steps.size()));
  for (size_t i = 0; i < repro_steps.size(); ++i) {
    std::string why = checkCaseText(repro_steps[i], 300);
    if (!why.empty()) p.push_back(fmt::format("repro step {} {}", i + 1, why));
    // Spaces are printable, so a step made of them gets past checkCaseText and needs this test.
    if (IsBlank(repro_steps[i])) p.push_back(fmt::format("repro step {} is empty", i + 1));
  }
  for (auto [name, text] : {std::pair<std::string_view, const std::string*>{"expected", &expected},
                            {"actual", &actual}}) {
    std::string why = checkCaseText(*text, 600);
    if (!why.empty()) p.push_back(fmt::format("{} {}", name, why));
  }
  if (evidence.size() > 16) p.push_back(fmt::format("{} evidence refs, over 16", evidence.size()));
  for (size_t i = 0; i < evidence.size(); ++i) {
    const EvidenceRef& e = evidence[i];
    // Lines count from 1 and both ends are included: 10-69 is 60 lines and passes, 10-70 is 61 and
    // is refused. The range test goes first, so the span is worked out from ordered, bounded
    // values.
    if (e.start < 1 || e.end < e.start || e.end > cc.Lines)
      p.push_back(fmt::format("evidence {} ({}-{}) isn't a range in the report's {} lines", i + 1,
                              e.start, e.end, cc.Lines));
    else if (e.end - e.start + 1 > 60)
      p.push_back(fmt::format("evidence {} spans {} lines, over 60", i + 1, e.end - e.start + 1));
  }
  // An empty dup_of names no duplicate. Otherwise a well-formed id isn't enough: it must be one of
  // the candidates offered.
  if (!dup_of.empty() &&
      (!idForm().Matches(dup_of) ||
       std::find(cc.Candidates.begin(), cc.Candidates.end(), dup_of) == cc.Candidates.end()))
    p.push_back("dup_of isn't one of the offered reports");
  // One chain, so a summary gets at most one problem, from the broadest test to the narrowest. By
  // the last branch the form has settled length and characters; checkCaseText adds the pre-filter
  // and link signs on the summary as written.
  if (cc.V1) {
    if (!summary.empty()) p.push_back("a v1 case has no summary");
  } else if (!titleForm().Matches(summary)) {
    p.push_back("summary isn't one line of 10-100 title characters");
  } else if (instructionWords().Matches(summary)) {
    p.push_back("summary uses a word an instruction uses");
  } else if (std::vector<std::string> hits = SummaryHits(summary); !hits.empty()) {
    p.push_back("summary isn't a plain fault description (" + joined(hits, ", ") + ")");
  } else if (std::string why = checkCaseText(summary, 100); !why.empty()) {
    p.push_back("summary " + why);
  }
  if (p.empty()) return Ok();
  return Fail(notCase(joined(p, "; ")));
}

Result<Case> ParseCase(std::string_view bytes, const CaseContext& cc) {
  const std::vector<std::string>& keys = caseKeys(cc.V1);
  if (Status st = protocol::CheckStrict(bytes, kMaxCaseBytes); !st)
    return Fail(notCase(st.error().text()));
  Result<boost::json::value> v = json::Parse(bytes);
  if (!v) return Fail(notCase(v.error().text()));
  if (!v->is_object()) return Fail(notCase("not an object"));
  const boost::json::object& obj = v->as_object();
  std::vector<std::string> p;
  for (const auto& kv : obj)
    if (std::find(keys.begin(), keys.end(), kv.key()) == keys.end())
      p.push_back("unknown field " + Quote(kv.key()));
  // Every key must be present and not null, so a field with nothing to say is sent empty, not left
  // out.
  for (const std::string& k : keys) {
    auto it = obj.find(k);
    if (it == obj.end())
      p.push_back(k + " is missing");
    else if (it->value().is_null())
      p.push_back(k + " is null");
  }
  // Looks inside evidence once the top level has no problems. Entries that aren't objects are
  // passed over here and left to the typed conversion below; n counts from 1, as Validate's
  // numbering does.
  if (auto ev = obj.find("evidence"); p.empty() && ev != obj.end() && ev->value().is_array()) {
    size_t n = 0;
    for (const boost::json::value& e : ev->value().as_array()) {
      ++n;
      if (!e.is_object()) continue;
      for (const auto& kv : e.as_object())
        if (kv.key() != "start" && kv.key() != "end")
          p.push_back(fmt::format("evidence {}: unknown field {}", n, Quote(kv.key())));
    }
  }
  if (!p.empty()) {
    // Sorted, so the message doesn't depend on the order of the members in the input.
    std::sort(p.begin(), p.end());
    return Fail(notCase(joined(p, "; ")));
  }
  Case c;
  if (Status st = json::FromValue(*v, &c); !st) return Fail(notCase(st.error().text()));
  KORVEL_TRY(c.Validate(cc));
  return c;
}

// Meant for a case that has passed Validate: kind, component and confidence are written bare
// because they come from fixed lists, while free text goes through Quote.
std::vector<std::string> Case::Quoted() const {
  // The schema is told from the summary: v1 must have none and v2 needs at least 10 characters, so
  // an empty one means v1.
  std::vector<std::string> out{
      std::string("schema: ") + (summary.empty() ? "korvel.bugcase.v1" : "korvel.bugcase.v2"),
      "kind: " + kind,
      "component: " + component,
      "version: " + Quote(version),
      "confidence: " + confidence,
      std::string("looks_like_instructions: ") + (looks_like_instructions ? "true" : "false"),
      "dup_of: " + Quote(dup_of),
      "summary: " + Quote(summary),
      "expected: " + Quote(expected),
      "actual: " + Quote(actual)};
  for (size_t i = 0; i < repro_steps.size(); ++i)
    out.push_back(fmt::format("repro_step {}: {}", i + 1, Quote(repro_steps[i])));
  for (const EvidenceRef& e : evidence)
    out.push_back(fmt::format("evidence: lines {}-{}", e.start, e.end));
  return out;
}

}  // namespace korvel::bugreport
