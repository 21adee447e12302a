// The report fingerprint: a few members that stay the same when the same
// fault strikes again, with times, numbers, ids and masks as placeholders.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/encoding.h"
#include "base/gotext.h"
#include "bugreport/report.h"
#include "crypto/hmac.h"
#include "redact/pattern.h"

namespace korvel::bugreport {
namespace fingerprint {

using redact::detail::Pattern;

// One rewrite step of Normalise: what re matches becomes to. The text <$1> isn't a general
// template; Normalise looks for exactly that string and puts in the first group.
struct row {
  std::shared_ptr<const Pattern> re;
  std::string to;
};

// Order matters, since each row works on what the rows before it left. Were the number row first,
// a date would become <n>-<n>-<n> and host-3 would become host-<n>. As it stands,
// "2024-05-06T07:08:09Z host-3 failed after 12 tries" becomes "<t> <host> failed after <n> tries".
// The table is built on the first call and kept for the life of the process.
const std::vector<row>& rows() {
  static const std::vector<row>* r = new std::vector<row>{
      {std::make_shared<const Pattern>(
           R"re(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)re"),
       "<t>"},
      {std::make_shared<const Pattern>(
           R"re(\d{4}[-/]\d{2}[-/]\d{2}|\d{2}:\d{2}:\d{2}(?:[.,]\d+)?)re"),
       "<t>"},
      {std::make_shared<const Pattern>(
           R"re((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)re"),
       "<id>"},
      {std::make_shared<const Pattern>(R"re(\b(host|ip|mac|user|org)-[0-9]+\b)re"), "<$1>"},
      {std::make_shared<const Pattern>(R"re(\[removed:[a-z_]+\])re"), "<removed>"},
      {std::make_shared<const Pattern>(
           R"re((?i)\b0x[0-9a-f]+\b|\b[0-9a-f]*[0-9][0-9a-f]*[a-f][0-9a-f]*\b|\b[0-9a-f]*[a-f][0-9a-f]*[0-9][0-9a-f]*\b)re"),
       "<hex>"},
      {std::make_shared<const Pattern>(
           R"re(\b[A-Za-z0-9_-]*[0-9][A-Za-z0-9_-]*[A-Za-z][A-Za-z0-9_-]{6,}\b)re"),
       "<id>"},
      {std::make_shared<const Pattern>(R"re([0-9]+)re"), "<n>"},
      {std::make_shared<const Pattern>(R"re(\s+)re"), " "},
  };
  return *r;
}

// Whole words in either case, so a line that says only "errors" or "failure" doesn't count.
const Pattern& errorLine() {
  static const Pattern p(R"re((?i)\b(error|err|fatal|panic|failed|fail)\b)re");
  return p;
}

// signal looks these up after its own clean-up, so an entry must be lower-case, with single blanks
// and no punctuation at its ends, or it can never match.
const std::set<std::string, std::less<>> kVague{"error",
                                                "err",
                                                "fail",
                                                "failed",
                                                "fatal",
                                                "unknown",
                                                "unknown error",
                                                "internal",
                                                "internal error",
                                                "request failed",
                                                "something went wrong",
                                                "an error occurred"};

// Format characters count as blank too, so a zero-width space can't make an empty text look
// filled.
bool blank(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_charType(c) == U_FORMAT_CHAR;
}

// Trims blank characters from both ends.
std::string trimBlank(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    auto [r, n] = korvel::detail::DecodeRune(s, b);
    if (!blank(static_cast<UChar32>(r))) break;
    b += n;
  }
  while (e > b) {
    // Steps back over UTF-8 continuation bytes to the first byte of the last character, so a
    // character is dropped whole or kept whole.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80) --st;
    auto [r, n] = korvel::detail::DecodeRune(s, st);
    if (!blank(static_cast<UChar32>(r))) break;
    e = st;
  }
  return std::string(s.substr(b, e - b));
}

// Tells whether a text says more than the vague phrases do. Runs of blanks shrink to one space,
// letters go to lower case and punctuation falls off both ends: "Unknown   Error!!" becomes
// "unknown error", which is in kVague, so the answer is false. Empty text and bare punctuation
// give false as well.
bool signal(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = korvel::detail::DecodeRune(text, i);
    if (blank(static_cast<UChar32>(r))) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(text.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  std::string j;
  for (size_t i = 0; i < words.size(); ++i) j += (i ? " " : "") + words[i];
  // Lower-case through ICU, then trim punctuation from both ends.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(j);
  u.toLower(icu::Locale::getRoot());
  int32_t b = 0, e = u.length();
  while (b < e && u_ispunct(u.char32At(b))) b += U16_LENGTH(u.char32At(b));
  while (e > b) {
    // Asked for the second half of a surrogate pair, char32At gives the whole character, so e can
    // then move back by both units.
    UChar32 c = u.char32At(e - 1);
    if (!u_ispunct(c)) break;
    e -= U16_LENGTH(c);
  }
  std::string s;
  u.tempSubStringBetween(b, e).toUTF8String(s);
  return !s.empty() && !kVague.contains(s);
}

}  // namespace fingerprint

std::string Normalise(std::string_view line) {
  std::string t(line);
  for (const auto& r : fingerprint::rows()) {
    t = redact::detail::replace(*r.re, t, [&](const redact::detail::Groups& g) {
      if (r.to == "<$1>") return "<" + std::string(g[1]) + ">";
      return r.to;
    });
  }
  // Lower-casing comes after the rows because the time row wants a capital T and Z; done earlier,
  // it would miss such stamps.
  t = redact::detail::lower(t);
  size_t b = t.find_first_not_of(" \t\n\v\f\r");
  if (b == std::string::npos) return "";
  return t.substr(b, t.find_last_not_of(" \t\n\v\f\r") - b + 1);
}

// Keeps the first five distinct normalised lines, then sorts them so that their order in the log
// doesn't matter. Blank lines and repeats take up no place: "timeout after 30 s" and "timeout
// after 45 s" both become "timeout after <n> s" and count once. Normalise turns line breaks into
// blanks, so a line break here only ever separates two lines.
std::string Signature(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& l : lines) {
    if (kept.size() >= 5) break;
    std::string n = Normalise(l);
    if (!n.empty() && std::find(kept.begin(), kept.end(), n) == kept.end()) kept.push_back(n);
  }
  std::sort(kept.begin(), kept.end());
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "\n" : "") + kept[i];
  return out;
}

std::string Fingerprint(std::span<const uint8_t> key, const FingerprintInputs& in) {
  std::string msg = "korvel.bugreport.fp.v1";
  // The zero byte before each member keeps neighbours apart: without it, "ab" and "c" would hash
  // like "a" and "bc". A change to this order or to the prefix changes every fingerprint.
  for (const std::string* s : {&in.component, &in.version, &in.error_code, &in.log_signature}) {
    msg += '\0';
    msg += *s;
  }
  Digest d = key.empty() ? Sha256(msg) : crypto::HmacSha256(key, AsBytes(msg));
  return HexEncode(d);
}

// Reads the report's own fields, so Build calls it once they are redacted. A component other than
// agent, dadaze or control takes the cli version, and log entries of an unexpected shape are
// skipped.
FingerprintInputs Inputs(const Report& r) {
  FingerprintInputs in;
  in.component = r.component;
  in.version = r.component == "agent"     ? r.versions.agent
               : r.component == "dadaze"  ? r.versions.dadaze
               : r.component == "control" ? r.versions.control
                                          : r.versions.cli;
  in.error_code = fingerprint::trimBlank(r.error_code);
  std::vector<std::string> lines;
  if (r.diag && r.diag->Obj()) {
    auto logs = r.diag->Obj()->find("logs");
    if (logs != r.diag->Obj()->end() && logs->second.Arr()) {
      for (const redact::Value& e : *logs->second.Arr()) {
        if (!e.Obj()) continue;
        auto l = e.Obj()->find("lines");
        if (l == e.Obj()->end() || !l->second.Arr()) continue;
        for (const redact::Value& s : *l->second.Arr())
          if (s.Str() && fingerprint::errorLine().Matches(*s.Str())) lines.push_back(*s.Str());
      }
    }
  }
  // The last error stands in only when no log line matched, and it needn't hold one of the error
  // words itself.
  if (lines.empty() && r.last_error) lines.push_back(r.last_error->error);
  in.log_signature = Signature(lines);
  in.local_hash = Fingerprint({}, in);
  return in;
}

// An empty signature still goes round the loop once, as one empty line, and gives false.
bool FingerprintInputs::Distinctive() const {
  if (fingerprint::signal(error_code)) return true;
  size_t p = 0;
  for (;;) {
    size_t nl = log_signature.find('\n', p);
    if (fingerprint::signal(std::string_view(log_signature)
                                .substr(p, nl == std::string::npos ? std::string::npos : nl - p)))
      return true;
    if (nl == std::string::npos) return false;
    p = nl + 1;
  }
}

}  // namespace korvel::bugreport
