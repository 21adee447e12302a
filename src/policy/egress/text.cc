/*
 * Turns loosely typed lists into texts, computes the two short fingerprints, fills templates and
 * formats lists for messages. ParseList sends each accepted form through FromArray and
 * ElementText, so a JSON array reads the same whether it arrives parsed or as text. IsSpaceRune is
 * the one definition of white space shared by V0CanonicalCertFP and TrimSpace, while V0PubkeyFP
 * trims ASCII blanks only. Nothing here keeps state between calls.
 */
#include "policy/egress/text.h"

#include <charconv>
#include <cmath>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/sha256.h"
#include "dadaze/cert/cert.h"

namespace korvel::policy::egress {
namespace {

// Unicode White_Space, as the predecessor's tools count it.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are all spaces and sit side by side, so one range test replaces eleven
      // cases.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The shortest text of a number with an exponent from 1e6 up and below 1e-4.
std::string NumberText(double d) {
  // NaN and the infinities are handled first because to_chars would spell them differently.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const double mag = std::fabs(d);
  // The test uses the magnitude, so -2000000 becomes -2e+06. Zero is left out, since it lies below
  // 1e-4 and would otherwise read 0e+00.
  const bool sci = mag != 0 && (mag < 1e-4 || mag >= 1e6);
  // Without a precision, to_chars writes the fewest digits that read back to the same double:
  // 1234567 gives 1.234567e+06, and 123456 stays 123456.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                 sci ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

std::string ElementText(const boost::json::value& e) {
  switch (e.kind()) {
    case boost::json::kind::string:
      return std::string(e.get_string());
    case boost::json::kind::int64:
      // Integers take the same path as doubles, so 1000000 and 1000000.0 both read 1e+06.
      return NumberText(static_cast<double>(e.get_int64()));
    case boost::json::kind::uint64:
      return NumberText(static_cast<double>(e.get_uint64()));
    case boost::json::kind::double_:
      return NumberText(e.get_double());
    case boost::json::kind::bool_:
      return e.get_bool() ? "true" : "false";
    case boost::json::kind::null:
      return "<nil>";
    default:
      return json::Marshal(e);
  }
}

std::vector<std::string> FromArray(const boost::json::array& a) {
  std::vector<std::string> out;
  out.reserve(a.size());
  for (const boost::json::value& e : a) out.push_back(ElementText(e));
  return out;
}

std::vector<std::string> FromJsonText(std::string_view text) {
  if (text.empty()) return {};
  Result<boost::json::value> v = json::Parse(text);
  // Text that doesn't parse and JSON that isn't an array both count as an empty list, so a caller
  // can't tell them from [].
  if (!v || !v->is_array()) return {};
  return FromArray(v->get_array());
}

std::string Bracketed(const std::vector<std::string>& items, char open, char close) {
  std::string out(1, open);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    out += items[i];
    out += '\'';
  }
  out += close;
  return out;
}

}  // namespace

std::vector<std::string> ParseList(const ListValue& v) {
  if (const auto* texts = std::get_if<std::vector<std::string>>(&v)) return *texts;
  if (const auto* text = std::get_if<std::string>(&v)) return FromJsonText(*text);
  // A JSON string gets one more parse as an array; its elements are then taken as they are, not
  // parsed again. An absent value and the remaining JSON kinds fall through to the empty list.
  if (const auto* value = std::get_if<boost::json::value>(&v)) {
    if (value->is_array()) return FromArray(value->get_array());
    if (value->is_string()) return FromJsonText(value->get_string());
  }
  return {};
}

std::string V0PubkeyFP(std::span<const uint8_t> host_pub) {
  auto pem = dadaze::cert::MarshalHostPublicKeyPEM(host_pub);
  if (!pem) return "";
  std::string_view text = *pem;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  // Without this check, a text of blanks only would pass npos to substr, which throws.
  if (first == std::string_view::npos) return "";
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  return Sha256Hex(text).substr(0, 32);
}

std::string V0CanonicalCertFP(std::string_view pem) {
  std::string kept;
  kept.reserve(pem.size());
  for (size_t i = 0; i < pem.size();) {
    // n is the length of the character in bytes, so a wide space such as U+3000 is dropped whole,
    // not just its first byte.
    auto [r, n] = korvel::detail::DecodeRune(pem, i);
    // An invalid byte decodes as U+FFFD of length 1 and is kept as it is.
    if (!IsSpaceRune(r)) kept.append(pem.substr(i, n));
    i += n;
  }
  return Sha256Hex(kept).substr(0, 32);
}

std::string Fill(std::string_view tmpl, const std::map<std::string, std::string>& values) {
  std::string out(tmpl);
  for (const auto& [key, value] : values) {
    const std::string marker = "{" + key + "}";
    // The search resumes after the inserted value. With a = "x{a}", starting again at the same
    // place would find the marker inside the value and never end.
    for (size_t at = out.find(marker); at != std::string::npos;
         at = out.find(marker, at + value.size())) {
      out.replace(at, marker.size(), value);
    }
  }
  return out;
}

std::string pyList(const std::vector<std::string>& items) { return Bracketed(items, '[', ']'); }
std::string pyTupleStr(const std::vector<std::string>& items) { return Bracketed(items, '(', ')'); }

namespace detail {

// Returns a view into s, so the result is valid only as long as the caller's text. Text made only
// of white space moves begin to the end and gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, n] = korvel::detail::DecodeRune(s, begin);
    if (!IsSpaceRune(r)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most 4 bytes).
    size_t start = end - 1;
    // UTF-8 continuation bytes have the form 10xxxxxx, so stepping back over them finds the lead
    // byte: for E2 80 83, two steps from 83 to E2.
    while (start > begin && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80)
      --start;
    auto [r, n] = korvel::detail::DecodeRune(s, start);
    // The decoded character must end exactly at end. For "x\xA0" the step back lands on x, whose
    // length 1 doesn't reach 2, so the stray byte is kept.
    if (start + n != end || !IsSpaceRune(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace detail
}  // namespace korvel::policy::egress
