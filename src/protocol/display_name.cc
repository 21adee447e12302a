/*
 * Decides whether a text may stand as a display name, and supplies the Unicode folding this needs.
 * ValidDisplayName decodes the bytes, checks length and spaces, requires NFKC form, walks the code
 * points for forbidden characters and scripts, and last searches the folded name for protected
 * names. The order matters: later steps rely on a non-empty, well-formed text, and the first
 * failing rule gives the reported reason. Skeleton folds both the candidate and the protected
 * names, so the two sides are compared in the same form.
 */
#include "protocol/display_name.h"

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>

#include "protocol/zone_domain.h"

namespace korvel::protocol {

const Error kErrDisplayNameRefused = NewError("trust: display_name refused");

namespace {

constexpr size_t kMaxDisplayName = 64;

// Letters that look like Latin ones; folded before the product-name search.
constexpr std::array<std::pair<char32_t, char>, 34> kConfusables{{
    {0x0251, 'a'}, {0x0131, 'i'}, {0x0237, 'j'}, {0x026A, 'i'}, {0x0274, 'n'}, {0x0280, 'r'},
    {0x1D1B, 't'}, {0x1D07, 'e'}, {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'},
    {0x0441, 'c'}, {0x0442, 't'}, {0x0443, 'y'}, {0x0445, 'x'}, {0x043A, 'k'}, {0x043C, 'm'},
    {0x043D, 'h'}, {0x0433, 'r'}, {0x043F, 'n'}, {0x0456, 'i'}, {0x0455, 's'}, {0x0458, 'j'},
    {0x03B1, 'a'}, {0x03B5, 'e'}, {0x03BF, 'o'}, {0x03C4, 't'}, {0x03C1, 'p'}, {0x03BD, 'v'},
    {0x03B7, 'n'}, {0x03B9, 'i'}, {0x03BA, 'k'}, {0x03C5, 'u'},
}};

// Marks that could pass for the verified badge shown beside checked names.
constexpr std::array<char32_t, 10> kCheckMarks{0x2611, 0x2705,  0x2713,  0x2714, 0x1F5F8,
                                               0x221A, 0x1F5F9, 0x10102, 0x237B, 0x1FBB1};

// The product's short zone domain and its name with "net"; the second also
// catches the zone domain itself and the maker's full name.
constexpr std::string_view kShortZoneDomain = kOrgZoneDomain;
constexpr std::string_view kProductZoneDomain = "korvel.net";
const std::string kClaimsShortZone = "it claims the short zone domain " +
                                     std::string(kShortZoneDomain) +
                                     "; only the registry-checked handle may";
constexpr std::string_view kClaimsProduct =
    "it claims the name of korvel.net or Korvel Networks; only the registry-checked handle may";

// Scripts that may appear together in one name. A name passes if its scripts are a subset of one
// row, so Han with Katakana fits the first row, while Hiragana with Hangul fits none.
const std::array<std::set<UScriptCode>, 3> kScriptCombos{{
    {USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA},
    {USCRIPT_HAN, USCRIPT_BOPOMOFO},
    {USCRIPT_HAN, USCRIPT_HANGUL},
}};

Error Refuse(std::string_view reason) { return Error::Wrap(kErrDisplayNameRefused, reason); }

// Appending a UChar32 writes a surrogate pair for values above U+FFFF, so the result can hold more
// UTF-16 units than cps has elements.
icu::UnicodeString FromCodePoints(const std::u32string& cps) {
  icu::UnicodeString u;
  for (char32_t c : cps) u.append(static_cast<UChar32>(c));
  return u;
}

bool IsLetter(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0; }
bool IsDecimalDigit(UChar32 c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }

// Index 0 is the short zone domain and 1 the product's; no other index is valid. The skeletons are
// computed on the first call and kept, so they come from the same folding as the names they are
// searched in.
const std::string& ProtectedSkeleton(int i) {
  static const std::array<std::string, 2> kSkeletons{Skeleton(kShortZoneDomain),
                                                     Skeleton(kProductZoneDomain)};
  return kSkeletons[i];
}

}  // namespace

// Reads the lead byte for the length and top bits, then shifts in six bits per continuation byte.
// For D0 B5 the lead gives 0x10 and the next byte 0x35, so the result is 0x10 << 6 | 0x35 =
// U+0435. On failure, out keeps the code points decoded so far, so use it only after true.
bool DecodeUtf8(std::string_view text, std::u32string* out) {
  out->clear();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint8_t b = s[i];
    if (b < 0x80) {
      out->push_back(b);
      ++i;
      continue;
    }
    size_t len;
    char32_t c;
    // Bounds for the first continuation byte, narrowed below for four lead bytes. E0 and F0 raise
    // the lower bound to shut out overlong forms; ED and F4 cut the upper one to shut out
    // surrogates and values past U+10FFFF. ED A0 80 fails because A0 is above 9F.
    uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before the inner loop, which reads up to s[i + len - 1]. Since i < n, the
    // subtraction can't wrap.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t cb = s[i + k];
      if (cb < (k == 1 ? lo : 0x80) || cb > (k == 1 ? hi : 0xBF)) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    out->push_back(c);
    i += len;
  }
  return true;
}

std::string SimpleLower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  icu::UnicodeString lower;
  // Steps by code point, since a plain ++i would land in the middle of a surrogate pair. u_tolower
  // maps one code point to one, without regard to context or locale.
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
    lower.append(u_tolower(u.char32At(i)));
  std::string out;
  lower.toUTF8String(out);
  return out;
}

// Normalizes first, so full-width letters become plain ones, then lowers, folds look-alikes and
// drops the rest. "Korvel Net" and "korvel-net!" both give "korvelnet", and a text of punctuation
// alone gives "". If ICU reports a failure, the text is folded without normalization.
std::string Skeleton(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  icu::UnicodeString norm = U_SUCCESS(status) ? nfkc->normalize(u, status) : u;
  if (U_FAILURE(status)) norm = u;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < norm.length();) {
    UChar32 c = u_tolower(norm.char32At(i));
    i = norm.moveIndex32(i, 1);
    auto it = std::find_if(kConfusables.begin(), kConfusables.end(),
                           [&](const auto& p) { return static_cast<UChar32>(p.first) == c; });
    if (it != kConfusables.end()) c = static_cast<UChar32>(it->second);
    // Tested after the look-alike swap, on the replaced character. Dropping spaces, dots and marks
    // keeps separators from splitting a protected name.
    if (IsLetter(c) || IsDecimalDigit(c)) kept.append(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

Status ValidDisplayName(std::string_view name, bool allowProduct) {
  std::u32string cps;
  if (!DecodeUtf8(name, &cps)) return Fail(Refuse("not UTF-8"));
  // Counts code points, not bytes: 63 letters and one two-byte letter are 64 characters and pass.
  // Refusing the empty name here is also what makes front() and back() below valid.
  if (cps.empty() || cps.size() > kMaxDisplayName)
    return Fail(Refuse(fmt::format("{} characters (1 to {})", cps.size(), kMaxDisplayName)));
  if (u_isUWhiteSpace(static_cast<UChar32>(cps.front())) ||
      u_isUWhiteSpace(static_cast<UChar32>(cps.back())) ||
      name.find("  ") != std::string_view::npos)
    return Fail(Refuse("leading, trailing or repeated spaces"));

  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  // The name is refused rather than quietly normalized, so an accepted name is exactly the text
  // that was given. The status test comes first because nfkc can't be used when getNFKCInstance
  // fails.
  if (U_FAILURE(status) || !nfkc->isNormalized(FromCodePoints(cps), status) || U_FAILURE(status))
    return Fail(Refuse(
        "not in NFKC form (full-width, mathematical, circled or other compatibility characters)"));

  bool letterOrDigit = false;
  std::set<UScriptCode> scripts;
  for (char32_t cp : cps) {
    UChar32 c = static_cast<UChar32>(cp);
    // U+FFFD is itself valid UTF-8, but it usually marks an earlier failed decoding, so it gets
    // the same reason as bad bytes.
    if (c == 0xFFFD) return Fail(Refuse("not UTF-8"));
    if (u_isUWhiteSpace(c) && c != 0x20)
      return Fail(
          Refuse(fmt::format("whitespace U+{:04X} (only U+0020)", static_cast<uint32_t>(cp))));
    int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
        type == U_PARAGRAPH_SEPARATOR || type == U_PRIVATE_USE_CHAR || type == U_SURROGATE)
      return Fail(
          Refuse(fmt::format("control or format character U+{:04X} (bidi, zero-width or invisible)",
                             static_cast<uint32_t>(cp))));
    constexpr uint32_t kShown =
        U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK | U_GC_ZS_MASK;
    // Control, format, private-use and surrogate types have been refused above, so what still
    // falls outside this mask is unassigned, such as U+0378.
    if ((U_GET_GC_MASK(c) & kShown) == 0)
      return Fail(Refuse(fmt::format("unassigned character U+{:04X}", static_cast<uint32_t>(cp))));
    if (std::find(kCheckMarks.begin(), kCheckMarks.end(), cp) != kCheckMarks.end())
      return Fail(
          Refuse(fmt::format("a check-mark symbol (U+{:04X}) could pass for the verified mark",
                             static_cast<uint32_t>(cp))));
    if (IsLetter(c) || IsDecimalDigit(c)) letterOrDigit = true;
    UErrorCode se = U_ZERO_ERROR;
    UScriptCode sc = uscript_getScript(c, &se);
    // Spaces, digits and most punctuation are Common, and many combining marks are Inherited. They
    // go with every script, so "2024-01" leaves scripts empty and passes.
    if (U_SUCCESS(se) && (sc == USCRIPT_COMMON || sc == USCRIPT_INHERITED)) continue;
    if (U_FAILURE(se) || sc == USCRIPT_UNKNOWN || sc == USCRIPT_INVALID_CODE)
      return Fail(
          Refuse(fmt::format("character U+{:04X} has no script", static_cast<uint32_t>(cp))));
    scripts.insert(sc);
  }
  if (!letterOrDigit) return Fail(Refuse("no letter or digit"));
  if (scripts.size() >= 2) {
    bool allowed = std::any_of(kScriptCombos.begin(), kScriptCombos.end(), [&](const auto& combo) {
      // std::includes needs both ranges sorted alike, which the std::set containers guarantee.
      // Replacing one with an unsorted container would break the test.
      return std::includes(combo.begin(), combo.end(), scripts.begin(), scripts.end());
    });
    if (!allowed) return Fail(Refuse("mixed scripts (a name is written in one script)"));
  }
  std::string skel = Skeleton(name);
  // A substring search, so text around the name doesn't hide it: "Korvel Networks Ltd" folds to
  // "korvelnetworksltd", which contains "korvelnet". "Korvel Ops" folds to "korvelops" and passes.
  // The short zone domain is tested without regard to allowProduct.
  if (skel.find(ProtectedSkeleton(0)) != std::string::npos) return Fail(Refuse(kClaimsShortZone));
  if (!allowProduct && skel.find(ProtectedSkeleton(1)) != std::string::npos)
    return Fail(Refuse(kClaimsProduct));
  return Ok();
}

}  // namespace korvel::protocol
