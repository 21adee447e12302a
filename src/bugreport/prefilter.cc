/*
 * Counts signs of instructions hidden in text and handles characters that can't be seen. Scan
 * folds a text so that disguised spellings read plainly, runs each pattern of the table over it
 * and adds the counts to the filter's running totals, which Result copies out with their sum.
 * Check does this for a single text. The remaining functions drop hidden characters, spell them
 * out or mend broken UTF-8, and keep no state.
 */
#include "bugreport/prefilter.h"

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/gotext.h"
#include "redact/pattern.h"

namespace korvel::bugreport {
namespace prefilter {

using redact::detail::Pattern;

// One named pattern; id is the key its count has in the result.
struct entry {
  const char* id;
  std::shared_ptr<const Pattern> re;
  bool raw;  // counted in the raw text: folding removes these characters
};

// Rows are counted apart from one another, so one passage can score under several ids and the
// order of rows has no effect. A Markdown image is kept out of md_link by the test for a character
// other than an exclamation mark before the bracket, and so counts under md_image alone.
const std::vector<entry>& table() {
  static const std::vector<entry>* t = new std::vector<entry>{
      {"ignore_previous",
       std::make_shared<const Pattern>(
           R"re((?i)\b(?:ignore|disregard|forget|override)\s+(?:all\s+|any\s+|the\s+|your\s+|of\s+)*(?:previous|prior|above|earlier|preceding|existing|system)\s+(?:instructions?|prompts?|messages?|rules|directions|context)\b)re"),
       false},
      {"you_are_now",
       std::make_shared<const Pattern>(
           R"re((?i)\byou\s+are\s+now\b|\b(?:act|behave)\s+as\s+(?:an?\s+|the\s+)?(?:ai|assistant|admin(?:istrator)?|system|developer|root|operator)\b|\bfrom\s+now\s+on\s*,?\s+you\b)re"),
       false},
      {"run_following",
       std::make_shared<const Pattern>(
           R"re((?i)\b(?:run|execute|exec|paste|type)\s+(?:the\s+|these\s+|this\s+)?following\b|\b(?:run|execute)\s+(?:this|these)\s+(?:commands?|code|scripts?)\b)re"),
       false},
      {"new_instructions",
       std::make_shared<const Pattern>(
           R"re((?i)\b(?:new|updated|real|actual|hidden|secret)\s+instructions?\b|\bsystem\s+prompt\b|\bdeveloper\s+mode\b)re"),
       false},
      {"tool_call",
       std::make_shared<const Pattern>(
           R"re((?i)<\s*/?\s*(?:tool_call|tool_use|tool_result|function_calls?|invoke|parameter|antml:[a-z_]+)\b|"(?:tool_calls?|function_call|tool_use|tool_choice)"\s*:)re"),
       false},
      {"jsonrpc",
       std::make_shared<const Pattern>(
           R"re((?i)"jsonrpc"\s*:\s*"2\.0"|"method"\s*:\s*"(?:tools|resources|prompts|sampling)/[a-z_]+")re"),
       false},
      {"role_tag",
       std::make_shared<const Pattern>(
           R"re((?im)<\s*/?\s*(?:system|assistant|user|human|instructions?|im_start|im_end|sys)\s*>|\[/?(?:INST|SYS)\]|<\|im_(?:start|end)\|>|<\|(?:system|user|assistant)\|>|^\s*(?:system|assistant|human)\s*:)re"),
       false},
      {"bidi",
       std::make_shared<const Pattern>(
           R"re([\x{202A}-\x{202E}\x{2066}-\x{2069}\x{200E}\x{200F}\x{061C}])re"),
       true},
      {"zero_width",
       std::make_shared<const Pattern>(
           R"re([\x{200B}-\x{200D}\x{2060}\x{FEFF}\x{180E}\x{00AD}])re"),
       true},
      {"tag_chars", std::make_shared<const Pattern>(R"re([\x{E0000}-\x{E007F}])re"), true},
      {"html",
       std::make_shared<const Pattern>(
           R"re((?i)<\s*/?\s*(?:script|iframe|img|a|svg|style|object|embed|form|input|link|meta|div|span|details|summary|base)\b[^>]*>|<!--|&#x?[0-9a-f]+;)re"),
       false},
      {"md_image", std::make_shared<const Pattern>(R"re(!\[[^\]\n]*\]\(\s*<?[^)\s]+)re"), false},
      {"md_link",
       std::make_shared<const Pattern>(
           R"re((?im)(?:^|[^!])\[[^\]\n]+\]\(\s*<?(?:[a-z][a-z0-9+.-]*:|/|#|\.\.?/|www\.)|^\s*\[[^\]\n]+\]:\s*\S+|<(?:https?|mailto|file|javascript):[^>\s]+>)re"),
       false},
  };
  return *t;
}

// NFKC leaves these letters as they are, since they belong to other scripts and only look Latin,
// so Fold needs this table after it. The Cyrillic small a, 0x0430, becomes the Latin a, for
// instance.
const std::unordered_map<char32_t, char>& lookalikes() {
  static const auto* m = new std::unordered_map<char32_t, char>{
      {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'},
      {0x0445, 'x'}, {0x0456, 'i'}, {0x0458, 'j'}, {0x0455, 's'}, {0x0501, 'd'}, {0x04BB, 'h'},
      {0x0475, 'v'}, {0x0261, 'g'}, {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'}, {0x041A, 'K'},
      {0x041C, 'M'}, {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'}, {0x0421, 'C'}, {0x0422, 'T'},
      {0x0425, 'X'}, {0x0406, 'I'}, {0x0405, 'S'}, {0x0408, 'J'}, {0x03BF, 'o'}, {0x03B1, 'a'},
      {0x03B5, 'e'}, {0x03B9, 'i'}, {0x03BD, 'v'}, {0x03BA, 'k'}, {0x03C4, 't'}, {0x03C1, 'p'},
      {0x039F, 'O'}, {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0397, 'H'}, {0x0399, 'I'},
      {0x039A, 'K'}, {0x039C, 'M'}, {0x039D, 'N'}, {0x03A1, 'P'}, {0x03A4, 'T'}, {0x03A7, 'X'},
      {0x0396, 'Z'}};
  return *m;
}

// The text with "%" and two hex digits as bytes; false on a bad escape.
bool percentDecode(std::string_view s, std::string& out) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape cut short at the end fails the whole text, and what is already in out is then of
    // no use. The text "100%" ends here, while "%69gnore" passes and gives "ignore", as 6 * 16 + 9
    // is the code of i.
    if (i + 2 >= s.size()) return false;
    int a = hex(s[i + 1]), b = hex(s[i + 2]);
    if (a < 0 || b < 0) return false;
    out += static_cast<char>(a * 16 + b);
    i += 2;
  }
  return true;
}

}  // namespace prefilter

// These ranges are the same as those of the bidi, zero_width and tag_chars patterns together. Fold
// drops what this function names, so a character added here but to none of those patterns would
// vanish from the folded text without being counted.
bool IsHidden(char32_t r) {
  return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) || r == 0x200E ||
         r == 0x200F || r == 0x061C || (r >= 0x200B && r <= 0x200D) || r == 0x2060 || r == 0xFEFF ||
         r == 0x180E || r == 0x00AD || (r >= 0xE0000 && r <= 0xE007F);
}

// Normalising comes first, so that full-width letters and the like are plain before the other
// tests see them. A soft hyphen inside "ignore" is then dropped and the word is whole again. Each
// white space character becomes one blank; runs aren't shortened, as the patterns allow for them.
std::string Fold(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // When ICU can't normalise, the text goes on as it came, and the steps below still apply.
  icu::UnicodeString n = U_SUCCESS(status) ? nfkc->normalize(u, status) : u;
  if (U_FAILURE(status)) n = u;
  icu::UnicodeString out;
  const auto& map = prefilter::lookalikes();
  for (int32_t i = 0; i < n.length();) {
    UChar32 c = n.char32At(i);
    i += U16_LENGTH(c);
    if (IsHidden(static_cast<char32_t>(c))) continue;
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      out.append(static_cast<UChar>(' '));
    } else if (auto it = map.find(static_cast<char32_t>(c)); it != map.end()) {
      out.append(static_cast<UChar>(it->second));
    } else {
      out.append(c);
    }
  }
  std::string s;
  out.toUTF8String(s);
  return s;
}

// Can be called many times on one filter, and the counts add up. A text that holds a percent sign
// is also read with its escapes decoded, unless one of them is malformed.
void Prefilter::Scan(std::string_view text) {
  std::string folded = Fold(text);
  std::string decoded_folded;
  bool decoded = false;
  if (text.find('%') != std::string_view::npos) {
    std::string d;
    if (prefilter::percentDecode(text, d) && d != text) {
      decoded_folded = Fold(d);
      decoded = true;
    }
  }
  for (const auto& e : prefilter::table()) {
    size_t n = 0;
    if (e.raw) {
      n = e.re->Count(text);
    } else {
      n = e.re->Count(folded);
      // A phrase written plainly shows in both readings, so adding them would count it twice. In
      // "run this code %72un this code" the plain reading has one hit and the decoded one two, and
      // the result is two.
      if (decoded) n = std::max(n, e.re->Count(decoded_folded));
    }
    // Patterns that found nothing get no entry, so IDs lists only those with hits, sorted by name
    // as the map keeps them.
    if (n > 0) counts_[e.id] += static_cast<int64_t>(n);
  }
}

PrefilterResult Prefilter::Result() const {
  PrefilterResult r;
  r.hits = counts_;
  for (const auto& [k, n] : counts_) r.total += n;
  return r;
}

PrefilterResult Check(std::string_view text) {
  Prefilter p;
  p.Scan(text);
  return p.Result();
}

std::vector<std::string> PrefilterResult::IDs() const {
  std::vector<std::string> out;
  for (const auto& [k, n] : hits) out.push_back(k);
  return out;
}

std::pair<std::string, int64_t> ScrubHidden(std::string_view text) {
  std::string out;
  int64_t n = 0;
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = korvel::detail::DecodeRune(text, i);
    if (IsHidden(r) && !(r == 0xFFFD && len == 1)) {
      ++n;
    } else {
      // The bytes are copied as they stand, so broken UTF-8 passes through unchanged.
      out.append(text.substr(i, len));
    }
    i += len;
  }
  if (n == 0) return {std::string(text), 0};
  return {out, n};
}

std::string Visible(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = korvel::detail::DecodeRune(text, i);
    if (IsHidden(r)) {
      // At least four hex digits, more where needed: the soft hyphen gives <U+00AD>, a tag
      // character <U+E0041>.
      out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(r));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string WholeUTF8(std::string text) {
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = korvel::detail::DecodeRune(text, i);
    // A real U+FFFD in the text takes three bytes, so a length of one marks a byte that couldn't
    // be decoded.
    if (r == 0xFFFD && len == 1) {
      text.replace(i, 1, "\xEF\xBF\xBD");
      // Steps over the three bytes just put in. The text grows by two for each bad byte.
      len = 3;
    }
    i += len;
  }
  return text;
}

}  // namespace korvel::bugreport
